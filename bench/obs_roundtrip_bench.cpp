// The round trip of obs_set_scene: the command through the dispatcher, the request frame
// over loopback to a fake obs-websocket 5 server, its answer, the state update and the
// command's reply; beside obs-websocket-js's bare SetCurrentProgramScene against the same
// fake in the same run (installed with `npm ci` in bench/obs_websocket_js), and a bare
// blocking client that shows how much of either is the fake's and the loopback's own.
// switches_per_call counts the process's context switches per round trip (every hand-over
// to a thread that sleeps is one, and on a loaded machine each costs a scheduling round),
// process_cpu_us_per_call its processor time, the fake's included.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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

// Voluntary and forced context switches of the whole process (the core's threads and the
// fake's): each thread that sleeps and is woken again counts one.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Processor time of the whole process in microseconds, user and system.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void BM_ObsSetSceneRoundTrip(benchmark::State& state) {
  ObsCore core;
  bool flip = false;
  long switches = context_switches();
  double cpu = cpu_us();
  for (auto _ : state) {
    flip = !flip;
    auto r = core.call("obs_set_scene", boost::json::object{{"name", flip ? "B" : "A"}});
    if (r.kind != CommandReply::Kind::Json) {
      state.SkipWithError(r.data.c_str());
      break;
    }
  }
  switches = context_switches() - switches;
  cpu = cpu_us() - cpu;
  state.SetItemsProcessed(state.iterations());
  state.counters["switches_per_call"] = static_cast<double>(switches) / static_cast<double>(state.iterations());
  state.counters["process_cpu_us_per_call"] = cpu / static_cast<double>(state.iterations());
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


// The floor under both: a bare blocking WebSocket client on the bench's own thread, sending
// the same frame and reading until its answer (the scene event comes first). What is left of
// the others' time above it is theirs; below it, only the fake OBS and the loopback.
void BM_BareBlockingClient(benchmark::State& state) {
  namespace beast = boost::beast;
  fakes::FakeObs obs;
  obs.set_scenes({"A", "B"}, "A");
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), obs.port()});
  ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
    r.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
  }));
  ws.handshake("127.0.0.1", "/");
  beast::flat_buffer in;
  auto read_text = [&] {
    in.clear();
    ws.read(in);
    return beast::buffers_to_string(in.data());
  };
  (void)read_text();  // Hello
  ws.write(boost::asio::buffer(std::string(R"({"d":{"eventSubscriptions":77,"rpcVersion":1},"op":1})")));
  (void)read_text();  // Identified
  bool flip = false;
  std::uint64_t id = 0;
  long switches = context_switches();
  double cpu = cpu_us();
  for (auto _ : state) {
    flip = !flip;
    std::string frame = std::string(R"({"d":{"requestData":{"sceneName":")") + (flip ? "B" : "A") +
                        R"("},"requestId":")" + std::to_string(id++) + R"(","requestType":"SetCurrentProgramScene"},"op":6})";
    ws.write(boost::asio::buffer(frame));
    while (read_text().find(R"("op":7)") == std::string::npos) {
    }
  }
  state.counters["switches_per_call"] =
      static_cast<double>(context_switches() - switches) / static_cast<double>(state.iterations());
  state.counters["process_cpu_us_per_call"] = (cpu_us() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareBlockingClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
