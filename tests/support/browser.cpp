/*
 * Runs two helper programs for tests and talks to them over pipes: a node script that drives the
 * browser, and parec, which streams raw sound. Browser works in step on the caller's thread,
 * writing one line of JSON and reading one line back, so its calls must not overlap. SoundRecorder
 * reads on a thread of its own, turns the samples into stretches with a level and a pitch, and
 * shares that list with the waiting test under a mutex. Both destructors see their child ended and
 * reaped before they close its output.
 */
#include "browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace tessoray::test {
namespace json = boost::json;
namespace {

// Starts a program with its standard input and output on pipes (its errors go to the test's);
// the child's id, or -1.
int spawn(const std::vector<std::string>& args, int* to_child, int* from_child) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started later. The browser script stops at the
  // end of its input, which comes only when no process holds the write end any more. The copies
  // dup2 makes as 0 and 1 don't carry the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Only a failed fork ends here. A program that can't be run still gives an id; its child exits
  // with 127 and the reader sees the end of the output.
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // A caller that sends nothing passes null; the child then finds its input already at the end.
  if (to_child) *to_child = in[1];
  else ::close(in[1]);
  *from_child = out[0];
  return pid;
}

// WNOHANG gives 0 while the child still runs, and only then is it told to stop and waited for. One
// that has already ended is reaped by the first call. The id becomes -1, so a second call does
// nothing.
void end_child(int& pid) {
  if (pid <= 0) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

}  // namespace

Browser::Browser() {
  pid_ = spawn({"node", TESSORAY_SOURCE_DIR "/tests/support/browser.mjs", TESSORAY_SOURCE_DIR "/web"}, &in_, &out_);
  if (pid_ < 0) {
    why_ = "node could not be started";
    return;
  }
  auto first = read_line(60'000);
  // No line within the minute, or an early end, is parsed as an empty object and so reaches the
  // "did not start" branch.
  auto v = json::parse(first.empty() ? "{}" : first);
  if (auto* o = v.if_object(); o && o->contains("ready") && o->at("ready").is_bool()) {
    ready_ = o->at("ready").as_bool();
    if (!ready_ && o->contains("error")) why_ = json::serialize(o->at("error"));
  } else {
    why_ = "the browser did not start: " + first;
  }
}

Browser::~Browser() {
  // Has to come before the loop below: without the end of input the script would stay open and the
  // loop would run out its time.
  if (in_ >= 0) ::close(in_);  // the script closes the browser at the end of its input
  if (pid_ > 0) {
    // Give it the time to close the browser and remove its profile, then make sure.
    std::string rest;
    char b[256];
    pollfd p{out_, POLLIN, 0};
    // Throws away what still arrives until the output ends. The 10 s apply to each wait for more,
    // not to the whole loop.
    while (::poll(&p, 1, 10'000) > 0 && ::read(out_, b, sizeof b) > 0) {
    }
    end_child(pid_);
  }
  if (out_ >= 0) ::close(out_);
}

// Gives the next line without its newline, or an empty string on timeout, end of output or a read
// error. Bytes after the newline stay in `buf_` for the next call: of "a\nb" it returns "a" and
// keeps "b". A line already buffered is returned without looking at the time.
std::string Browser::read_line(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      auto line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char b[4096];
    auto n = ::read(out_, b, sizeof b);
    if (n <= 0) return {};
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

// Each way out returns an object, failures included, which is why the callers can use as_object()
// unchecked.
json::value Browser::request(json::object req, int timeout_ms) {
  if (!ready_) return json::object{{"ok", false}, {"error", "the browser is not running"}};
  // JSON escapes line breaks inside strings, so a script of several lines still travels as one
  // line.
  auto line = json::serialize(req) + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return json::object{{"ok", false}, {"error", "the browser went away"}};
  auto answer = read_line(timeout_ms);
  if (answer.empty()) return json::object{{"ok", false}, {"error", "no answer"}};
  boost::system::error_code ec;
  auto v = json::parse(answer, ec);
  if (ec || !v.is_object()) return json::object{{"ok", false}, {"error", "unreadable answer: " + answer}};
  return v;
}

json::value Browser::open(const std::string& page, const std::string& url, int width, int height) {
  return request({{"op", "open"}, {"page", page}, {"url", url}, {"width", width}, {"height", height}}, 30'000);
}

// The bare value on success; when there is none, the whole answer, so the error shows up in the
// test's comparison.
json::value Browser::eval(const std::string& page, const std::string& script) {
  auto r = request({{"op", "eval"}, {"page", page}, {"script", script}}, 30'000);
  if (auto* v = r.as_object().if_contains("value")) return *v;
  return r;
}

bool Browser::wait_true(const std::string& page, const std::string& condition, int timeout_ms) {
  // The pipe waits 10 s longer than the page, 25 s for the default 15 s, so the script can report
  // its own timeout first.
  auto r = request({{"op", "wait"}, {"page", page}, {"condition", condition}, {"timeout_ms", timeout_ms}}, timeout_ms + 10'000);
  if (r.as_object().contains("ok") && r.as_object().at("ok") == true) return true;
  std::fprintf(stderr, "[browser] %s: waited in vain for %s: %s\n", page.c_str(), condition.c_str(),
               json::serialize(r).c_str());
  return false;
}

bool Browser::shot(const std::string& page, const std::string& path) {
  auto r = request({{"op", "shot"}, {"page", page}, {"path", path}}, 30'000);
  return r.as_object().contains("ok") && r.as_object().at("ok") == true;
}

json::value Browser::problems() {
  auto r = request({{"op", "problems"}}, 30'000);
  if (auto* v = r.as_object().if_contains("value")) return *v;
  return r;
}

SoundRecorder::SoundRecorder() {
  pid_ = spawn({"parec", "--latency-msec=20", "-d", "tessoray_test.monitor", "--raw", "--format=s16le", "--channels=1",
                "--rate=16000"},
               nullptr, &out_);
  if (pid_ > 0) reader_ = std::thread([this] { read_loop(); });
}

SoundRecorder::~SoundRecorder() {
  // The order matters: ending parec closes the pipe's last write end, read_loop then gets the end
  // of the stream and the join returns. The descriptor is closed last, when no thread reads from
  // it.
  end_child(pid_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void SoundRecorder::read_loop() {
  constexpr std::size_t kBlock = 800;  // 50 ms at 16 kHz
  std::vector<std::int16_t> block;
  std::string carry;
  char b[4096];
  for (;;) {
    auto n = ::read(out_, b, sizeof b);
    if (n <= 0) break;
    carry.append(b, static_cast<std::size_t>(n));
    // A read may stop in the middle of a sample. Of 4095 bytes 4094 are used, and the odd one
    // waits in `carry` for its other half.
    std::size_t whole = carry.size() / 2 * 2;
    for (std::size_t i = 0; i < whole; i += 2) {
      // Low byte first. The unsigned casts stop a byte from 0x80 up from spreading its sign: FF FF
      // becomes 65535 and then -1.
      block.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                                (static_cast<unsigned char>(carry[i + 1]) << 8)));
      if (block.size() < kBlock) continue;
      double sum = 0;
      int crossings = 0;
      for (std::size_t k = 0; k < block.size(); ++k) {
        sum += static_cast<double>(block[k]) * block[k];
        if (k > 0 && (block[k - 1] < 0) != (block[k] < 0)) ++crossings;
      }
      // A tone crosses zero twice a cycle: 44 crossings in 0.05 s give 44 / 2 / 0.05 = 440 Hz. One
      // crossing more or less shifts the result by 10 Hz.
      Heard h{std::sqrt(sum / kBlock) / 32768.0, crossings / 2.0 / 0.05};
      block.clear();
      std::lock_guard l(mu_);
      heard_.push_back(h);
      cv_.notify_all();
    }
    carry.erase(0, whole);
  }
  std::lock_guard l(mu_);
  // Wakes a waiting test at once when the stream ends, instead of leaving it to its timeout.
  ended_ = true;
  cv_.notify_all();
}

void SoundRecorder::reset() {
  std::lock_guard l(mu_);
  // Drops finished stretches only; the one being filled belongs to read_loop.
  heard_.clear();
}

bool SoundRecorder::wait_for_tone(double hz, double level, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  auto found = [&] {
    for (auto& h : heard_)
      if (h.rms > level && std::abs(h.hz - hz) < hz * 0.1) return true;
    return false;
  };
  cv_.wait_for(l, timeout, [&] { return found() || ended_; });
  // Checked again because the wait also ends on `ended_` or the timeout. Stretches heard before
  // the call count too, back to the last reset.
  return found();
}

std::string SoundRecorder::summary() const {
  std::lock_guard l(mu_);
  std::string out;
  for (auto& h : heard_)
    if (h.rms > 0.01) out += std::to_string(static_cast<int>(h.hz)) + " Hz at " + std::to_string(h.rms) + "; ";
  return out.empty() ? "silence" : out;
}

}  // namespace tessoray::test
