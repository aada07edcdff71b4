// Plugin engine costs: starting a plugin, an event broadcast to 20 idle running plugins, a native
// call from Lua, and the memory of an idle plugin.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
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
