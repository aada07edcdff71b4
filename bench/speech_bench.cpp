// Live captions on a 30-second recording: flite's voice ("slt") speaks eight sentences, sox makes
// them 16 kHz mono with a second of silence after each, and the recording goes into a pipe source
// of the bench's own sound server at the pace of speech, as a microphone would give it. A caption
// session on this PC's recogniser hears it; the bench takes the process's CPU time over the run
// and, for each sentence, how long after its end its final caption came. Meanwhile Debian's
// pocketsphinx_continuous decodes the same WAV file, and its CPU time is the peer's figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "devices/speech/pocketsphinx.hpp"
#include "devices/speech/session.hpp"
#include "util/clock.hpp"

namespace tessoray::bench {
namespace {
namespace fs = std::filesystem;
using namespace devices::speech;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
const char* const kSentences[] = {
    "Welcome back to the stream everyone.",
    "Today we are going to play a new game.",
    "Thank you so much for the follow.",
    "Let me know in the chat what you think.",
    "We will start the next round in a minute.",
    "Remember to stay hydrated and take breaks.",
    "That was a really close match.",
    "Thanks for watching and see you tomorrow.",
};

int run(const std::vector<std::string>& argv, std::string* out = nullptr, rusage* usage = nullptr) {
  int pipefd[2];
  if (out && ::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
    }
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (!out) ::dup2(null, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (usage) *usage = ru;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Finals {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, std::string>> at;
};

void BM_CaptionsOnThirtySeconds(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("tessoray-speech-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The recording: each sentence, then a second of silence; where each sentence ends.
  std::string samples;
  std::vector<double> ends;
  for (std::size_t i = 0; i < std::size(kSentences); ++i) {
    auto wav = dir / ("s" + std::to_string(i) + ".wav");
    auto raw = dir / ("s" + std::to_string(i) + ".raw");
    if (run({"flite", "-voice", "slt", "-t", kSentences[i], "-o", wav.string()}) != 0 ||
        run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string()}) != 0) {
      state.SkipWithError("flite or sox failed");
      return;
    }
    if (samples.empty()) samples.append(kRate / 2 * 2, '\0');
    samples += read_all(raw);
    ends.push_back(static_cast<double>(samples.size()) / (2.0 * kRate));
    samples.append(kRate * 2, '\0');
  }
  const double audio_s = static_cast<double>(samples.size()) / (2.0 * kRate);
  auto all_raw = dir / "all.raw", all_wav = dir / "all.wav";
  std::ofstream(all_raw, std::ios::binary) << samples;
  run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", all_raw.string(), all_wav.string()});

  std::string module;
  auto fifo = dir / "mic.fifo";
  if (run({"pactl", "load-module", "module-pipe-source", "source_name=benchmic", "file=" + fifo.string(), "format=s16le",
           "rate=16000", "channels=1"},
          &module) != 0 ||
      run({"pactl", "set-default-source", "benchmic"}) != 0) {
    state.SkipWithError("no sound server (run under isolate.sh --sound)");
    return;
  }
  module = module.substr(0, module.find('\n'));

  for (auto _ : state) {
    Finals finals;
    auto clock = std::make_shared<util::SystemClock>();
    auto sink = [&finals](SpeechEvent e) {
      auto* c = std::get_if<Captions>(&e);
      if (!c || !c->final) return;
      {
        std::lock_guard l(finals.mu);
        finals.at.emplace_back(Clock::now(), c->text);
      }
      finals.cv.notify_all();
    };
    // The model's loading counts too, as it does for the peer.
    const double cpu_before = cpu_seconds();
    auto session = start_session(clock, [] { return make_pocketsphinx({default_model_dir(), {}}); }, sink, std::nullopt);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    // The peer decodes the same recording as fast as it goes while the session hears it, so
    // both run under the same load; its CPU time is its own process's.
    double peer_cpu = 0;
    std::thread peer([&] {
      auto m = default_model_dir() / "en-us";
      rusage ru{};
      std::string text;
      run({"pocketsphinx_continuous", "-hmm", (m / "en-us").string(), "-lm", (m / "en-us.lm.bin").string(), "-dict",
           (m / "cmudict-en-us.dict").string(), "-infile", all_wav.string()},
          &text, &ru);
      peer_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    });
    // Written at the pace of speech, 100 ms at a time.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    const auto start = Clock::now();
    const std::size_t chunk = kRate / 10 * 2;
    for (std::size_t off = 0; off < samples.size(); off += chunk) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (off / chunk)));
      auto n = std::min(chunk, samples.size() - off);
      if (::write(fd, samples.data() + off, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(fd);
    {
      std::unique_lock l(finals.mu);
      finals.cv.wait_for(l, std::chrono::seconds(5), [&] { return finals.at.size() >= std::size(kSentences); });
    }
    const double cpu = cpu_seconds() - cpu_before;
    peer.join();
    state.counters["peer_cpu_s"] = peer_cpu;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    session->release();
    state.SetIterationTime(wall);

    // Each sentence's final caption is the first one after its end.
    std::lock_guard l(finals.mu);
    double worst = 0, sum = 0;
    std::size_t matched = 0, next = 0;
    for (double end : ends) {
      while (next < finals.at.size() && std::chrono::duration<double>(finals.at[next].first - start).count() < end) ++next;
      if (next == finals.at.size()) break;
      double late = std::chrono::duration<double>(finals.at[next].first - start).count() - end;
      worst = std::max(worst, late);
      sum += late;
      ++matched;
      ++next;
    }
    state.counters["audio_s"] = audio_s;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_per_audio_s"] = cpu / audio_s;
    state.counters["finals"] = static_cast<double>(finals.at.size());
    state.counters["sentences_matched"] = static_cast<double>(matched);
    state.counters["final_late_max_ms"] = worst * 1000;
    state.counters["final_late_mean_ms"] = matched ? sum / static_cast<double>(matched) * 1000 : 0;
  }

  run({"pactl", "unload-module", module});
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CaptionsOnThirtySeconds)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
