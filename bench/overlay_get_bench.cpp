// GETs of an 8 KB page asset measured by wrk against the overlay server and, in the same
// run, against nginx serving the same bytes: one request per connection, and with the
// client asking for keep-alive (the overlay server answers every request with
// "Connection: close", so there each request still opens its own connection). The two
// servers take turns in short rounds, so a change in the machine's load falls on both.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "overlay_common.hpp"
#include "peer.hpp"

namespace {
using tessoray::bench::command_output;

constexpr int kRounds = 4;  // turns each server takes per kind of request, 2 s each

double wrk_rps(std::uint16_t port, const std::string& host, bool close) {
  auto out = command_output(std::string("wrk -t2 -c32 -d2s ") + (close ? "-H 'Connection: close' " : "") + "-H 'Host: " + host +
                 "' http://127.0.0.1:" + std::to_string(port) + "/_next/static/bench.js 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return std::stod(m[1]);
  std::fprintf(stderr, "%s\n", out.c_str());
  return 0;
}

// A port nothing listens on now. Not the overlay server's port plus one: that one lies in the
// range the system hands out to outgoing connections, and wrk's own may hold it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string probe(std::uint16_t port, const std::string& host) {
  return command_output("curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Host: " + host +
                        "' http://127.0.0.1:" + std::to_string(port) + "/_next/static/bench.js");
}

void BM_OverlayGetVersusNginx(benchmark::State& state) {
  if (command_output("command -v wrk").empty() || command_output("command -v nginx || ls /usr/sbin/nginx 2>/dev/null").empty()) {
    state.SkipWithError("wrk and nginx are needed (make bench installs them)");
    return;
  }
  std::string asset(8192, 'a');
  tessoray::bench::OverlayCore core(asset);
  // nginx on a free port, serving the same bytes from a private prefix.
  auto root = core.dir / "nginx";
  std::filesystem::create_directories(root / "html/_next/static");
  std::filesystem::create_directories(root / "logs");
  std::ofstream(root / "html/_next/static/bench.js") << asset;
  std::uint16_t nport = 0;
  pid_t pid = -1;
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    nport = free_port();
    std::ofstream(root / "nginx.conf")
        << "daemon off; worker_processes 2; pid " << (root / "nginx.pid").string() << "; error_log "
        << (root / "logs/error.log").string() << ";\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_timeout 65; keepalive_requests 1000000; client_body_temp_path "
        << (root / "tmp").string() << "; server { listen 127.0.0.1:" << nport << "; root " << (root / "html").string()
        << "; } }\n";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), (char*)nullptr);
      ::execl("/usr/sbin/nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // Ready when it answers; gone when its port was taken meanwhile (then another port).
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      ready = probe(nport, "127.0.0.1") == "200 8192";
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  if (pid < 0) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double ours = 0, theirs = 0, ours_ka = 0, theirs_ka = 0;
  for (auto _ : state) {
    // Every request is checked first: a server answering errors fast would win falsely.
    auto ours_host = "127.0.0.1:" + std::to_string(core.port);
    auto answer = probe(core.port, ours_host);
    if (answer != "200 8192") {
      state.SkipWithError(("the overlay server answered " + answer).c_str());
      break;
    }
    for (int r = 0; r < kRounds; ++r) {
      ours += wrk_rps(core.port, ours_host, true) / kRounds;
      theirs += wrk_rps(nport, "127.0.0.1", true) / kRounds;
    }
    for (int r = 0; r < kRounds; ++r) {
      ours_ka += wrk_rps(core.port, ours_host, false) / kRounds;
      theirs_ka += wrk_rps(nport, "127.0.0.1", false) / kRounds;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  state.counters["server_rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["server_rps_keepalive"] = ours_ka;
  state.counters["nginx_rps_keepalive"] = theirs_ka;
  state.counters["ratio_keepalive"] = theirs_ka > 0 ? ours_ka / theirs_ka : 0;
}
BENCHMARK(BM_OverlayGetVersusNginx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
