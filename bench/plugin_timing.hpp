// The clock of a plugin's round trips, read on the plugin's own thread: bench_mark(0) just
// before the call under test, bench_mark(1) first thing in its Lua callback. The bench's
// thread waits for the mark and keeps each round's time, to report its median and 99th
// percentile beside Google Benchmark's mean.
#pragma once
#include <benchmark/benchmark.h>
#include <lua.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tessoray::bench {

struct RoundMarks {
  static inline std::atomic<std::int64_t> sent{0};
  static inline std::atomic<std::int64_t> answered{0};
  static inline std::atomic<std::uint64_t> rounds{0};
  static inline std::atomic<bool> failed{false};

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // bench_mark(0 | 1 [, ok]): a callback that was handed an error marks the round failed.
  static int l_mark(lua_State* L) {
    auto t = now_ns();
    if (lua_tointeger(L, 1) == 0) {
      sent.store(t, std::memory_order_relaxed);
    } else {
      if (lua_gettop(L) >= 2 && !lua_toboolean(L, 2)) failed.store(true, std::memory_order_relaxed);
      answered.store(t, std::memory_order_relaxed);
      rounds.fetch_add(1, std::memory_order_release);
    }
    return 0;
  }
  // Waits for the round after `before`; false after 10 s.
  static bool wait_round(std::uint64_t before) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rounds.load(std::memory_order_acquire) <= before)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::yield();
    return true;
  }
  static double last_seconds() {
    return static_cast<double>(answered.load(std::memory_order_relaxed) - sent.load(std::memory_order_relaxed)) / 1e9;
  }
};

// Median and 99th percentile of the rounds' times, in microseconds, as counters.
inline void report_percentiles(benchmark::State& state, std::vector<double> seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1) + 0.5);
    return seconds[std::min(i, seconds.size() - 1)] * 1e6;
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace tessoray::bench
