// The updater's speed: a 200 MiB package downloaded from a loopback host with progress, against
// curl's command line on the same file in the same run, and the memory it takes; verifying
// that package against `minisign -V`; and one sample of the app's statistics against `ps`
// reading the same processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench_core.hpp"
#include "cloud_fake.hpp"
#include "peer.hpp"
#include "core/state.hpp"
#include "sys/stats.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"
#include "util/text.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace tessoray;

constexpr std::uint64_t kPackage = 200ull << 20;

double seconds_since(steady_clock::time_point t0) { return duration<double>(steady_clock::now() - t0).count(); }

std::string sh(const std::string& cmd) { return bench::command_output(cmd + " 2>&1"); }

// Runs a command to its end; its wall time in seconds.
double timed(const std::string& cmd) {
  auto t0 = steady_clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  double s = seconds_since(t0);
  if (rc != 0) throw std::runtime_error("failed: " + cmd);
  return s;
}

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

// A signed 200 MiB package (a version folder with a program and a large file) and the
// minisign key it was signed with, in a folder of its own.
struct Package {
  fs::path dir = fs::temp_directory_path() / ("tessoray-update-bench-" + std::to_string(std::random_device{}()));
  fs::path tar = dir / "serve" / "tessoray-0.1.7.tar";
  std::string pubkey_line, signature;
  Package() {
    fs::create_directories(dir / "pkg" / "resources");
    fs::create_directories(dir / "serve");
    std::ofstream(dir / "pkg" / "tessoray") << "#!/bin/sh\necho 0.1.7\n";
    ::chmod((dir / "pkg" / "tessoray").c_str(), 0755);
    {
      std::ofstream big(dir / "pkg" / "resources" / "data.bin", std::ios::binary);
      std::mt19937_64 rng(7);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::uint64_t done = 0; done < kPackage - (1 << 20); done += block.size() * 8) {
        for (auto& w : block) w = rng();
        big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    sh("tar -C '" + (dir / "pkg").string() + "' -cf '" + tar.string() + "' .");
    sh("minisign -G -W -f -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() + "'");
    sh("minisign -S -s '" + (dir / "k.key").string() + "' -m '" + tar.string() + "' -x '" + (dir / "p.minisig").string() + "'");
    std::ifstream pub(dir / "k.pub");
    std::string l;
    while (std::getline(pub, l))
      if (!l.empty() && !l.starts_with("untrusted comment:")) pubkey_line = l;
    std::ifstream sig(dir / "p.minisig", std::ios::binary);
    std::stringstream ss;
    ss << sig.rdbuf();
    signature = util::base64_encode(ss.str());
  }
  ~Package() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::uint64_t size() const { return fs::file_size(tar); }
};

Package& package() {
  static Package p;
  return p;
}

// A plain file server on loopback in a process of its own, so its memory is not the
// program's: the same host for curl and for the updater.
struct FileHost {
  pid_t pid = 0;
  int port = 0;
  explicit FileHost(const fs::path& dir) {
    // A free port, then a server that serves the folder's files.
    port = 20000 + static_cast<int>(std::random_device{}() % 20000);
    std::string p = std::to_string(port);
    std::string d = dir.string();
    const char* argv[] = {"/usr/bin/python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory", d.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it answers.
    for (int i = 0; i < 200; ++i) {
      if (std::system(("curl -sf -o /dev/null http://127.0.0.1:" + p + "/ 2>/dev/null").c_str()) == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the file host did not start");
  }
  ~FileHost() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
};

void BM_PackageDownload(benchmark::State& state) {
  auto& pkg = package();
  FileHost host(pkg.tar.parent_path());
  const std::string url = host.url(pkg.tar.filename());
  fakes::CloudFake cloud;
  fakes::CloudFake::Release r;
  r.version = "0.1.7";
  r.url = url;
  r.signature = pkg.signature;
  cloud.set_feed({.kind = fakes::CloudFake::Feed::Kind::Offer, .release = r});
  setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
  setenv("TESSORAY_UPDATE_PUBKEY", pkg.pubkey_line.c_str(), 1);
  for (auto _ : state) {
    // curl's command line: the whole file into a file, as fast as it goes.
    double best_curl = 1e9, best_ours = 1e9;
    double peak_above_idle = 0;
    for (int round = 0; round < 3; ++round) {
      auto out = pkg.dir / "curl.out";
      best_curl = std::min(best_curl, timed("curl -s -o '" + out.string() + "' " + url));
      fs::remove(out);

      std::atomic<bool> installing{false};
      steady_clock::time_point done_at;
      std::mutex mu;
      // Updates by hand only: the start-up's check must not install by itself.
      bench::BenchCore core("tessoray-update-bench-core-", [](const fs::path& d) {
        std::ofstream(d / "settings.json") << R"({"autoUpdate":false,"channel":"stable","gpu":true,"captureHidden":false})";
      });
      core.shell().set_event_sink([&](const shell::EmitTarget&, std::string_view e, const boost::json::value& p) {
        if (e == "update://state" && p.at("phase") == "installing") {
          std::lock_guard l(mu);
          done_at = steady_clock::now();
          installing = true;
        }
      });
      // The start-up's own check first (it finds the offer too), then this one.
      for (int i = 0; i < 1000; ++i) {
        auto ph = updater::current_state(core.app()).phase;
        if (ph != updater::UpdateState::Phase::Idle && ph != updater::UpdateState::Phase::Checking) break;
        std::this_thread::sleep_for(10ms);
      }
      auto check = core.call("update_check", boost::json::object{});
      if (check.data.find("available") == std::string::npos) {
        state.SkipWithError(("the check found no update: " + check.data).c_str());
        return;
      }
      // The peak from here on, against what the program holds now.
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const double idle_mib = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
      auto t0 = steady_clock::now();
      auto reply = core.call("update_install", boost::json::object{});  // ends at the install step: not installed
      if (!installing) {
        state.SkipWithError(("the download did not finish: " + reply.data).c_str());
        return;
      }
      std::lock_guard l(mu);
      best_ours = std::min(best_ours, duration<double>(done_at - t0).count());
      peak_above_idle = std::max(peak_above_idle, static_cast<double>(status_kib("VmHWM:")) / 1024.0 - idle_mib);
    }
    const double mb = static_cast<double>(pkg.size()) / 1e6;
    state.counters["download_mbps"] = mb / best_ours;
    state.counters["curl_mbps"] = mb / best_curl;
    state.counters["peak_above_idle_mib"] = peak_above_idle;
    state.counters["package_mib"] = static_cast<double>(pkg.size()) / (1 << 20);
  }
}
BENCHMARK(BM_PackageDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PackageVerify(benchmark::State& state) {
  auto& pkg = package();
  for (auto _ : state) {
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
      theirs = std::min(theirs, timed("minisign -Vq -p '" + (pkg.dir / "k.pub").string() + "' -m '" + pkg.tar.string() +
                                      "' -x '" + (pkg.dir / "p.minisig").string() + "'"));
      // As the updater does it: the downloaded file mapped, then checked.
      auto t0 = steady_clock::now();
      int fd = ::open(pkg.tar.c_str(), O_RDONLY | O_CLOEXEC);
      std::size_t size = pkg.size();
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      auto ok = updater::minisign::verify_text(pkg.pubkey_line, pkg.signature,
                                               {static_cast<const unsigned char*>(map), size});
      ::munmap(map, size);
      ::close(fd);
      ours = std::min(ours, seconds_since(t0));
      if (!ok) {
        state.SkipWithError(ok.error().c_str());
        return;
      }
    }
    state.counters["verify_s"] = ours;
    state.counters["minisign_s"] = theirs;
  }
}
BENCHMARK(BM_PackageVerify)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AppStatsSample(benchmark::State& state) {
  stats::StatsSampler sampler(sys::Facts("/"), steady_clock::now());
  util::SystemClock clock;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  sampler.sample(clock, pid, {}, 0, 0);  // the first opens what later ones reuse
  for (auto _ : state) {
    auto s = sampler.sample(clock, pid, {}, 0, 0);
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AppStatsSample)->Unit(benchmark::kMicrosecond);

// `ps` listing the same process table with the same figures.
void BM_PsReference(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    timed("ps -eo pid,ppid,rss,pcpu,comm");
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(BM_PsReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
