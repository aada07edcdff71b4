#!/bin/sh
# The sanitizer run (`make sanitize`): the plugin fixture tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target under tests/fuzz (clang, libFuzzer and both
# sanitizers) for the time that is left. The builds come first and are not counted.
# Usage: sanitize.sh <build dir> <seconds in all> <jobs>
set -eu
build=$1 total=$2 jobs=$3
src=$(cd "$(dirname "$0")/.." && pwd)

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORAY_GUI=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# Every plugin test program the build defines, so a new one is never left out of the run.
tests="$(ninja -C "$build" -t targets all | sed -n 's/^\(plugins_[a-z_]*test\): .*/\1/p' | sort -u | tr '\n' ' ')tessoray-runner"
echo "== building the plugin tests with both sanitizers"
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $tests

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
