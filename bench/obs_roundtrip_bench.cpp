// The round trip of obs_set_scene: the command through the dispatcher, the request frame
// over loopback to a fake obs-websocket 5 server, its answer, the state update and the
// command's reply; beside obs-websocket-js's bare SetCurrentProgramScene against the same
// fake in the same run (installed with `npm ci` in bench/obs_websocket_js).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "bench_core.hpp"
#include "fake_obs.hpp"

namespace tessoray::bench {
namespace {

struct ObsCore : BenchCore {
  fakes::FakeObs obs;

  ObsCore() : BenchCore("tessoray-obs-bench-") {
    obs.set_scenes({"A", "B"}, "A");
    auto r = call("obs_connect", boost::json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
    if (r.kind != CommandReply::Kind::Json || r.data.find("\"connected\"") == std::string::npos)
      throw std::runtime_error("could not connect to the fake OBS: " + r.data);
  }
  // The core stops before the fake OBS goes, so its connection never sees the fake end.
  ~ObsCore() { stop(); }
};

void BM_ObsSetSceneRoundTrip(benchmark::State& state) {
  ObsCore core;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto r = core.call("obs_set_scene", boost::json::object{{"name", flip ? "B" : "A"}});
    if (r.kind != CommandReply::Kind::Json) {
      state.SkipWithError(r.data.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObsSetSceneRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kPeerRounds = 5000;

// obs-websocket-js connected to the same kind of fake, switching between the same two
// scenes and timing each awaited call itself: its mean is the iteration time, its median and
// 99th percentile the counters.
void BM_ObsWebsocketJsRequest(benchmark::State& state) {
  auto dir = std::filesystem::path(TESSORAY_SOURCE_DIR) / "bench" / "obs_websocket_js";
  if (!std::filesystem::exists(dir / "node_modules" / "obs-websocket-js")) {
    state.SkipWithError("obs-websocket-js is not installed (npm ci in bench/obs_websocket_js)");
    return;
  }
  fakes::FakeObs obs;
  obs.set_scenes({"A", "B"}, "A");
  std::string cmd =
      "node '" + (dir / "set_scene.mjs").string() + "' '" + obs.url() + "' " + std::to_string(kPeerRounds);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("mean_us")) {
    state.SkipWithError(("obs-websocket-js gave no figures: " + out).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(v.at("mean_us").to_number<double>() / 1e6);
  state.counters["p50_us"] = v.at("p50_us").to_number<double>();
  state.counters["p99_us"] = v.at("p99_us").to_number<double>();
  state.counters["fake_requests"] = static_cast<double>(obs.requests().size());
}
BENCHMARK(BM_ObsWebsocketJsRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
