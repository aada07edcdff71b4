#!/bin/sh
# Builds one fuzzer with clang-16 and runs it for a bounded time.
# Usage: run_fuzz.sh <source dir> <build dir> <seconds> [request|chat]
set -eu
src=$1 build=$2 secs=$3 name=${4:-request}
if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "clang++-16 is needed for the fuzz run (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
# Quiet when they work; a configure or build that fails says why.
mkdir -p "$build"
if ! { cmake -S "$src/tests/fuzz/$name" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 &&
       cmake --build "$build"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "the $name fuzzer didn't build (above)" >&2
  exit 1
fi
work="$build/corpus"
mkdir -p "$work"
case $name in
  request)
    cp -n "$src"/tests/fuzz/corpus/* "$work"/ 2>/dev/null || true
    exec "$build/fuzz_request" -max_total_time="$secs" -max_len=20000 -print_final_stats=1 "$work" ;;
  chat)
    cp -n "$src"/tests/fuzz/chat/corpus/* "$work"/ 2>/dev/null || true
    exec "$build/fuzz_chat" -max_total_time="$secs" -max_len=131072 -dict="$src/tests/fuzz/chat/chat.dict" \
      -print_final_stats=1 "$work" ;;
esac
echo "no fuzzer named $name" >&2
exit 1
