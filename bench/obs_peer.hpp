// obs-websocket-js (installed with `npm ci` in bench/obs_websocket_js) against an
// obs-websocket server (the fake, or a real OBS), the peer the OBS benches measure beside the core.
#pragma once
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "fake_obs.hpp"
#include "peer.hpp"

namespace tessoray::bench {

// Runs a script of bench/obs_websocket_js against the obs-websocket server at `url` (with
// `password` when it asks for one) for `rounds` awaited calls that it times itself: its mean
// is the iteration time, its median and 99th percentile the counters. False when it gave no
// figures (the reason is the state's error).
inline bool obs_websocket_js_run(benchmark::State& state, const std::string& script, const std::string& url, int rounds,
                                 const std::string& password = {}) {
  auto dir = std::filesystem::path(TESSORAY_SOURCE_DIR) / "bench" / "obs_websocket_js";
  if (!std::filesystem::exists(dir / "node_modules" / "obs-websocket-js")) {
    state.SkipWithError("obs-websocket-js is not installed (npm ci in bench/obs_websocket_js)");
    return false;
  }
  auto out = command_output("node '" + (dir / script).string() + "' '" + url + "' " + std::to_string(rounds) +
                            (password.empty() ? "" : " '" + password + "'"));
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("mean_us") || !v.as_object().contains("p50_us")) {
    state.SkipWithError(("obs-websocket-js gave no figures: " + out).c_str());
    return false;
  }
  for (auto _ : state) state.SetIterationTime(v.at("mean_us").to_number<double>() / 1e6);
  state.counters["p50_us"] = v.at("p50_us").to_number<double>();
  state.counters["p99_us"] = v.at("p99_us").to_number<double>();
  return true;
}

// The same against a fake obs-websocket server, beside the requests the fake saw.
inline void obs_websocket_js_figures(benchmark::State& state, const std::string& script, fakes::FakeObs& obs,
                                     int rounds) {
  if (obs_websocket_js_run(state, script, obs.url(), rounds))
    state.counters["fake_requests"] = static_cast<double>(obs.requests().size());
}

}  // namespace tessoray::bench
