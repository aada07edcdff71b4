// A phone's press on the remote's own server to "remote://press" in the main window, in the whole
// core on loopback, while 8 paired phones poll the state every 2.5 s as the phone's page does.
// The presses go round the 8 phones, one at a time and within the remote's 20 in 5 s, each
// timed from its connect to the event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_core.hpp"

namespace tessoray::bench {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kPhones = 8;
// Press n goes to phone n % 8 and button n % 12, so each phone sends 15 presses and each button is
// pressed 10 times.
constexpr int kPresses = 120;

// One request on its own connection, as the phone's page makes them; the answer's status.
int http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
         const std::string& key, std::string* answer = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!key.empty()) req += "Authorization: Bearer " + key + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close the connection is what ends the read loop below, which looks at no
  // Content-Length and reads until the other side closes.
  req += "Connection: close\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer) *answer = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200, atoi
  // stopping at the space. An answer too short to hold a status gives -1, as a failed connect
  // does.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : -1;
}

// The whole measurement runs before the benchmark loop: pair the phones, start their polling, send
// the presses one by one, then stop everything. The loop at the end only reports the median.
void BM_RemotePressToMainWindow(benchmark::State& state) {
  BenchCore core("tessoray-remote-bench-", [](const std::filesystem::path& d) {
    std::ofstream(d / "phone-remote.json") << R"({"port": 0, "phones": []})";
  });
  (void)core.shell().create_window({.label = "main"});
  std::mutex mu;
  std::condition_variable cv;
  std::size_t heard = 0;
  std::chrono::steady_clock::time_point heard_at;
  // The time is taken here, under the lock, so the delay in waking the waiting press loop is not
  // counted. Other events are ignored.
  core.shell().set_event_sink([&](const shell::EmitTarget&, std::string_view name, const json::value&) {
    if (name != "remote://press") return;
    std::lock_guard l(mu);
    ++heard;
    heard_at = std::chrono::steady_clock::now();
    cv.notify_all();
  });
  auto started = core.call("remote_start", json::object{});
  auto status = json::parse(started.data);
  auto port = static_cast<std::uint16_t>(status.at("port").to_number<int>());
  json::array buttons;
  // The ids run from b0 to b11, the same range the presses pick from with n % 12.
  for (int i = 0; i < 12; ++i) buttons.push_back(json::object{{"id", "b" + std::to_string(i)}, {"label", "Button " + std::to_string(i)}, {"group", "Bench"}});
  (void)core.call("remote_set_buttons", json::object{{"buttons", buttons}, {"status", "Live"}});

  std::vector<std::string> keys;
  for (int i = 0; i < kPhones; ++i) {
    // The pairing code is asked for afresh for each phone. The key each pairing returns is that
    // phone's bearer token for its polls and presses.
    auto info = json::parse(core.call("remote_info", json::object{}).data);
    std::string body = json::serialize(json::object{{"code", info.at("code")}, {"name", "Phone " + std::to_string(i)}});
    std::string answer;
    if (http(port, "POST", "/api/pair", body, "", &answer) != 200) {
      state.SkipWithError(("pairing failed: " + answer).c_str());
      return;
    }
    keys.push_back(std::string(json::parse(answer).at("key").as_string()));
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> pollers;
  std::atomic<int> polls{0};
  // Phone i makes its first poll 2500 * i / 8 ms after its thread starts: 0, 312 and 625 ms for
  // the first three.
  for (int i = 0; i < kPhones; ++i)
    pollers.emplace_back([&, i] {
      // Spread over the interval, as phones that paired at different times are.
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500 * i / kPhones);
      while (!done) {
        std::this_thread::sleep_until(next);
        // The step is added to the planned time and not to the present one, so a slow answer does
        // not shift the later polls.
        next += 2500ms;
        // The flag may have been set during the sleep; this second look avoids one more request
        // after the presses are over.
        if (done) break;
        if (http(port, "GET", "/api/state", "", keys[i]) == 200) ++polls;
      }
    });

  std::vector<double> times;
  int refused = 0;
  for (int n = 0; n < kPresses; ++n) {
    std::size_t before;
    {
      std::lock_guard l(mu);
      // The count is read before the press is sent, because the event can arrive before the HTTP
      // answer does. The wait below then finds heard > before already true and returns at once.
      before = heard;
    }
    std::string body = json::serialize(json::object{{"id", "b" + std::to_string(n % 12)}});
    auto t0 = std::chrono::steady_clock::now();
    int code = http(port, "POST", "/api/press", body, keys[n % kPhones]);
    if (code < 200 || code > 299) {
      ++refused;
      continue;
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 5s, [&] { return heard > before; })) {
      ++refused;
      continue;
    }
    times.push_back(std::chrono::duration<double, std::micro>(heard_at - t0).count());
    // The lock is given up before the pause so that the event sink is not blocked during it.
    // Twenty pauses of 260 ms make 5.2 s, just over the limit's 5 s window.
    l.unlock();
    // The remote takes at most 20 presses in 5 s, from all phones together.
    std::this_thread::sleep_for(260ms);
  }
  // The pollers are joined before the remote stops, so none of them asks a stopped server. A
  // sleeping poller wakes only at its next planned time, so this can take up to about 2.5 s.
  done = true;
  for (auto& t : pollers) t.join();
  core.call("remote_stop", json::object{});
  core.stop();
  // This must come before the percentiles, since times.size() - 1 would wrap around on an empty
  // list.
  if (times.empty()) {
    state.SkipWithError("no press reached the main window");
    return;
  }
  std::sort(times.begin(), times.end());
  // Picks the nearest rank in the sorted times. With 120 times, 0.5 gives index 60 and 0.99 gives
  // 118.31, cut to 118.
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * (times.size() - 1) + 0.5))]; };
  // Manual time is in seconds, hence the division of the microseconds by a million.
  for (auto _ : state) state.SetIterationTime(at(0.5) / 1e6);
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["presses"] = static_cast<double>(times.size());
  state.counters["refused"] = refused;
  state.counters["polls"] = polls.load();
}
BENCHMARK(BM_RemotePressToMainWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
