// The round trip of obs_set_scene against the real OBS Studio of the test packages (started
// as the real-OBS tests start it: its own configuration, a free port behind a password, on
// the run's own X screen and sound server, in a network namespace), beside obs-websocket-js's
// bare SetCurrentProgramScene against the same OBS in the same run. Where OBS can't start,
// both say why in one line and give no figure.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench_core.hpp"
#include "obs_peer.hpp"
#include "real_obs.hpp"

namespace tessoray::bench {
namespace {

// One OBS for the whole run, with the two scenes both sides switch between.
struct SharedObs {
  std::unique_ptr<test::RealObs> obs;
  std::optional<std::string> failure;

  SharedObs() {
    if (auto why = test::RealObs::unavailable()) {
      failure = *why;
    } else {
      test::RealObs::Options o;
      o.collection = test::collection_json({{"A", {}}, {"B", {}}}, "A", {});
      obs = std::make_unique<test::RealObs>(std::move(o));
      failure = obs->start();
    }
    if (failure) std::fprintf(stderr, "obs_real_bench: no figures against real OBS: %s\n", failure->c_str());
  }
};

SharedObs& shared_obs() {
  static SharedObs s;
  return s;
}

void BM_ObsSetSceneRealRoundTrip(benchmark::State& state) {
  auto& s = shared_obs();
  if (s.failure) {
    state.SkipWithError(s.failure->c_str());
    return;
  }
  BenchCore core("tessoray-obs-real-bench-");
  auto r = core.call("obs_connect", boost::json::object{{"host", "127.0.0.1"}, {"port", s.obs->port()},
                                                         {"password", s.obs->password()}});
  if (r.kind != CommandReply::Kind::Json || r.data.find("\"connected\"") == std::string::npos) {
    state.SkipWithError(("could not connect to OBS: " + r.data).c_str());
    return;
  }
  bool flip = false;
  for (int i = 0; i < 200; ++i) {  // the same warm-up the peer gets
    flip = !flip;
    (void)core.call("obs_set_scene", boost::json::object{{"name", flip ? "B" : "A"}});
  }
  for (auto _ : state) {
    flip = !flip;
    auto a = core.call("obs_set_scene", boost::json::object{{"name", flip ? "B" : "A"}});
    if (a.kind != CommandReply::Kind::Json) {
      state.SkipWithError(a.data.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  core.stop();
}
BENCHMARK(BM_ObsSetSceneRealRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kPeerRounds = 2000;

// obs-websocket-js on a connection of its own to the same OBS, switching between the same
// two scenes and timing each awaited call itself.
void BM_ObsWebsocketJsRealSetScene(benchmark::State& state) {
  auto& s = shared_obs();
  if (s.failure) {
    state.SkipWithError(s.failure->c_str());
    return;
  }
  obs_websocket_js_run(state, "set_scene.mjs", s.obs->url(), kPeerRounds, s.obs->password());
}
BENCHMARK(BM_ObsWebsocketJsRealSetScene)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
