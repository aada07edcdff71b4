// Plugin engine costs: starting a plugin, an event broadcast to 20 idle running plugins, a native
// call from Lua, and the memory of an idle plugin.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "fake_platform.hpp"
#include "plugin_fixture.hpp"
#include "plugins/manager/manager.hpp"
#include "plugins/runtime/host.hpp"

namespace fs = std::filesystem;
using namespace tessoray;
using namespace tessoray::plugins;

namespace {

using Fixture = bench::PluginFixture;

std::pair<std::string, bool> repl(PluginRun& run, const std::string& code) {
  auto p = std::make_shared<std::promise<std::pair<std::string, bool>>>();
  auto f = p->get_future();
  run.send(msg::Repl{code, [p](std::string t, bool ok) { p->set_value({std::move(t), ok}); }});
  return f.get();
}

const char* kMain = R"(
local count = 0
bus.on("tick", function(p) count = count + 1 end)
timer.every(1000, function() end)
)";

void BM_PluginStart(benchmark::State& state) {
  Fixture fx;
  auto dir = fx.plugin("bench-start", kMain, R"(["bus"])");
  for (auto _ : state) {
    auto run = fx.start(dir);  // thread, interpreter, sandbox, registration, prelude, main file
    state.PauseTiming();
    run->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PluginStart)->Unit(benchmark::kMillisecond);

// 20 running plugins in a plugin manager, each counting "tick" on the bus: the broadcast is
// the manager's own, as the app's events reach plugins.
struct Twenty {
  Fixture fx;
  std::shared_ptr<manager::PluginManager> manager;
  Twenty() {
    boost::json::object saved;
    for (int i = 0; i < 20; ++i) {
      auto id = "bench-" + std::to_string(i);
      fx.plugin(id, kMain, R"(["bus"])");
      saved[id] = boost::json::object{{"enabled", true}, {"granted", boost::json::array{"bus"}}};
    }
    std::ofstream(fx.root / "plugins-state.json") << boost::json::serialize(boost::json::object{{"plugins", saved}});
    manager::PluginManager::Options o;
    o.app_data = fx.root;
    o.platform = fx.platform;
    o.clock = &fx.clock;
    manager = manager::PluginManager::create(std::move(o));
    manager->rescan_plugins();
    manager->start_enabled_plugins();
    for (auto& id : manager->plugin_ids())
      if (!manager->wait_loaded(id, std::chrono::seconds(10))) throw std::runtime_error("plugin " + id + " did not load");
  }
  ~Twenty() { manager.reset(); }
  std::vector<manager::PluginManager::RunTarget> runs() {
    return manager->loaded_runs([](PluginShared&) { return true; });
  }
  // Every plugin asleep in its queue's wait, as idle plugins are.
  void idle() {
    for (auto& r : runs()) r.queue->wait_idle(std::chrono::seconds(5));
  }
};

// What the sender pays for a broadcast (its thread's CPU and real time), the handlers'
// wake-ups and runs left out.
void BM_BroadcastTo20(benchmark::State& state) {
  Twenty t;
  auto runs = t.runs();
  const boost::json::value payload = boost::json::object{{"score", 1}, {"who", "someone"}};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    t.manager->broadcast_event("bus:tick", payload);
    ++sent;
    state.PauseTiming();
    for (auto& r : runs)
      while (r.shared->events.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    t.idle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BroadcastTo20)->Unit(benchmark::kMicrosecond);

// From the send to the start of the last of 20 idle plugins' handlers.
void BM_BroadcastTo20Delivered(benchmark::State& state) {
  Twenty t;
  auto runs = t.runs();
  const boost::json::value payload = boost::json::object{{"score", 1}, {"who", "someone"}};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    t.manager->broadcast_event("bus:tick", payload);
    ++sent;
    for (auto& r : runs)
      while (r.shared->events.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    state.PauseTiming();
    t.idle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BroadcastTo20Delivered)->Unit(benchmark::kMicrosecond);

// The floor under the delivery: 20 bare threads asleep on a condition variable each (with the
// plugin threads' timed wait), woken by the same relay as the plugins' queues (the sender wakes
// two, every woken thread keeps waking the next sleeper not yet woken before its own work), each
// marking its wake-up as a handler's start is marked. No queue, no message, no Lua: what is
// left of the delivery above it is ours.
class BareCascade {
 public:
  static constexpr std::size_t kThreads = 20;
  BareCascade() {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { run(slots_[i]); });
  }
  ~BareCascade() {
    for (auto& s : slots_) {
      std::lock_guard l(s.mu);
      s.stop = true;
      s.cv.notify_one();
    }
    for (auto& t : threads_) t.join();
  }
  // One round: every thread has one more thing to do, and the relay begins.
  void send() {
    for (auto& s : slots_) {
      std::lock_guard l(s.mu);
      ++s.pending;
    }
    woken_.store(0, std::memory_order_relaxed);
    wake_next(2);
  }
  bool all_marked(std::uint64_t round) const {
    for (const auto& s : slots_)
      if (s.marked.load(std::memory_order_acquire) < round) return false;
    return true;
  }
  // Every thread back asleep, as idle plugins are between events.
  void idle() {
    for (auto& s : slots_)
      while (!s.asleep.load(std::memory_order_acquire)) std::this_thread::yield();
  }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t pending = 0;
    bool stop = false;
    std::atomic<bool> asleep{false};
    std::atomic<std::uint64_t> marked{0};
  };
  void wake_next(std::size_t most) {
    for (std::size_t n = 0; n < most; ++n) {
      auto i = woken_.fetch_add(1, std::memory_order_acq_rel);
      if (i >= kThreads) return;
      slots_[i].cv.notify_one();
    }
  }
  void run(Slot& s) {
    std::unique_lock l(s.mu);
    for (;;) {
      s.asleep.store(true, std::memory_order_release);
      s.cv.wait_for(l, std::chrono::milliseconds(500), [&] { return s.pending > 0 || s.stop; });
      s.asleep.store(false, std::memory_order_release);
      if (s.stop) return;
      if (s.pending == 0) continue;
      --s.pending;
      l.unlock();
      wake_next(static_cast<std::size_t>(-1));
      s.marked.fetch_add(1, std::memory_order_release);
      l.lock();
    }
  }
  std::array<Slot, kThreads> slots_;
  std::atomic<std::size_t> woken_{0};
  std::vector<std::thread> threads_;
};

void BM_BareCascadeWake20(benchmark::State& state) {
  BareCascade c;
  c.idle();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    c.send();
    ++sent;
    while (!c.all_marked(sent)) std::this_thread::yield();
    state.PauseTiming();
    c.idle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareCascadeWake20)->Unit(benchmark::kMicrosecond);

// The queueing alone (no thread to wake): what a broadcast costs the sender before the
// operating system's wake-ups of the 20 plugin threads.
void BM_BroadcastTo20QueuesOnly(benchmark::State& state) {
  util::SystemClock clock;
  std::vector<std::shared_ptr<PluginQueue>> queues;
  for (int i = 0; i < 20; ++i) queues.push_back(std::make_shared<PluginQueue>(clock));
  const boost::json::value payload = boost::json::object{{"score", 1}, {"who", "someone"}};
  PluginMessage m;
  for (auto _ : state) {
    for (auto& q : queues) q->send(msg::Event{"bus:tick", payload});
    for (auto& q : queues) q->recv(m, std::chrono::milliseconds(0));
  }
}
BENCHMARK(BM_BroadcastTo20QueuesOnly)->Unit(benchmark::kMicrosecond);

// Time per native call, measured inside Lua with an empty loop subtracted.
void BM_NativeCallFromLua(benchmark::State& state) {
  Fixture fx;
  auto run = fx.start(fx.plugin("bench-native", ""));
  constexpr int kCalls = 200000;
  const std::string code = "(function() local n = " + std::to_string(kCalls) +
                           " local c = os.clock local t0 = c() for i = 1, n do end local t1 = c() "
                           "local now = time.now for i = 1, n do now() end local t2 = c() "
                           "return ((t2 - t1) - (t1 - t0)) / n end)()";
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto [text, ok] = repl(*run, code);
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    total += std::max(0.0, std::stod(text));
    ++n;
  }
  state.counters["ns_per_call"] = n ? total / n * 1e9 : 0;
}
BENCHMARK(BM_NativeCallFromLua)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_IdlePluginMemory(benchmark::State& state) {
  Fixture fx;
  auto run = fx.start(fx.plugin("bench-idle", kMain, R"(["bus"])"));
  repl(*run, "collectgarbage()");
  for (auto _ : state) benchmark::DoNotOptimize(run->shared().stats_snapshot().memory);
  state.counters["interpreter_bytes"] = static_cast<double>(run->shared().stats_snapshot().memory);
}
BENCHMARK(BM_IdlePluginMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
