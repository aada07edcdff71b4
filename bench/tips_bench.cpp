// A donation from the npm socket.io 2.x server (the tests' Streamlabs stand-in) to the main
// window's "donations://tip" in the whole core, beside socket.io-client 2.x receiving the same
// events from the same server in the same run. The server stamps each donation with its send
// time on the monotonic clock, which both sides read on arrival.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench_core.hpp"
#include "socketio_streamlabs.hpp"

namespace tessoray::bench {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The server's burst and the reference client's argument both use this count, and the run fails if
// fewer arrive in the core. With the 5 ms gap the burst is meant to last about two seconds.
constexpr int kTips = 400;
constexpr int kGapMs = 5;
const std::string kToken = "bench-socket-api-token-0123456789";

// The source tree is tried before the build tree. A folder counts only if it holds both the
// installed package and the server script.
std::optional<std::filesystem::path> packages() {
  for (auto d : {std::filesystem::path(TESSORAY_SOURCE_DIR) / "tests" / "fakes" / "tips" / "js",
                 std::filesystem::path(TESSORAY_BINARY_DIR) / "tests" / "fakes" / "tips" / "js"})
    if (std::filesystem::exists(d / "node_modules" / "socket.io") &&
        std::filesystem::exists(d / "streamlabs_server.js"))
      return d;
  return std::nullopt;
}

// Picks the nearest rank from a sorted copy, leaving the caller's vector in arrival order. With
// 400 values, 0.5 gives index 200 and 0.99 gives index 395. The vector must not be empty, since
// `size() - 1` would wrap around.
double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_TipFromSocketIoToMainWindow(benchmark::State& state) {
  auto dir = packages();
  if (!dir) {
    state.SkipWithError("socket.io is not installed (npm ci in tests/fakes/tips/js)");
    return;
  }
  auto work = std::filesystem::temp_directory_path() / ("tessoray-tips-bench-" + std::to_string(::getpid()));
  fakes::SocketIoStreamlabs server(*dir, work, kToken);
  if (!server.started()) {
    state.SkipWithError("the Socket.IO server did not start");
    return;
  }
  ::setenv("TESSORAY_STREAMLABS_URL", server.base().c_str(), 1);
  ::setenv("TESSORAY_TIPS_CA_FILE", server.ca_file().c_str(), 1);
  // These outlive the inner block on purpose: the core's event sink holds references to them until
  // the core is gone.
  std::mutex mu;
  std::vector<double> ours;
  std::vector<double> peer;
  {
    BenchCore core("tessoray-tips-bench-");
    (void)core.shell().create_window({.label = "main"});
    // Set before the connect command, so the sink is in place for the first tip.
    core.shell().set_event_sink([&](const shell::EmitTarget&, std::string_view name, const json::value& p) {
      if (name != "donations://tip") return;
      // The clock is read before the id is parsed and the lock taken, so neither adds to the
      // measured delay.
      auto now = mono_ns();
      auto* id = p.as_object().if_contains("id");
      if (!id || !id->is_string()) return;
      // The tip's id is the server's send time in nanoseconds; the difference is stored in
      // microseconds.
      auto sent = std::strtoll(id->get_string().c_str(), nullptr, 10);
      std::lock_guard l(mu);
      ours.push_back(static_cast<double>(now - sent) / 1000.0);
    });
    auto r = core.call("donations_connect", json::object{{"source", "streamlabs"}, {"token", kToken}});
    if (r.kind != CommandReply::Kind::Json || !server.wait_line("connection")) {
      state.SkipWithError(("the core did not connect: " + r.data).c_str());
      return;
    }
    std::string cmd = "node '" + (*dir / "reference_client.js").string() + "' '" + server.base() + "' '" + kToken +
                      "' '" + server.ca_file() + "' " + std::to_string(kTips);
    FILE* client = ::popen(cmd.c_str(), "r");
    char line[512];
    // The client's first line tells whether it connected; what it prints afterwards is collected
    // as its JSON figures.
    bool in = client && std::fgets(line, sizeof line, client) && std::string_view(line).find("connected") != std::string_view::npos;
    if (!in || !server.wait_line("connection")) {
      if (client) ::pclose(client);
      state.SkipWithError("socket.io-client did not connect");
      return;
    }
    // Sent only once both receivers are connected, so they measure the same events under the same
    // load.
    server.send(json::object{{"burst", json::object{{"count", kTips}, {"gap_ms", kGapMs}}}});
    std::string out;
    while (std::fgets(line, sizeof line, client)) out += line;
    ::pclose(client);
    (void)server.wait_line("burst_done", 60s);
    // Gives late tips up to 200 × 10 ms = 2 s more. The lock is released before each sleep so the
    // sink can add to the vector meanwhile.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(mu);
        if (ours.size() >= static_cast<std::size_t>(kTips)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    core.call("donations_disconnect", json::object{{"source", "streamlabs"}});
    // From the end of this block on, `ours` is read without the lock, which relies on the core
    // being gone by then.
    core.stop();
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("median_us")) {
      state.SkipWithError(("socket.io-client gave no figures: " + out).c_str());
      return;
    }
    peer = {v.at("median_us").to_number<double>(), v.at("p99_us").to_number<double>()};
  }
  std::filesystem::remove_all(work);
  ::unsetenv("TESSORAY_STREAMLABS_URL");
  ::unsetenv("TESSORAY_TIPS_CA_FILE");
  // Percentiles over a partial set would hide the lost tips, so the run reports an error instead.
  if (ours.size() < static_cast<std::size_t>(kTips)) {
    state.SkipWithError("not every tip reached the main window");
    return;
  }
  double median = at(ours, 0.5);
  // The measuring is already done; the loop only hands over the median, in seconds as the library
  // expects: 850 us becomes 0.00085.
  for (auto _ : state) state.SetIterationTime(median / 1e6);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = at(ours, 0.99);
  state.counters["peer_median_us"] = peer[0];
  state.counters["peer_p99_us"] = peer[1];
  state.counters["tips"] = static_cast<double>(ours.size());
}
// Manual time makes the library report the median set above. The fixed single iteration keeps it
// from repeating the whole burst while searching for an iteration count.
BENCHMARK(BM_TipFromSocketIoToMainWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
