// obs-websocket-js (installed with `npm ci` in bench/obs_websocket_js) against a fake
// obs-websocket server, the peer the OBS benches measure beside the core.
#pragma once
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "fake_obs.hpp"
#include "peer.hpp"

namespace tessoray::bench {

// Runs a script of bench/obs_websocket_js against `obs` for `rounds` awaited calls that it
// times itself: its mean is the iteration time, its median and 99th percentile the counters,
// beside the requests the fake saw.
inline void obs_websocket_js_figures(benchmark::State& state, const std::string& script, fakes::FakeObs& obs,
                                     int rounds) {
  auto dir = std::filesystem::path(TESSORAY_SOURCE_DIR) / "bench" / "obs_websocket_js";
  if (!std::filesystem::exists(dir / "node_modules" / "obs-websocket-js")) {
    state.SkipWithError("obs-websocket-js is not installed (npm ci in bench/obs_websocket_js)");
    return;
  }
  auto out = command_output("node '" + (dir / script).string() + "' '" + obs.url() + "' " + std::to_string(rounds));
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("mean_us") || !v.as_object().contains("p50_us")) {
    state.SkipWithError(("obs-websocket-js gave no figures: " + out).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(v.at("mean_us").to_number<double>() / 1e6);
  state.counters["p50_us"] = v.at("p50_us").to_number<double>();
  state.counters["p99_us"] = v.at("p99_us").to_number<double>();
  state.counters["fake_requests"] = static_cast<double>(obs.requests().size());
}

}  // namespace tessoray::bench
