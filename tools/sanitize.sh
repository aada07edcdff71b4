#!/bin/sh
# The sanitizer run (`make sanitize`): the plugin fixture tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the threaded parts' tests (the plugin runtime, the OBS link, the
# overlay server, the points store, the devices) built with ThreadSanitizer in <build dir>-thread;
# then every fuzz target under tests/fuzz (clang, libFuzzer and both sanitizers) for the time that
# is left. The builds come first and are not counted.
# Usage: sanitize.sh <build dir> <seconds in all> <jobs>
# LINK_JOBS, when set, caps the links at once (each sanitized test program's link is large).
set -eu
build=$1 total=$2 jobs=$3
src=$(cd "$(dirname "$0")/.." && pwd)
thread_build="$build-thread"

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORAY_GUI=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DTESSORAY_LINK_JOBS="${LINK_JOBS:-}" >/dev/null
# Every plugin test program the build defines, so a new one is never left out of the run.
tests="$(ninja -C "$build" -t targets all | sed -n 's/^\(plugins_[a-z_]*test\): .*/\1/p' | sort -u | tr '\n' ' ')tessoray-runner"
echo "== building the plugin tests with both sanitizers"
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $tests

# ThreadSanitizer can't share a build with AddressSanitizer: a folder of its own. GCC warns
# (-Wtsan) at every fence ThreadSanitizer can't model; the only ones are Asio's executor fences
# (boost/asio/detail/std_fenced_block.hpp), whose ordering the scheduler's own mutex already
# gives, so that one warning is off in this build alone (our code has no fences: keep it so).
thread_flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
cmake -S "$src" -B "$thread_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORAY_GUI=OFF \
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
# shellcheck disable=SC2086
cmake --build "$thread_build" -j "$jobs" --target $thread_tests

fuzzers=""
for dir in "$src"/tests/fuzz/*/; do
  [ -f "$dir/CMakeLists.txt" ] || continue
  name=$(basename "$dir")
  echo "== building the fuzz target $name"
  cmake -S "$dir" -B "$build/fuzz-$name" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  cmake --build "$build/fuzz-$name" >/dev/null
  fuzzers="$fuzzers $name"
done

start=$(date +%s)
left() { echo $((total - ($(date +%s) - start))); }

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
echo "== plugin fixture tests (at most $(left) s)"
(cd "$build" && ctest -R '^plugins_' --output-on-failure --timeout "$(left)") || failed=1

# Reports inside third-party libraries only are suppressed (tools/tsan.supp says why for each);
# a report in our code fails the run.
export TSAN_OPTIONS="suppressions=$src/tools/tsan.supp:second_deadlock_stack=1:history_size=4"
echo "== threaded parts' tests with ThreadSanitizer (at most $(left) s)"
thread_re="^($(echo $thread_tests | sed 's/ tessoray-runner//; s/tessoray-runner //; s/ /|/g'))\$"
(cd "$thread_build" && ctest -R "$thread_re" --output-on-failure --timeout "$(left)") || failed=1
unset TSAN_OPTIONS

count=$(echo $fuzzers | wc -w)
if [ "$count" -gt 0 ]; then
  each=$(( $(left) / count ))
  [ "$each" -ge 10 ] || each=10
  for name in $fuzzers; do
    echo "== fuzz target $name for $each s"
    "$src/tests/fuzz/run_fuzz.sh" "$src" "$build/fuzz-$name" "$each" "$name" || failed=1
  done
fi

if [ "$failed" -ne 0 ]; then
  echo "== the sanitizer run found problems (see above)"
  exit 1
fi
echo "== the sanitizer run found nothing in $(( $(date +%s) - start )) s"
