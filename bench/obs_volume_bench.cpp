// obs.set_volume from a plugin in the whole core to the fake obs-websocket server and back to
// its Lua callback, beside obs-websocket-js's bare SetInputVolume against the same fake in the
// same run (installed with `npm ci` in bench/obs_websocket_js).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fstream>

#include "bench_core.hpp"
#include "core/state.hpp"
#include "fake_obs.hpp"
#include "obs_peer.hpp"
#include "plugin_timing.hpp"
#include "plugins/manager/manager.hpp"
#include "plugins/runtime/context.hpp"

namespace tessoray::bench {
namespace {
namespace json = boost::json;

constexpr int kRounds = 5000;

struct ObsPluginCore {
  fakes::FakeObs obs;
  std::unique_ptr<BenchCore> core;
  plugins::manager::PluginManager::RunTarget run;

  ObsPluginCore() {
    obs.set_scenes({"Main"}, "Main");
    obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}});
    core = std::make_unique<BenchCore>("tessoray-obs-volume-bench-", [](const std::filesystem::path& d) {
      std::filesystem::create_directories(d / "plugins" / "bench");
      std::ofstream(d / "plugins" / "bench" / "plugin.json")
          << R"({"id":"bench","name":"Bench","version":"1.0.0","permissions":["obs"]})";
      std::ofstream(d / "plugins" / "bench" / "main.lua") << "";
      std::ofstream(d / "plugins-state.json") << R"({"plugins":{"bench":{"enabled":true,"granted":["obs"]}}})";
    });
    auto r = core->call("obs_connect", json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
    if (r.kind != CommandReply::Kind::Json || r.data.find("\"connected\"") == std::string::npos)
      throw std::runtime_error("could not connect to the fake OBS: " + r.data);
    if (!manager().wait_loaded("bench", std::chrono::seconds(10))) throw std::runtime_error("the plugin didn't start");
    run = manager().loaded_runs([](plugins::PluginShared& s) { return s.id == "bench"; }).at(0);
    plugins::manager::PluginManager::send_to_run(run, plugins::msg::Task{[](plugins::PluginContext& ctx) {
      lua_register(ctx.L, "bench_mark", RoundMarks::l_mark);
    }});
  }
  // The core stops before the fake OBS goes, so its connection never sees the fake end.
  ~ObsPluginCore() {
    manager().stop_plugin("bench");
    core->stop();
  }
  plugins::manager::PluginManager& manager() { return *app_state_lookup(core->app())->plugins; }
  void send(const std::string& code) {
    plugins::manager::PluginManager::send_to_run(run, plugins::msg::Repl{code, [](std::string, bool) {}});
  }
};

void BM_ObsSetVolumeFromPlugin(benchmark::State& state) {
  ObsPluginCore c;
  std::vector<double> rounds;
  rounds.reserve(kRounds);
  RoundMarks::failed = false;
  int i = 0;
  // A different level each round, so every request changes the fake's input.
  auto round = [&] {
    auto db = std::to_string(-static_cast<double>(i++ % 60));
    auto before = RoundMarks::rounds.load();
    c.send("bench_mark(0) obs.set_volume('Mic/Aux', " + db + ", function(ok, e) bench_mark(1, ok == true) end)");
    return RoundMarks::wait_round(before);
  };
  // The same warm-up the peer gets.
  for (int w = 0; w < 200; ++w)
    if (!round()) throw std::runtime_error("the callback never ran");
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("the callback never ran");
      break;
    }
    rounds.push_back(RoundMarks::last_seconds());
    state.SetIterationTime(rounds.back());
  }
  if (RoundMarks::failed) state.SkipWithError("a callback was handed an error");
  if (auto sets = c.obs.requests().size(); sets < static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("the fake OBS got fewer requests than were timed");
  report_percentiles(state, std::move(rounds));
}
BENCHMARK(BM_ObsSetVolumeFromPlugin)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

// obs-websocket-js connected to the same kind of fake, timing each awaited call itself; its
// mean is the iteration time, its median and 99th percentile the counters.
void BM_ObsWebsocketJsSetInputVolume(benchmark::State& state) {
  fakes::FakeObs obs;
  obs.set_scenes({"Main"}, "Main");
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}});
  obs_websocket_js_figures(state, "set_volume.mjs", obs, kRounds);
}
BENCHMARK(BM_ObsWebsocketJsSetInputVolume)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
