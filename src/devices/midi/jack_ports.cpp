// The port facility on JACK, on the JACK library itself. The app has one JACK client for all
// its ports and for listing, opened when first needed and closed when the facility goes:
// libjack keeps one table of wake-ups per process that each client's notification thread
// updates, and with a client per port a port's close now and then hung for good in
// jack_client_close while other programs' clients came and went.
//
// Ports are registered on that client as they are first needed and stay registered: one
// the app closes is disconnected and left free for the next open in its direction (the one
// it last served first). A port is never unregistered, because the library's notification
// thread walks the client's list of ports without a lock whenever the graph changes, and
// unregistering erases from that list under it.
//
// The one process callback serves every port. A port's slot is free, open or closing; the
// callback makes a closing slot free once a cycle sees it without connections, so a port
// that is opened again never carries what its last connection sent. A server that goes away
// ends the client: its ports fail from then on, and the next listing opens a new client, on
// the server that is there by then.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>

#include "devices/midi/ports.hpp"
#include "util/log.hpp"

namespace tessoray::devices::midi {
namespace {

// How long we wait for the server's cycles to carry a change of ours (a new connection, a
// closing output's reset, a closed port's disconnection). Cycles are milliseconds apart, but a
// server waits for a late client as long as its client time-out (-t) before it goes on, and
// meanwhile the whole graph stands still; the wait outlasts a time-out of 10 s (a loaded
// machine's, as the tests' server has), so that a reset is not dropped and a port is reused
// after such a stall, and only a server that is stuck takes this long.
constexpr auto kGraphWait = std::chrono::seconds(15);
// Messages waiting for the next cycles of an output: room for many a system-exclusive dump.
constexpr std::size_t kOutputRoom = 1u << 18;
// Ports of our client at most, both directions together: far more than a desk of controllers,
// and a fixed table lets the process callback walk it without a lock.
constexpr std::size_t kMostPorts = 256;

// libjack stops its threads with an asynchronous cancel (a client's close, its deactivation),
// wherever they are: one that lands in our code on them, inside a lock or in a frame that
// can't unwind, ended the program ("terminate called without an active exception" when a
// server that went away made the notification thread log while its client closed). Our code
// on the library's threads runs with cancelling held off; a cancel that came meanwhile is
// taken on the way back into the library, where it would have landed anyway.
template <class F>
void uncancelled(F&& f) {
  int was = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  f();
  pthread_setcancelstate(was, nullptr);
}

// What the library reports goes to our log instead of its own lines on standard error. It
// tries to lock its shared memory into RAM for every client and says so each time it can't
// (a limit on locked memory, as most desktops have without a realtime setup): harmless, so
// said once.
void log_error(const char* text) {
  std::string_view t(text);
  if (t.starts_with("Cannot lock down")) {
    static std::once_flag once;
    std::call_once(once, [] {
      util::log("midi", "JACK can't lock its memory into RAM here (the limit on locked memory); MIDI works without it");
    });
    return;
  }
  util::log("midi", std::string("JACK: ") + text);
}
void say_error(const char* text) {
  uncancelled([&] { log_error(text); });
}
void say_info(const char*) {}
void route_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&say_error);
    jack_set_info_function(&say_info);
  });
}

std::string status_text(jack_status_t s) {
  if (s & JackServerFailed) return "no JACK server to connect to";
  if (s & JackServerError) return "the JACK server failed";
  if (s & JackNoSuchClient) return "no such client";
  if (s & JackShmFailure) return "the JACK server's shared memory failed";
  if (s & JackVersionError) return "the JACK server speaks another version";
  if (s & JackInitFailure) return "the JACK client could not start";
  return "error " + std::to_string(static_cast<int>(s));
}

enum class Phase { Free, Open, Closing };

// One registered port of our client. `port`, `input` and `ring` are set before the slot is
// published to the process callback and never change; `phase` and `live` are shared with it;
// the callback of an input is behind the gate, which a close shuts (waiting for a delivery
// under way) before the port is disconnected.
struct Slot {
  jack_port_t* port = nullptr;
  bool input = false;
  jack_ringbuffer_t* ring = nullptr;  // an output's waiting messages, a length then the bytes
  std::string device;                 // the port it served last (under the client's lock)
  std::string name;                   // its own full name (under the client's lock)
  std::atomic<Phase> phase{Phase::Free};
  // Set in the first cycle of an opening in which the port has a connection: from then on
  // what it moves reaches the other port.
  std::atomic<bool> live{false};
  bool requested = false;  // the server accepted this opening's connection (the opener's own)
  std::mutex gate_mu;
  bool gate_open = false;
  InputCallback callback;
};

class Client {
 public:
  // Our client on the server there is now; none (`why` says why) when there is none.
  static std::shared_ptr<Client> open(std::string& why) {
    route_messages();
    jack_status_t status{};
    jack_client_t* h = jack_client_open(std::string(kOwnClient).c_str(), JackNoStartServer, &status);
    if (!h) {
      why = status_text(status);
      return nullptr;
    }
    std::shared_ptr<Client> c(new Client(h));
    jack_on_info_shutdown(h, &Client::shut_down, c.get());
    if (jack_set_process_callback(h, &Client::cycle, c.get()) != 0) {
      why = "JACK wouldn't take our client's process callback";
      return nullptr;
    }
    return c;
  }
  ~Client() {
    close();
    for (std::size_t i = 0; i < count_.load(); ++i)
      if (slots_[i].ring) jack_ringbuffer_free(slots_[i].ring);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool gone() const { return gone_.load(); }

  // Deactivates, stops the library's threads, then closes; the server drops our ports. The
  // ports still open on it fail from then on and touch the library no more. A client the
  // server closed must be closed before the next one opens: libjack keeps the server's graph
  // once per process, and a new client beside the old one would read the old server's.
  void close() {
    {
      std::lock_guard l(mu_);
      if (!client_) return;
      gone_ = true;
      jack_client_close(client_);
      client_ = nullptr;
    }
    std::lock_guard l(wait_mu_);
    cv_.notify_all();
  }

  // The MIDI ports of the other programs, in the server's order: their outputs are our inputs
  // (`flags` JackPortIsOutput) and their inputs our outputs.
  std::vector<std::string> names(unsigned long flags) {
    std::vector<std::string> out;
    std::lock_guard l(mu_);
    if (gone()) return out;
    const char** all = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!all) return out;
    for (const char** q = all; *q; ++q)
      if (!own_port(*q)) out.emplace_back(*q);
    jack_free(all);
    return out;
  }

  // A free port of ours in that direction (the one that last served `device` first), or a new
  // one; open, with `callback` behind an input's gate. None, with a line, when JACK refuses.
  Slot* take(bool input, const std::string& device, InputCallback callback) {
    std::lock_guard l(mu_);
    if (gone()) return nullptr;
    Slot* chosen = nullptr;
    for (std::size_t i = 0; i < count_.load(); ++i) {
      Slot& s = slots_[i];
      if (s.input != input || s.phase.load() != Phase::Free) continue;
      if (s.device == device) {
        chosen = &s;
        break;
      }
      if (!chosen) chosen = &s;
    }
    if (!chosen && !(chosen = add(input))) return nullptr;
    if (!active_) {
      if (jack_activate(client_) != 0) {
        util::log("midi", "JACK wouldn't start our client");
        return nullptr;
      }
      active_ = true;
    }
    chosen->device = device;
    chosen->name = jack_port_name(chosen->port);
    {
      std::lock_guard g(chosen->gate_mu);
      chosen->callback = std::move(callback);
      chosen->gate_open = input;
    }
    chosen->live = false;
    chosen->requested = false;
    chosen->phase = Phase::Open;
    return chosen;
  }

  // Closes the port's use: the gate shut, the port disconnected, and free again once a cycle
  // has seen it without connections, which the close waits for (a cycle or so), so that the
  // next open in its direction takes it again.
  void give_back(Slot& s) {
    InputCallback callback;
    {
      std::lock_guard g(s.gate_mu);
      s.gate_open = false;
      callback = std::move(s.callback);
    }
    callback = nullptr;  // freed once the library's thread can no longer be in it
    {
      std::lock_guard l(mu_);
      // A port of a client the server closed stays closing: that client is never used again.
      if (gone()) return;
      if (jack_port_disconnect(client_, s.port) != 0) {
        util::log("midi", "JACK wouldn't disconnect our port for " + s.device + "; it is left unused");
        return;
      }
      s.phase = Phase::Closing;
    }
    (void)wait(kGraphWait, [&] { return s.phase.load() == Phase::Free; });
  }

  // Connects `from` to `to` (one of them the slot's port), then waits until a cycle has carried
  // the connection; false when the server refused it or hasn't taken it yet, with a line saying
  // which (a connection the server accepted is carried once it gets to it).
  bool connect(Slot& s, const std::string& from, const std::string& to) {
    int r = ENOENT;
    {
      std::lock_guard l(mu_);
      if (!gone()) r = jack_connect(client_, from.c_str(), to.c_str());
    }
    if (r != 0 && r != EEXIST) {
      if (!gone()) util::log("midi", "JACK refused to connect " + s.device);
      return false;
    }
    s.requested = true;
    if (wait(kGraphWait, [&] { return s.live.load(); })) return true;
    util::log("midi", gone() ? "the JACK server went away while connecting " + s.device
                             : "the JACK server didn't take the connection to " + s.device + " within " +
                                   std::to_string(kGraphWait.count()) + " s");
    return false;
  }

  // Waits (at most `d`) until `done` holds, checked after each cycle; false when it doesn't
  // or the server closed the client.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> d, const std::function<bool()>& done) {
    std::unique_lock l(wait_mu_);
    ++waiters_;
    bool ok = cv_.wait_for(l, d, [&] { return done() || gone(); }) && done();
    --waiters_;
    return ok;
  }

  // Queues one message on an open output for the next cycles; false when there is no room.
  static bool queue(Slot& s, std::span<const std::uint8_t> message) {
    std::uint32_t n = static_cast<std::uint32_t>(message.size());
    if (jack_ringbuffer_write_space(s.ring) < sizeof n + n) return false;
    jack_ringbuffer_write(s.ring, reinterpret_cast<const char*>(&n), sizeof n);
    jack_ringbuffer_write(s.ring, reinterpret_cast<const char*>(message.data()), n);
    return true;
  }

 private:
  explicit Client(jack_client_t* client) : client_(client), slots_(std::make_unique<Slot[]>(kMostPorts)) {}

  // Registers a new port, published to the process callback once it is whole. Under mu_.
  Slot* add(bool input) {
    std::size_t n = count_.load();
    if (n == kMostPorts) {
      util::log("midi", "all " + std::to_string(kMostPorts) + " of our JACK ports are in use");
      return nullptr;
    }
    Slot& s = slots_[n];
    unsigned& number = input ? inputs_ : outputs_;
    std::string name = (input ? "in " : "out ") + std::to_string(number + 1);
    if (!input && !(s.ring = jack_ringbuffer_create(kOutputRoom))) {
      util::log("midi", "no memory for a MIDI output's queue");
      return nullptr;
    }
    s.port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!s.port) {
      util::log("midi", "JACK refused our port " + name);
      if (s.ring) jack_ringbuffer_free(s.ring);
      s.ring = nullptr;
      return nullptr;
    }
    s.input = input;
    ++number;
    count_.store(n + 1);
    return &s;
  }

  static int cycle(jack_nframes_t frames, void* self) {
    uncancelled([&] { static_cast<Client*>(self)->run_cycle(frames); });
    return 0;
  }
  void run_cycle(jack_nframes_t frames) {
    const std::size_t n = count_.load();
    for (std::size_t i = 0; i < n; ++i) {
      Slot& s = slots_[i];
      void* buffer = jack_port_get_buffer(s.port, frames);
      // An output's buffer holds the last cycle's events until cleared.
      if (!s.input) jack_midi_clear_buffer(buffer);
      const bool connected = jack_port_connected(s.port) > 0;
      switch (s.phase.load()) {
        case Phase::Free:
          break;
        case Phase::Open:
          if (!s.live.load() && connected) s.live = true;
          if (s.input) deliver(s, buffer);
          else if (s.live.load()) move_out(s, buffer);
          break;
        case Phase::Closing:
          // What a closed output left unsent is dropped, never sent to the next connection.
          if (!s.input) jack_ringbuffer_read_advance(s.ring, jack_ringbuffer_read_space(s.ring));
          if (!connected) s.phase = Phase::Free;
          break;
      }
    }
    // Cycles notify only while somebody waits: most cycles take no lock at all.
    if (waiters_.load() > 0) {
      std::lock_guard l(wait_mu_);
      cv_.notify_all();
    }
  }
  static void deliver(Slot& s, void* buffer) {
    jack_nframes_t n = jack_midi_get_event_count(buffer);
    if (n == 0) return;
    std::lock_guard l(s.gate_mu);
    if (!s.gate_open) return;
    for (jack_nframes_t i = 0; i < n; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) == 0 && e.size > 0) s.callback(std::span<const std::uint8_t>(e.buffer, e.size));
    }
  }
  // As many whole messages as this cycle's buffer takes; the rest wait for the next.
  static void move_out(Slot& s, void* buffer) {
    for (;;) {
      std::uint32_t n = 0;
      if (jack_ringbuffer_read_space(s.ring) < sizeof n) return;
      jack_ringbuffer_peek(s.ring, reinterpret_cast<char*>(&n), sizeof n);
      if (jack_ringbuffer_read_space(s.ring) < sizeof n + n) return;
      jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, n);
      if (!slot) return;
      jack_ringbuffer_read_advance(s.ring, sizeof n);
      jack_ringbuffer_read(s.ring, reinterpret_cast<char*>(slot), n);
    }
  }
  static void shut_down(jack_status_t, const char* reason, void* self) {
    uncancelled([&] { static_cast<Client*>(self)->lost(reason); });
  }
  void lost(const char* reason) {
    util::log("midi", std::string("the JACK server closed our client (") + (reason ? reason : "no reason given") +
                          "): MIDI ports on JACK fail until a server is there again");
    std::lock_guard l(wait_mu_);
    gone_ = true;
    cv_.notify_all();
  }

  jack_client_t* client_;  // under mu_; none once closed
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> count_{0};  // slots published to the process callback
  std::mutex mu_;                      // every call into the library but the cycles'
  bool active_ = false;                // under mu_: activated with the first port
  unsigned inputs_ = 0, outputs_ = 0;  // under mu_: the ports' numbers
  std::atomic<bool> gone_{false};
  std::atomic<int> waiters_{0};
  std::mutex wait_mu_;
  std::condition_variable cv_;
};

// An open input on a slot of the client, which it keeps alive.
class JackInput final : public InputPort {
 public:
  JackInput(std::shared_ptr<Client> client, Slot& slot) : client_(std::move(client)), slot_(slot) {}
  ~JackInput() override { client_->give_back(slot_); }
  bool alive() const override { return !client_->gone(); }

 private:
  std::shared_ptr<Client> client_;
  Slot& slot_;
};

// What is sent waits in the slot's queue for the cycles, which send only once the port is
// connected, so what is sent right after the open waits for the server's graph instead of
// going nowhere.
class JackOutput final : public OutputPort {
 public:
  JackOutput(std::shared_ptr<Client> client, Slot& slot) : client_(std::move(client)), slot_(slot) {}
  ~JackOutput() override {
    if (!client_->gone()) {
      for (auto& m : reset_messages()) (void)send(m);
      if (slot_.live.load() && !client_->wait(kGraphWait, [&] { return jack_ringbuffer_read_space(slot_.ring) == 0; }))
        util::log("midi", "an output closed before its reset was sent");
    }
    client_->give_back(slot_);
  }
  bool send(std::span<const std::uint8_t> message) override {
    if (!sendable(message) || client_->gone()) return false;
    return Client::queue(slot_, message);
  }
  bool alive() const override { return !client_->gone(); }

 private:
  std::shared_ptr<Client> client_;
  Slot& slot_;
};

class JackFacility final : public PortFacility {
 public:
  JackFacility() { route_messages(); }

  std::vector<std::string> input_names() override {
    auto c = client();
    return c ? c->names(JackPortIsOutput) : std::vector<std::string>{};
  }
  std::vector<std::string> output_names() override {
    auto c = client();
    return c ? c->names(JackPortIsInput) : std::vector<std::string>{};
  }

  std::unique_ptr<InputPort> open_input(const std::string& name, InputCallback callback) override {
    auto c = client();
    if (!c || !listed(c->names(JackPortIsOutput), name)) return nullptr;
    Slot* s = c->take(true, name, std::move(callback));
    if (!s) return nullptr;
    auto in = std::make_unique<JackInput>(c, *s);
    // Even when the wait ends without the connection, it is the server's to carry: what comes
    // once it does is heard.
    if (!c->connect(*s, name, s->name) && (c->gone() || !s->requested)) return nullptr;  // given back as it goes
    return in;
  }

  std::unique_ptr<OutputPort> open_output(const std::string& name) override {
    auto c = client();
    if (!c || !listed(c->names(JackPortIsInput), name)) return nullptr;
    Slot* s = c->take(false, name, {});
    if (!s) return nullptr;
    auto out = std::make_unique<JackOutput>(c, *s);
    // Even when the wait ends without the connection, what is sent waits for it.
    if (!c->connect(*s, s->name, name) && (c->gone() || !s->requested)) return nullptr;
    return out;
  }

 private:
  // The client, opened on first use and again after the server closed it (closed first; the
  // ports still open on it fail, and the manager lets them go).
  std::shared_ptr<Client> client() {
    std::lock_guard l(mu_);
    if (client_ && client_->gone()) {
      client_->close();
      client_.reset();
      lost_ = true;
    }
    if (client_) return client_;
    std::string why;
    client_ = Client::open(why);
    if (!client_) {
      if (why != said_) util::log("midi", "no JACK client: " + why);
      said_ = why;
      return nullptr;
    }
    if (lost_ || !said_.empty()) util::log("midi", "found a JACK server: its MIDI ports are there again");
    lost_ = false;
    said_.clear();
    return client_;
  }
  static bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::mutex mu_;
  std::shared_ptr<Client> client_;
  bool lost_ = false;  // a server closed our client since the last one opened
  std::string said_;   // why the last open failed, said once until it changes
};

}  // namespace

std::shared_ptr<PortFacility> make_jack_facility() { return std::make_shared<JackFacility>(); }

}  // namespace tessoray::devices::midi
