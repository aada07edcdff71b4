// The time from an overlay_fx command to its frame at each of 48 connected overlay pages (the
// last page, and the first, which tells the fan-out from the way to the hub).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "overlay_common.hpp"

namespace {
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Holds one blocking WebSocket connection and one reader thread per page, and gathers their
// arrival times for the benchmark. Each round the benchmark zeroes the arrival count, sends one
// command to all the tokens and sleeps until the count reaches kPages. The mutex guards the count
// and the times, which readers write and the benchmark reads.
struct Pages {
  static constexpr int kPages = 48;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<Clock::time_point> at;  // arrival time of each page's latest fx
  std::vector<std::thread> readers;
  // Declared before the sockets, so destroyed after them: each socket refers to its own context.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::vector<std::string> tokens;

  explicit Pages(tessoray::bench::OverlayCore& core) : at(kPages) {
    for (int i = 0; i < kPages; ++i) {
      auto t = "benchPageToken00000000" + std::to_string(100 + i);
      tokens.push_back(t);
      core.call("overlay_publish", json::object{{"token", t}, {"payload", json::object{{"i", i}}}});
      ios.push_back(std::make_unique<boost::asio::io_context>());
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(*ios.back());
      ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), core.port));
      ws->next_layer().set_option(tcp::no_delay(true));
      ws->handshake("127.0.0.1:" + std::to_string(core.port), "/ws?t=" + t);
      boost::beast::flat_buffer b;
      // Taken here so that the readers never count it as an effect's arrival.
      ws->read(b);  // the first state frame
      sockets.push_back(std::move(ws));
    }
    // Readers start only when every socket is stored, since a later push_back could move the
    // vector's storage while a thread indexes it.
    for (int i = 0; i < kPages; ++i)
      readers.emplace_back([this, i] {
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        for (;;) {
          b.clear();
          sockets[i]->read(b, ec);
          if (ec) return;
          auto now = Clock::now();
          std::lock_guard l(mu);
          at[i] = now;
          // Only the last arrival of a round wakes the benchmark; the earlier 47 leave it asleep.
          if (++arrived == kPages) cv.notify_all();
        }
      });
  }
  // The shutdown makes each blocked read return an error, which ends its reader. Without it the
  // joins would wait forever.
  ~Pages() {
    for (auto& s : sockets) {
      boost::system::error_code ec;
      s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : readers) t.join();
  }
};

void BM_OverlayFxTo48Pages(benchmark::State& state) {
  tessoray::bench::OverlayCore core;
  Pages pages(core);
  json::array tokens;
  for (auto& t : pages.tokens) tokens.push_back(json::value(t));
  std::vector<double> worst_us, first_us;
  for (auto _ : state) {
    {
      // The reset comes before the send, or a fast page's arrival could be wiped and the wait
      // would never end.
      std::lock_guard l(pages.mu);
      pages.arrived = 0;
    }
    auto t0 = Clock::now();
    core.call("overlay_fx", json::object{{"tokens", tokens}, {"payload", json::object{{"kind", "alert"}}}});
    std::unique_lock l(pages.mu);
    pages.cv.wait(l, [&] { return pages.arrived == Pages::kPages; });
    // With all 48 in, every slot holds this round's time. The lock is still held, so no reader can
    // change one during the scan.
    auto last = *std::max_element(pages.at.begin(), pages.at.end());
    first_us.push_back(std::chrono::duration<double, std::micro>(*std::min_element(pages.at.begin(), pages.at.end()) - t0).count());
    double us = std::chrono::duration<double, std::micro>(last - t0).count();
    worst_us.push_back(us);
    // Manual time is given in seconds, so 850 microseconds becomes 0.00085.
    state.SetIterationTime(us / 1e6);
  }
  std::sort(worst_us.begin(), worst_us.end());
  // Needs the sorted times. With 2000 rounds, 0.50 picks index 1000; the clamp keeps a p of 1 from
  // reading past the end.
  auto pct = [&](double p) { return worst_us[std::min(worst_us.size() - 1, std::size_t(p * worst_us.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = worst_us.back();
  // Sorted apart from the worst times, so the two sets of percentiles needn't come from the same
  // rounds.
  std::sort(first_us.begin(), first_us.end());
  state.counters["first_p50_us"] = first_us[first_us.size() / 2];
  state.counters["first_p99_us"] = first_us[std::min(first_us.size() - 1, std::size_t(0.99 * first_us.size()))];
}
BENCHMARK(BM_OverlayFxTo48Pages)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
