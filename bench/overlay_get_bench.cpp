// GETs of an 8 KB page asset measured by wrk against the overlay server and, in the same
// run, against nginx serving the same bytes: one request per connection, and with the
// client asking for keep-alive (the overlay server answers every request with
// "Connection: close", so there each request still opens its own connection).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "overlay_common.hpp"
#include "peer.hpp"

namespace {
using tessoray::bench::command_output;

double wrk_rps(std::uint16_t port, const std::string& host, bool close) {
  auto out = command_output(std::string("wrk -t2 -c32 -d5s ") + (close ? "-H 'Connection: close' " : "") + "-H 'Host: " + host +
                 "' http://127.0.0.1:" + std::to_string(port) + "/_next/static/bench.js 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return std::stod(m[1]);
  std::fprintf(stderr, "%s\n", out.c_str());
  return 0;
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
  std::uint16_t nport = core.port + 1;
  std::ofstream(root / "nginx.conf")
      << "daemon off; worker_processes 2; pid " << (root / "nginx.pid").string() << "; error_log "
      << (root / "logs/error.log").string() << ";\nevents { worker_connections 1024; }\n"
      << "http { access_log off; keepalive_timeout 65; keepalive_requests 1000000; client_body_temp_path " << (root / "tmp").string()
      << "; server { listen 127.0.0.1:" << nport << "; root " << (root / "html").string() << "; } }\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), (char*)nullptr);
    ::execl("/usr/sbin/nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), (char*)nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double ours = 0, theirs = 0, ours_ka = 0, theirs_ka = 0;
  for (auto _ : state) {
    // Every request is checked first: a server answering errors fast would win falsely.
    auto probe = command_output("curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Host: 127.0.0.1:" +
                     std::to_string(core.port) + "' http://127.0.0.1:" + std::to_string(core.port) +
                     "/_next/static/bench.js");
    if (probe != "200 8192") {
      state.SkipWithError(("the overlay server answered " + probe).c_str());
      break;
    }
    ours = wrk_rps(core.port, "127.0.0.1:" + std::to_string(core.port), true);
    theirs = wrk_rps(nport, "127.0.0.1", true);
    ours_ka = wrk_rps(core.port, "127.0.0.1:" + std::to_string(core.port), false);
    theirs_ka = wrk_rps(nport, "127.0.0.1", false);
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
