// A plugin's device request through the whole core: the Lua call, queue_device_request, the
// app platform's device task on the core's executor and its answer back on the plugin's
// thread to the Lua callback. The task's operation is one it doesn't know, which it answers at
// once, so the figure is the request machinery's own.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fstream>

#include "bench_core.hpp"
#include "core/state.hpp"
#include "devices/requests.hpp"
#include "plugin_timing.hpp"
#include "plugins/api/args.hpp"
#include "plugins/api/device.hpp"
#include "plugins/manager/manager.hpp"
#include "plugins/runtime/context.hpp"
#include "plugins/runtime/convert.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::bench {
namespace {
namespace json = boost::json;
namespace api = plugins::api;

// bench_device(op, args, callback): the device functions' path, without their rate windows.
int l_bench_device(lua_State* L) {
  auto op = api::text_arg(L, 1);
  api::table_arg(L, 2);
  auto cb = api::optional_callback_arg(L, 3);
  auto& ctx = plugins::engine::context_of(L);
  // A failed conversion is raised as a Lua error before anything is queued, so `*args` is read
  // only when it holds a value.
  std::size_t budget = 1000;
  auto args = plugins::engine::lua_to_value(L, 2, 0, budget);
  if (!args) plugins::raise(L, args.error());
  auto id = plugins::deviceapi::queue_device_request(L, ctx, op, std::move(*args), cb);
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

// Keeps the plugin's run target from the constructor on, so a round sends straight to it and
// spends no time looking it up.
struct DeviceCore {
  std::unique_ptr<BenchCore> core;
  plugins::manager::PluginManager::RunTarget run;

  DeviceCore() {
    core = std::make_unique<BenchCore>("tessoray-device-bench-", [](const std::filesystem::path& d) {
      std::filesystem::create_directories(d / "plugins" / "bench");
      std::ofstream(d / "plugins" / "bench" / "plugin.json")
          << R"({"id":"bench","name":"Bench","version":"1.0.0","permissions":[]})";
      std::ofstream(d / "plugins" / "bench" / "main.lua") << "";
      std::ofstream(d / "plugins-state.json") << R"({"plugins":{"bench":{"enabled":true,"granted":[]}}})";
    });
    // The run exists only once the plugin has loaded; without this wait the `at(0)` below could
    // throw on an empty list.
    if (!manager().wait_loaded("bench", std::chrono::seconds(10))) throw std::runtime_error("the plugin didn't start");
    run = manager().loaded_runs([](plugins::PluginShared& s) { return s.id == "bench"; }).at(0);
    // Registered by a task on the plugin's own run, because the Lua state is reached through its
    // context. It is sent before any code from `send`, which uses both names as globals.
    plugins::manager::PluginManager::send_to_run(run, plugins::msg::Task{[](plugins::PluginContext& ctx) {
      lua_register(ctx.L, "bench_device", plugins::native<l_bench_device>);
      lua_register(ctx.L, "bench_mark", RoundMarks::l_mark);
    }});
  }
  ~DeviceCore() {
    manager().stop_plugin("bench");
    core->stop();
  }
  plugins::manager::PluginManager& manager() { return *app_state_lookup(core->app())->plugins; }
  // The reply is dropped, so a Lua error in `code` shows up only as a round that never reaches its
  // second mark.
  void send(const std::string& code) {
    plugins::manager::PluginManager::send_to_run(run, plugins::msg::Repl{code, [](std::string, bool) {}});
  }
};

void BM_DeviceRequestRoundTrip(benchmark::State& state) {
  DeviceCore c;
  // One round is mark 0, the request, then mark 1 from the callback with whether the answer was
  // nil and the expected error. `kUnknownOp` is pasted between double quotes, so it has to stay
  // free of quotes, backslashes and line breaks.
  const std::string code = std::string("bench_mark(0) bench_device('bench.nothing', {bytes = {144, 60, 100}}, "
                                       "function(v, e) bench_mark(1, v == nil and e == \"") +
                           devices::kUnknownOp + "\") end)";
  std::vector<double> rounds;
  rounds.reserve(static_cast<std::size_t>(state.max_iterations));
  auto round = [&] {
    // Read before sending: a callback that runs before `wait_round` begins must still count as a
    // new round.
    auto before = RoundMarks::rounds.load();
    c.send(code);
    return RoundMarks::wait_round(before);
  };
  // 200 unrecorded rounds warm the path up. A mismatch among them is cleared below, so the final
  // check speaks for the measured rounds alone.
  for (int w = 0; w < 200; ++w)
    if (!round()) throw std::runtime_error("the callback never ran");
  RoundMarks::failed = false;
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("the callback never ran");
      break;
    }
    rounds.push_back(RoundMarks::last_seconds());
    // The reported time is the one taken from the marks, not how long this thread took to send and
    // wake up.
    state.SetIterationTime(rounds.back());
  }
  if (RoundMarks::failed) state.SkipWithError("the device task's answer wasn't the one expected");
  report_percentiles(state, std::move(rounds));
}
BENCHMARK(BM_DeviceRequestRoundTrip)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
