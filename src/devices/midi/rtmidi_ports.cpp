// The port facility over RtMidi. RtMidi reports through its error callback, never by
// throwing once one is set; a send that reported an error is a failed send. Every RtMidi
// object is used under the facility's lock: listing keeps long-lived clients (a pair of
// RtMidi's on ALSA, one inactive client of our own on JACK), so that a send does not open a
// new client each time.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "devices/midi/ports.hpp"
#include "util/log.hpp"

namespace tessoray::devices::midi {

bool sendable(std::span<const std::uint8_t> message) {
  if (message.empty()) return false;
  return message.size() <= 3 || message[0] == 0xF0;
}

std::vector<std::vector<std::uint8_t>> reset_messages() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint8_t ch = 0; ch < 16; ++ch) out.push_back({static_cast<std::uint8_t>(0xB0 | ch), 123, 0});
  return out;
}

namespace {

constexpr const char* kClient = "Tessoray";

// Ports of our own clients: JACK names a second client of the same name "Tessoray-01".
bool own_port(const std::string& name) {
  std::string_view n(name);
  if (!n.starts_with(kClient)) return false;
  n.remove_prefix(std::string_view(kClient).size());
  if (n.starts_with(":")) return true;
  if (!n.starts_with("-")) return false;
  n.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
  return digits > 0 && n.substr(digits).starts_with(":");
}

RtMidi::Api configured_api() {
  const char* v = std::getenv("TESSORAY_MIDI_API");
  if (v && std::string_view(v) == "jack") return RtMidi::UNIX_JACK;
  return RtMidi::LINUX_ALSA;
}

// Collects what RtMidi reports while one call runs.
struct Errors {
  bool failed = false;
  std::string last;
  static void callback(RtMidiError::Type type, const std::string& text, void* self) {
    auto* e = static_cast<Errors*>(self);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
    e->failed = true;
    e->last = text;
  }
};

template <class T>
std::unique_ptr<T> make_client(RtMidi::Api api, Errors& errors) {
  try {
    auto c = std::make_unique<T>(api, kClient);
    c->setErrorCallback(&Errors::callback, &errors);
    return c;
  } catch (const RtMidiError& e) {
    return nullptr;
  }
}

template <class T>
std::vector<std::string> names_of(T& client) {
  std::vector<std::string> out;
  unsigned n = client.getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    auto name = client.getPortName(i);
    if (!name.empty() && !own_port(name)) out.push_back(std::move(name));
  }
  return out;
}

template <class T>
std::optional<unsigned> index_of(T& client, const std::string& name) {
  unsigned n = client.getPortCount();
  for (unsigned i = 0; i < n; ++i)
    if (client.getPortName(i) == name) return i;
  return std::nullopt;
}

// RtMidi connects a JACK port to the one named and returns, but the server takes the new
// connection into its graph at the start of a later cycle: a message sent before then goes
// nowhere (a controller's first press, a plugin's first light). So an open on JACK returns
// once the other port shows the new connection from a port of ours, which the server reports
// only from its current graph; or after 200 ms, from a server too slow to say.
class JackConnections {
 public:
  JackConnections() = default;
  ~JackConnections() {
    if (client_) jack_client_close(client_);
  }
  JackConnections(const JackConnections&) = delete;
  JackConnections& operator=(const JackConnections&) = delete;

  // The MIDI ports of the other clients, in the server's order: their outputs are our inputs
  // (`flags` JackPortIsOutput) and their inputs our outputs. The client is never activated,
  // so listing puts no thread of ours into the server's cycles.
  std::vector<std::string> names(unsigned long flags) {
    std::vector<std::string> out;
    if (!connect()) return out;
    const char** all = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!all) return out;
    for (const char** q = all; *q; ++q)
      if (!own_port(*q)) out.emplace_back(*q);
    jack_free(all);
    return out;
  }

  std::set<std::string> ours(const std::string& port) {
    std::set<std::string> out;
    if (!connect()) return out;
    jack_port_t* p = jack_port_by_name(client_, port.c_str());
    if (!p) return out;
    const char** all = jack_port_get_all_connections(client_, p);
    if (!all) return out;
    for (const char** q = all; *q; ++q)
      if (own_port(*q)) out.insert(*q);
    jack_free(all);
    return out;
  }
  void wait_new(const std::string& port, const std::set<std::string>& before) {
    if (!client_) return;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock l(mu);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      for (auto& n : ours(port))
        if (!before.contains(n)) return;
      cv.wait_for(l, std::chrono::milliseconds(1));
    }
  }

 private:
  // Made on first use, and tried again at each use while the server isn't there.
  bool connect() {
    if (!client_) client_ = jack_client_open(kClient, JackNoStartServer, nullptr);
    return client_ != nullptr;
  }
  jack_client_t* client_ = nullptr;
};

// Between the backend's thread and an input's callback. Closing waits for a delivery under
// way and lets none through after it; the gate outlives the RtMidi client, whose thread may
// enter until the client is closed. RtMidi's cancelCallback is never used: it clears the
// callback and its data while the backend's thread may be between reading the one and
// calling with the other, and what arrives after it piles up in RtMidi's own queue.
struct Gate {
  std::mutex mu;
  bool open = true;
  InputCallback callback;

  static void deliver(double, std::vector<unsigned char>* message, void* self) {
    auto* g = static_cast<Gate*>(self);
    if (!g || !message) return;
    std::lock_guard l(g->mu);
    if (g->open) g->callback(std::span<const std::uint8_t>(message->data(), message->size()));
  }
  void close() {
    std::lock_guard l(mu);
    open = false;
  }
};

// Closing a JACK client cancels its thread at once wherever it is, so the thread must not be
// in our callback then, and the callback must not be freed while the thread can enter it:
// the gate is closed first, then the client, and the gate goes last.
class RtInput final : public InputPort {
 public:
  RtInput(std::unique_ptr<Gate> gate, std::unique_ptr<Errors> errors, std::unique_ptr<RtMidiIn> in)
      : gate_(std::move(gate)), errors_(std::move(errors)), in_(std::move(in)) {}
  ~RtInput() override {
    gate_->close();
    in_.reset();  // the port and the client closed: the backend calls no more
  }

 private:
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<Errors> errors_;
  std::unique_ptr<RtMidiIn> in_;
};

class RtOutput final : public OutputPort {
 public:
  RtOutput(std::unique_ptr<RtMidiOut> out, std::unique_ptr<Errors> errors)
      : out_(std::move(out)), errors_(std::move(errors)) {}
  ~RtOutput() override {
    for (auto& m : reset_messages()) out_->sendMessage(m.data(), m.size());
    out_->closePort();
  }
  bool send(std::span<const std::uint8_t> message) override {
    if (!sendable(message)) return false;
    errors_->failed = false;
    out_->sendMessage(message.data(), message.size());
    return !errors_->failed;
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<Errors> errors_;
};

class RtFacility final : public PortFacility {
 public:
  explicit RtFacility(RtMidi::Api api) : api_(api) {}

  std::vector<std::string> input_names() override {
    std::lock_guard l(mu_);
    if (auto* j = jack()) return j->names(JackPortIsOutput);
    if (!listers()) return {};
    return names_of(*in_lister_);
  }
  std::vector<std::string> output_names() override {
    std::lock_guard l(mu_);
    if (auto* j = jack()) return j->names(JackPortIsInput);
    if (!listers()) return {};
    return names_of(*out_lister_);
  }

  std::unique_ptr<InputPort> open_input(const std::string& name, InputCallback callback) override {
    std::lock_guard l(mu_);
    if (!backend_here()) return nullptr;
    auto gate = std::make_unique<Gate>();  // before the client, so freed after it
    gate->callback = std::move(callback);
    auto errors = std::make_unique<Errors>();
    auto in = make_client<RtMidiIn>(api_, *errors);
    if (!in) return nullptr;
    auto i = index_of(*in, name);
    if (!i) return nullptr;
    in->ignoreTypes(false, false, false);
    in->setCallback(&Gate::deliver, gate.get());
    auto before = jack() ? jack()->ours(name) : std::set<std::string>{};
    in->openPort(*i, "in");
    if (jack()) jack()->wait_new(name, before);
    bool failed = errors->failed || !in->isPortOpen();
    auto port = std::make_unique<RtInput>(std::move(gate), std::move(errors), std::move(in));
    if (failed) return nullptr;  // closed in that order too
    return port;
  }

  std::unique_ptr<OutputPort> open_output(const std::string& name) override {
    std::lock_guard l(mu_);
    if (!backend_here()) return nullptr;
    auto errors = std::make_unique<Errors>();
    auto out = make_client<RtMidiOut>(api_, *errors);
    if (!out) return nullptr;
    auto i = index_of(*out, name);
    if (!i) return nullptr;
    auto before = jack() ? jack()->ours(name) : std::set<std::string>{};
    out->openPort(*i, "out");
    if (jack()) jack()->wait_new(name, before);
    if (errors->failed || !out->isPortOpen()) return nullptr;
    return std::make_unique<RtOutput>(std::move(out), std::move(errors));
  }

 private:
  // The listing clients on ALSA, made on first use and again after a backend that wasn't
  // there. On JACK an RtMidi client is an active one, its thread woken in every cycle of the
  // server (1,500 a second at 32 frames) and every cycle waiting for it; JACK lists through
  // the connection watcher's client, which never takes part.
  bool listers() {
    if (!backend_here()) return false;
    if (!in_lister_) in_lister_ = make_client<RtMidiIn>(api_, lister_errors_);
    if (!out_lister_) out_lister_ = make_client<RtMidiOut>(api_, lister_errors_);
    return in_lister_ && out_lister_;
  }

  // Without the sequencer device (no sound hardware, snd-seq not loaded) every try would have
  // ALSA and RtMidi write their failure to standard error; the device is looked for first, and
  // its absence said once.
  bool backend_here() {
    if (api_ != RtMidi::LINUX_ALSA || ::access("/dev/snd/seq", R_OK | W_OK) == 0) return true;
    if (!said_missing_) util::log("midi", "no ALSA sequencer (/dev/snd/seq): no MIDI ports");
    said_missing_ = true;
    return false;
  }

  JackConnections* jack() {
    if (api_ != RtMidi::UNIX_JACK) return nullptr;
    if (!jack_) jack_ = std::make_unique<JackConnections>();
    return jack_.get();
  }

  RtMidi::Api api_;
  std::mutex mu_;
  std::unique_ptr<JackConnections> jack_;
  bool said_missing_ = false;
  Errors lister_errors_;
  std::unique_ptr<RtMidiIn> in_lister_;
  std::unique_ptr<RtMidiOut> out_lister_;
};

}  // namespace

std::shared_ptr<PortFacility> make_rtmidi_facility() { return std::make_shared<RtFacility>(configured_api()); }

}  // namespace tessoray::devices::midi
