// The round trip of obs_set_scene: the command through the dispatcher, the request frame
// over loopback to a fake obs-websocket 5 server, its answer, the state update and the
// command's reply; beside obs-websocket-js's bare SetCurrentProgramScene against the same
// fake in the same run (installed with `npm ci` in bench/obs_websocket_js).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "bench_core.hpp"
#include "fake_obs.hpp"
#include "obs_peer.hpp"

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
  fakes::FakeObs obs;
  obs.set_scenes({"A", "B"}, "A");
  obs_websocket_js_figures(state, "set_scene.mjs", obs, kPeerRounds);
}
BENCHMARK(BM_ObsWebsocketJsRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
