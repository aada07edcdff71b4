// A JACK server of the test's own (jackd2's dummy driver, no sound device) and a controller
// of virtual JACK MIDI ports, for the MIDI tests and the MIDI bench. The server's name is
// unique to the process, so tests running side by side never meet; the facility reaches it
// through TESSORAY_MIDI_API and JACK_DEFAULT_SERVER, set here before any client opens.
//
// What goes wrong on the JACK side is said: the server's own lines go to a file that is
// printed when it fails to start or ends by itself (with how it ended), the library's
// messages in this process go to standard error with a "[jack]" mark, and a fatal signal in
// the test program (in the library's threads too) prints the test it came in before the
// program dies, since a run with --gtest_brief would otherwise end without a word.
#pragma once
#include <execinfo.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// In a test program (GoogleTest included first) trouble fails the test; in the bench it is a line.
#if defined(TEST)
#define TESSORAY_JACK_TROUBLE ADD_FAILURE()
#else
#define TESSORAY_JACK_TROUBLE std::cerr << "\n[jack] "
#endif

namespace tessoray::test {

// Starts `argv` with its standard output and error into `log` (or nowhere).
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// libjack stops its threads with an asynchronous cancel (a client's close), wherever they are:
// one that lands in a print or a lock of ours leaves it held for good. What the tests run on
// them holds cancelling off; a cancel that came meanwhile is taken on the way back into the
// library.
template <class F>
void uncancelled(F&& f) {
  int was = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  f();
  ::pthread_setcancelstate(was, nullptr);
}

inline std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + ::strsignal(WTERMSIG(status));
  return "ended (status " + std::to_string(status) + ")";
}

// A fatal signal anywhere in the program: the test it came in and where, then the default.
inline void say_fatal_signal(int sig) {
  const char* test = "(between tests)";
  std::string name;
#if defined(TEST)
  if (auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
    test = name.c_str();
  }
#endif
  std::fprintf(stderr, "\n[jack] fatal signal %s in %s; the stack:\n", ::strsignal(sig), test);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void say_what_jack_says() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Inside the test's namespace the library can't lock its memory, and says so for every
    // client: that line is left out.
    jack_set_error_function([](const char* m) {
      uncancelled([&] {
        if (std::strncmp(m, "Cannot lock down", 16) != 0) std::fprintf(stderr, "[jack] %s\n", m);
      });
    });
    jack_set_info_function([](const char*) {});
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, &say_fatal_signal);
#if defined(TEST)
    // A program still running shortly before ctest's limit (TIMEOUT in tests/devices) says which
    // test it is in and ends, instead of being killed without a word.
    std::thread([] {
      std::mutex mu;
      std::condition_variable never;
      std::unique_lock l(mu);
      never.wait_for(l, std::chrono::seconds(840), [] { return false; });
      std::fprintf(stderr, "\n[jack] still running after 840 s\n");
      say_fatal_signal(SIGABRT);
    }).detach();
#endif
  });
}

// How long the server waits for a client to finish a cycle (jackd's -t). A cycle whose client
// doesn't finish (one closing just as the cycle reaches it, one the machine holds up) can wait the
// whole of it, and everything on the graph stands still meanwhile.
inline constexpr std::chrono::milliseconds kClientTimeout{10000};
// How long the tests wait for what JACK carries: more than a few such stalls, so that only a
// server or a program that stopped carrying anything runs out of it.
inline constexpr std::chrono::seconds kPatience{40};

class JackServer {
 public:
  // `frames` per period at 48 kHz: how often MIDI moves between clients. The server waits
  // for every client each cycle (--sync): a loaded machine makes a client late, and the
  // server would otherwise go on without what it wrote. Its time-out (-t, 10 s) is what it
  // waits for a late client, and ten times it is how long a client's activation may take to
  // reach a cycle: jackd's default of two periods (27 ms at 64 frames) failed activations and
  // dropped clients whenever the machine was busy.
  explicit JackServer(int frames = 512) {
    say_what_jack_says();
    static int count = 0;
    name_ = "tessoray-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    log_ = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("TESSORAY_MIDI_API", "jack", 1);
    // setpriv: a test that dies (a crash, a time-out) takes its server with it; a server left
    // behind keeps its place among the few JACK allows on the machine, and later servers
    // fail to start or lose their clients.
    // stdbuf: jackd's lines reach the file as it writes them, not only at its exit.
    pid_ = spawn_logged({"stdbuf", "-oL", "-eL", "setpriv", "--pdeathsig", "TERM", "--", "jackd", "--no-realtime", "--sync", "-t", std::to_string(kClientTimeout.count()),
                         "--name", name_, "-d", "dummy", "-r", "48000", "-p", std::to_string(frames), "-C", "0", "-P",
                         "0"},
                        log_);
    if (pid_ <= 0) {
      std::cerr << "[jack] jackd could not be started\n";
      return;
    }
    pid_t waiter = spawn_logged({"jack_wait", "--wait", "--server", name_, "--timeout", "120"}, log_);
    int status = 0;
    bool waited = waiter > 0 && ::waitpid(waiter, &status, 0) == waiter;
    ready_ = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ready_) std::cerr << "[jack] the server didn't come up: jack_wait " << (waited ? exit_text(status) : "didn't run")
                           << (ended_by_itself() ? "; jackd " + exit_text(status_) : "; jackd still runs")
                           << "\n" << log_text();
  }
  ~JackServer() {
    if (pid_ > 0) {
      if (ended_by_itself()) {
        TESSORAY_JACK_TROUBLE << "jackd ended during the test: it " << exit_text(status_) << "\n" << log_text();
      } else {
#if defined(TEST)
        // What the server saw of a failed test (a client late or dropped, a stalled cycle).
        if (::testing::Test::HasFailure()) std::cerr << "[jack] the test failed; " << log_text() << "\n";
#endif
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  bool ready() const { return ready_; }
  // Ends the server now, as a streamer quitting it would; false (with a failure) when it had
  // already ended by itself.
  bool stop() {
    if (pid_ <= 0) return false;
    if (ended_by_itself()) {
      TESSORAY_JACK_TROUBLE << "jackd ended before it was stopped: it " << exit_text(status_) << "\n" << log_text();
      pid_ = -1;
      return false;
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return true;
  }
  const std::string& name() const { return name_; }
  // The server's own lines so far.
  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return "jackd's lines:\n" + s.str();
  }

 private:
  bool ended_by_itself() {
    if (gone_) return true;
    gone_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return gone_;
  }
  std::string name_, log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool gone_ = false;
  bool ready_ = false;
};

// One client of the controller with one port: a virtual output (keys, pads, faders: what the
// app hears) or a virtual input (its lights: what the app sends), named "<client>:<port>" in
// JACK. On the JACK library itself, as the app's own ports are: closing is closing the client,
// never unregistering the port while the library's notification thread may walk the client's
// ports (it does so without a lock whenever the graph changes).
class VirtualPort {
 public:
  // An output of the controller. What it sends goes out in the next cycle, whoever listens.
  static std::unique_ptr<VirtualPort> output(const std::string& client, const std::string& port = "out") {
    return make(client, port, JackPortIsOutput);
  }
  // A listener beside the app on the port named `source` ("<client>:<port>"), recording what
  // it hears: what reached the app's inputs reached it in the same cycle. Connected once a
  // cycle has carried the connection.
  static std::unique_ptr<VirtualPort> tap(const std::string& client, const std::string& source) {
    auto v = make(client, "in", JackPortIsInput);
    if (!v->client_) return v;
    if (jack_connect(v->client_, source.c_str(), jack_port_name(v->port_)) != 0) {
      TESSORAY_JACK_TROUBLE << "JACK would not connect " << source << " to " << client;
      return v;
    }
    std::unique_lock l(v->mu_);
    if (!v->cv_.wait_for(l, kPatience, [&] { return v->connected_; }))
      TESSORAY_JACK_TROUBLE << "JACK did not carry the connection from " << source << " to " << client;
    return v;
  }
  // An input of the controller, recording what reaches it.
  static std::unique_ptr<VirtualPort> input(const std::string& client, const std::string& port = "in") {
    return make(client, port, JackPortIsInput);
  }
  ~VirtualPort() {
    if (client_) jack_client_close(client_);  // deactivates and stops its threads first
    if (ring_) jack_ringbuffer_free(ring_);
  }
  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  void send(const std::vector<std::uint8_t>& m) {
    std::uint32_t n = static_cast<std::uint32_t>(m.size());
    if (!ring_ || jack_ringbuffer_write_space(ring_) < sizeof n + n) {
      TESSORAY_JACK_TROUBLE << "the controller's queue is full";
      return;
    }
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&n), sizeof n);
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(m.data()), n);
  }
  // Waits (up to kPatience) until `n` messages have arrived; all of them.
  std::vector<std::vector<std::uint8_t>> wait_received(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kPatience, [&] { return got_.size() >= n; });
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
  static std::unique_ptr<VirtualPort> make(const std::string& client, const std::string& port, unsigned long flags) {
    say_what_jack_says();
    auto v = std::unique_ptr<VirtualPort>(new VirtualPort);
    jack_status_t status{};
    v->client_ = jack_client_open(client.c_str(), JackNoStartServer, &status);
    if (!v->client_) {
      TESSORAY_JACK_TROUBLE << "no JACK client \"" << client << "\" (status " << static_cast<int>(status) << ")";
      return v;
    }
    v->output_ = flags == JackPortIsOutput;
    if (v->output_) v->ring_ = jack_ringbuffer_create(1u << 20);
    v->port_ = jack_port_register(v->client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    jack_on_info_shutdown(
        v->client_,
        [](jack_status_t, const char* reason, void*) {
          uncancelled([&] { std::fprintf(stderr, "[jack] the server closed a client: %s\n", reason); });
        },
        nullptr);
    if (!v->port_ || jack_set_process_callback(v->client_, &VirtualPort::cycle, v.get()) != 0 ||
        jack_activate(v->client_) != 0)
      TESSORAY_JACK_TROUBLE << "JACK would not start the port " << client << ":" << port;
    return v;
  }
  static int cycle(jack_nframes_t frames, void* self) {
    uncancelled([&] { static_cast<VirtualPort*>(self)->run_cycle(frames); });
    return 0;
  }
  void run_cycle(jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(port_, frames);
    if (output_) {
      jack_midi_clear_buffer(buffer);
      for (;;) {
        std::uint32_t n = 0;
        if (jack_ringbuffer_read_space(ring_) < sizeof n) break;
        jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&n), sizeof n);
        if (jack_ringbuffer_read_space(ring_) < sizeof n + n) break;
        jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, n);
        if (!slot) break;  // this cycle is full: the rest goes in the next
        jack_ringbuffer_read_advance(ring_, sizeof n);
        jack_ringbuffer_read(ring_, reinterpret_cast<char*>(slot), n);
      }
      return;
    }
    bool connected = jack_port_connected(port_) > 0;
    jack_nframes_t n = jack_midi_get_event_count(buffer);
    if (n == 0 && (!connected || connected_seen_)) return;
    {
      std::lock_guard l(mu_);
      connected_ = connected_ || connected;
      for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, buffer, i) == 0) got_.emplace_back(e.buffer, e.buffer + e.size);
      }
    }
    connected_seen_ = connected_seen_ || connected;
    cv_.notify_all();
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  bool output_ = false;
  jack_ringbuffer_t* ring_ = nullptr;
  bool connected_seen_ = false;  // the library's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::vector<std::uint8_t>> got_;
};

// Every JACK MIDI port of ours (of a client named "Tessoray..."), each with the ports it is
// connected to, as the server has them now.
inline std::map<std::string, std::vector<std::string>> our_jack_ports() {
  std::map<std::string, std::vector<std::string>> r;
  jack_client_t* c = jack_client_open("probe", JackNoStartServer, nullptr);
  if (!c) {
    TESSORAY_JACK_TROUBLE << "no JACK client to list the ports with";
    return r;
  }
  const char** all = jack_get_ports(c, "^Tessoray", JACK_DEFAULT_MIDI_TYPE, 0);
  for (const char** q = all; q && *q; ++q) {
    auto& to = r[*q];
    const char** peers = jack_port_get_all_connections(c, jack_port_by_name(c, *q));
    for (const char** p = peers; p && *p; ++p) to.emplace_back(*p);
    if (peers) jack_free(peers);
  }
  if (all) jack_free(all);
  jack_client_close(c);
  return r;
}

}  // namespace tessoray::test
