#!/bin/sh
# The sanitizer run (`make sanitize`), in three steps, one build folder at a time (each sanitized
# build is several gigabytes, and the disk is shared with the other builds):
#   1. the plugin fixture tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the threaded parts' tests (the plugin runtime, the OBS link, the overlay server, the points
#      store, the devices) built with ThreadSanitizer in <build dir>-thread;
#   3. every fuzz target under tests/fuzz (clang, libFuzzer and both sanitizers), sharing the time
#      that is left (at least 10 s each).
# Each step's folder is removed when its step ends (SANITIZE_KEEP=1 keeps them). The builds are
# not counted in the time: only the runs are.
# Usage: sanitize.sh <build dir> <seconds in all> <jobs>
# LINK_JOBS, when set, caps the links at once (each sanitized test program's link is large).
set -eu
build=$1 total=$2 jobs=$3
src=$(cd "$(dirname "$0")/.." && pwd)
thread_build="$build-thread"
keep=${SANITIZE_KEEP:-}
began=$(date +%s)

# The compiler cache, when there is one, makes a second run's builds short.
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

# Only the runs count against the time given.
used=0
left() { echo $((total - used)); }
# A test program's own limit: what is left, but never so little that a late step can't run.
limit() { l=$(left); [ "$l" -ge 300 ] || l=300; echo "$l"; }
timed() {
  t0=$(date +%s)
  rc=0
  "$@" || rc=$?
  used=$((used + $(date +%s) - t0))
  return $rc
}
done_with() { [ -n "$keep" ] || rm -rf "$1"; }

failed=0

# ---- 1. AddressSanitizer and UndefinedBehaviorSanitizer
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# shellcheck disable=SC2086
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORAY_GUI=OFF $launcher \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DTESSORAY_LINK_JOBS="${LINK_JOBS:-}" >/dev/null
# Every plugin test program the build defines, so a new one is never left out of the run.
tests="$(ninja -C "$build" -t targets all | sed -n 's/^\(plugins_[a-z_]*test\): .*/\1/p' | sort -u | tr '\n' ' ')tessoray-runner"
echo "== building the plugin tests with both sanitizers"
t0=$(date +%s)
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $tests
echo "== built in $(( $(date +%s) - t0 )) s"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# What a system library keeps for the whole process is suppressed (tools/lsan.supp says why for
# each); a leak in our code fails the run.
export LSAN_OPTIONS="suppressions=$src/tools/lsan.supp:print_suppressions=0"
echo "== plugin fixture tests (each at most $(limit) s)"
timed ctest --test-dir "$build" -R '^plugins_' --output-on-failure --timeout "$(limit)" || failed=1
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
done_with "$build"

# ---- 2. ThreadSanitizer
# ThreadSanitizer can't share a build with AddressSanitizer: a folder of its own. GCC warns
# (-Wtsan) at every fence ThreadSanitizer can't model; the only ones are Asio's executor fences
# (boost/asio/detail/std_fenced_block.hpp), whose ordering the scheduler's own mutex already
# gives, so that one warning is off in this build alone (our code has no fences: keep it so).
thread_flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
# shellcheck disable=SC2086
cmake -S "$src" -B "$thread_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORAY_GUI=OFF $launcher \
  -DCMAKE_C_FLAGS="$thread_flags" -DCMAKE_CXX_FLAGS="$thread_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DTESSORAY_LINK_JOBS="${LINK_JOBS:-}" >/dev/null
# The devices tests the build defines (all of them, so a new one is never left out: the lights
# drivers on their fakes, MIDI through JACK and speech on the sound server among them), the
# OBS link's, and the runner some of them drive.
thread_tests="plugins_test obs_link_test overlay_server_test points_books_test tessoray-runner"
for t in $(ninja -C "$thread_build" -t targets all | sed -n 's/^\(devices_[a-z_]*test\): .*/\1/p' | sort -u); do
  thread_tests="$thread_tests $t"
done
echo "== building the threaded parts' tests with ThreadSanitizer"
t0=$(date +%s)
# shellcheck disable=SC2086
cmake --build "$thread_build" -j "$jobs" --target $thread_tests
echo "== built in $(( $(date +%s) - t0 )) s"

# Reports inside third-party libraries only are suppressed (tools/tsan.supp says why for each);
# a report in our code fails the run.
export TSAN_OPTIONS="suppressions=$src/tools/tsan.supp:second_deadlock_stack=1:history_size=4"
echo "== threaded parts' tests with ThreadSanitizer (each at most $(limit) s)"
thread_re="^($(echo $thread_tests | sed 's/ tessoray-runner//; s/tessoray-runner //; s/ /|/g'))\$"
timed ctest --test-dir "$thread_build" -R "$thread_re" --output-on-failure --timeout "$(limit)" || failed=1
unset TSAN_OPTIONS
done_with "$thread_build"

# ---- 3. the fuzz targets, for the time that is left
fuzzers=""
for dir in "$src"/tests/fuzz/*/; do
  [ -f "$dir/CMakeLists.txt" ] || continue
  name=$(basename "$dir")
  echo "== building the fuzz target $name"
  mkdir -p "$build/fuzz-$name"
  # Quiet when it builds; a build that fails shows why and fails the run.
  if { cmake -S "$dir" -B "$build/fuzz-$name" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 &&
       cmake --build "$build/fuzz-$name"; } >"$build/fuzz-$name/build.log" 2>&1; then
    fuzzers="$fuzzers $name"
  else
    cat "$build/fuzz-$name/build.log" >&2
    echo "the $name fuzzer didn't build (above)" >&2
    failed=1
  fi
done
count=$(echo "$fuzzers" | wc -w)
if [ "$count" -gt 0 ]; then
  each=$(( $(left) / count ))
  [ "$each" -ge 10 ] || each=10
  for name in $fuzzers; do
    # run_fuzz.sh finds the target built and only runs it.
    echo "== fuzz target $name for $each s"
    timed "$src/tests/fuzz/run_fuzz.sh" "$src" "$build/fuzz-$name" "$each" "$name" || failed=1
  done
fi
done_with "$build"

if [ "$failed" -ne 0 ]; then
  echo "== the sanitizer run found problems (see above), $(( $(date +%s) - began )) s in all"
  exit 1
fi
echo "== the sanitizer run found nothing: $used s of runs, $(( $(date +%s) - began )) s in all with the builds"
