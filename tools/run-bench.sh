#!/usr/bin/env bash
# Runs every benchmark program of a build folder, keeps each one's results as JSON in
# <build>/bench-results, and ends with the one table of figures (also <build>/bench-table.json).
# Environment: TESSORAY_BENCH_FILTER, a regular expression of the programs to run;
# TESSORAY_BENCH_LOAD_MINUTES, the whole-program bench's load run (3 minutes unless set, 60 in full).
set -euo pipefail
build=${1:-build-bench}
results="$build/bench-results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
load=$(cut -d' ' -f1 /proc/loadavg)
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores$(awk -v l="$load" 'BEGIN { if (l > 2) print " (above 2: real-time figures are pessimistic)" }')"
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ -n "${TESSORAY_BENCH_FILTER:-}" ] && ! [[ $name =~ $TESSORAY_BENCH_FILTER ]]; then continue; fi
  found=1
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  rm -f "$results/$name.json"
  display=()
  netns=()
  [ "$name" = app_bench ] && display=(--display)  # the real program's windows
  [ "$name" = speech_bench ] && display=(--sound)  # a pipe source of its own sound server
  if [ "$name" = obs_real_bench ]; then
    # OBS's window and mixer, and its WebSocket server (on every interface) in a namespace of its own
    display=(--display --sound)
    netns=(tests/devices/netns.sh)
  fi
  "${netns[@]}" tests/support/isolate.sh "${display[@]}" "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json || \
    echo "$name failed"
done
[ "$found" = 1 ] || echo "No benchmarks are built yet."
"$build/bench/bench_table" bench/targets.json "$results" "$build/bench-table.json" "$load"
