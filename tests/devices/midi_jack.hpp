// A JACK server of the test's own (jackd2's dummy driver, no sound device) and a controller
// of virtual JACK MIDI ports, for the MIDI tests and the MIDI bench. The server's name is
// unique to the process, so tests running side by side never meet; the facility reaches it
// through TESSORAY_MIDI_API and JACK_DEFAULT_SERVER, set here before any client opens.
#pragma once
#include <rtmidi/RtMidi.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace tessoray::test {

inline pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class JackServer {
 public:
  // `frames` per period at 48 kHz: how often MIDI moves between clients. The server waits
  // for every client each cycle (--sync): a loaded machine makes a client late, and the
  // server would otherwise go on without what it wrote.
  explicit JackServer(int frames = 512) {
    static int count = 0;
    name_ = "tessoray-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("TESSORAY_MIDI_API", "jack", 1);
    // setpriv: a test that dies (a crash, a time-out) takes its server with it; a server left
    // behind keeps its place among the few JACK allows on the machine, and later servers
    // fail to start or lose their clients.
    pid_ = spawn_quiet({"setpriv", "--pdeathsig", "TERM", "--", "jackd", "--no-realtime", "--sync", "--name", name_, "-d", "dummy", "-r", "48000", "-p",
                        std::to_string(frames), "-C", "0", "-P", "0"});
    if (pid_ <= 0) return;
    pid_t waiter = spawn_quiet({"jack_wait", "--wait", "--server", name_, "--timeout", "20"});
    int status = 0;
    ready_ = waiter > 0 && ::waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~JackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One client of the controller: a virtual output (keys, pads, faders: what the app hears)
// or a virtual input (its lights: what the app sends), named "<client>:<port>" in JACK.
class VirtualPort {
 public:
  // An output of the controller.
  static std::unique_ptr<VirtualPort> output(const std::string& client, const std::string& port = "out") {
    auto v = std::unique_ptr<VirtualPort>(new VirtualPort);
    v->out_ = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, client);
    v->out_->openVirtualPort(port);
    return v;
  }
  // A listener beside the app on the port named `source` ("<client>:<port>"), recording what
  // it hears: what reached the app's inputs reached it in the same cycle.
  static std::unique_ptr<VirtualPort> tap(const std::string& client, const std::string& source) {
    auto v = std::unique_ptr<VirtualPort>(new VirtualPort);
    v->in_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client);
    v->in_->setCallback(&VirtualPort::received, v.get());
    for (unsigned i = 0; i < v->in_->getPortCount(); ++i)
      if (v->in_->getPortName(i) == source) v->in_->openPort(i, "in");
    return v;
  }
  // An input of the controller, recording what reaches it.
  static std::unique_ptr<VirtualPort> input(const std::string& client, const std::string& port = "in") {
    auto v = std::unique_ptr<VirtualPort>(new VirtualPort);
    v->in_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client);
    v->in_->ignoreTypes(false, false, false);
    v->in_->setCallback(&VirtualPort::received, v.get());
    v->in_->openVirtualPort(port);
    return v;
  }
  ~VirtualPort() {
    if (in_) in_->closePort();
    if (out_) out_->closePort();
  }

  void send(const std::vector<std::uint8_t>& m) { out_->sendMessage(m.data(), m.size()); }
  // Waits (up to 10 s) until `n` messages have arrived; all of them.
  std::vector<std::vector<std::uint8_t>> wait_received(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::vector<std::uint8_t>> received() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::size_t count() {
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  VirtualPort() = default;
  static void received(double, std::vector<unsigned char>* m, void* self) {
    auto* v = static_cast<VirtualPort*>(self);
    {
      std::lock_guard l(v->mu_);
      v->got_.emplace_back(m->begin(), m->end());
    }
    v->cv_.notify_all();
  }
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<RtMidiIn> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> got_;
};

// Every JACK MIDI port, ours included, as JACK names them: sources, then destinations.
inline std::pair<std::vector<std::string>, std::vector<std::string>> all_jack_ports() {
  RtMidiIn in(RtMidi::UNIX_JACK, "probe");
  RtMidiOut out(RtMidi::UNIX_JACK, "probe");
  std::pair<std::vector<std::string>, std::vector<std::string>> r;
  for (unsigned i = 0; i < in.getPortCount(); ++i) r.first.push_back(in.getPortName(i));
  for (unsigned i = 0; i < out.getPortCount(); ++i) r.second.push_back(out.getPortName(i));
  return r;
}

}  // namespace tessoray::test
