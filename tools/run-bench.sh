#!/usr/bin/env bash
# Runs every benchmark program of a build folder.
set -euo pipefail
build=${1:-build-bench}
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  tests/support/isolate.sh "$b"
done
[ "$found" = 1 ] || echo "No benchmarks are built yet."
