// MIDI over a real backend: the manager on RtMidi's JACK backend against a JACK server of
// the test's own, with a controller of virtual JACK ports; and on the ALSA sequencer where
// this machine has one.
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "device_support.hpp"
#include "devices/devices.hpp"
#include "devices/midi/midi.hpp"
#include "midi_jack.hpp"
#include "powers_fixture.hpp"
#include "util/clock.hpp"

namespace json = boost::json;
namespace tessoray::devices::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Waits (up to test::kPatience) until `cond` holds.
bool eventually(const std::function<bool()>& cond) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  auto until = std::chrono::steady_clock::now() + test::kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    cv.wait_for(l, std::chrono::milliseconds(2));
  }
  return true;
}

Names names(const json::value& list, const char* key) {
  Names out;
  for (auto& v : list.at(key).as_array()) out.emplace_back(v.as_string());
  return out;
}

// What the plugins would hear.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::value> messages;
  Emitter emitter() {
    return [this](const json::value& m) {
      {
        std::lock_guard l(mu);
        messages.push_back(m);
      }
      cv.notify_all();
    };
  }
  std::vector<json::value> wait(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, test::kPatience, [&] { return messages.size() >= n; });
    return messages;
  }
};

class MidiJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "jackd did not start";
    manager = std::make_shared<MidiManager>(make_port_facility(), clock);
    devices.midi = manager;
    manager->set_emitter(heard.emitter());
  }
  void TearDown() override {
    devices.midi.reset();
    manager.reset();
  }
  // Waits until the input thread has finished a pass and sleeps, then moves on 3 s and waits
  // for the next pass.
  void next_pass() {
    std::uint64_t n = 0;
    ASSERT_TRUE(eventually([&] {
      auto [passes, waiting] = manager->pass_state();
      n = passes;
      return waiting;
    }));
    clock.advance(kPortPass);
    ASSERT_TRUE(eventually([&] {
      auto [passes, waiting] = manager->pass_state();
      return passes > n && waiting;
    }));
  }

  test::JackServer server;
  util::VirtualClock clock;
  Heard heard;
  Devices devices;
  std::shared_ptr<MidiManager> manager;
};

TEST_F(MidiJack, OutputsAreChosenEqualBeforeContainsAndKeptOpen) {
  auto big = test::VirtualPort::input("Big Pad");
  auto pad = test::VirtualPort::input("Pad");
  auto organ = test::VirtualPort::input("ÖRGEL Ω");
  auto keys = test::VirtualPort::output("Keys");
  auto list = manager->list_ports();
  EXPECT_EQ(names(list, "outputs"), (Names{"Big Pad:in", "Pad:in", "ÖRGEL Ω:in"}));
  EXPECT_EQ(names(list, "inputs"), (Names{"Keys:out"}));
  EXPECT_EQ(list.at("listening"), false);

  struct Case {
    const char* device;
    Bytes bytes;
    test::VirtualPort* reaches;  // none: refused
    const char* error;
  };
  const Case cases[] = {
      {"pad:in", {0x90, 60, 1}, pad.get(), ""},     // equal, though "Big Pad:in" comes first and contains it
      {"PAD", {0x90, 61, 2}, big.get(), ""},        // contains: the first listed
      {"", {0xB0, 7, 3}, big.get(), ""},            // the empty text is in every name
      {"pad:IN", {0xC0, 4}, pad.get(), ""},         // the open output again
      {"örgel ω", {0x90, 2, 2}, organ.get(), ""},   // lower-cased beyond ASCII
      {"drums", {0x90, 1, 1}, nullptr, "No MIDI output called \"drums\" (midi.devices() lists them)."},
  };
  std::map<test::VirtualPort*, std::vector<Bytes>> want;
  for (const auto& c : cases) {
    auto r = manager->send_output(c.device, c.bytes);
    if (!c.reaches) {
      EXPECT_EQ(r.error(), c.error) << c.device;
      continue;
    }
    EXPECT_TRUE(r) << c.device << ": " << (r ? "" : r.error());
    want[c.reaches].push_back(c.bytes);
  }
  EXPECT_EQ(pad->wait_received(want[pad.get()].size()), want[pad.get()]);
  EXPECT_EQ(big->wait_received(want[big.get()].size()), want[big.get()]);
  EXPECT_EQ(organ->wait_received(1), want[organ.get()]);
  EXPECT_EQ(manager->open_outputs(), (Names{"Big Pad:in", "Pad:in", "ÖRGEL Ω:in"}));
  // One client of ours with a port per open output, and ours are never listed to plugins.
  using Ports = std::map<std::string, Names>;
  EXPECT_EQ(test::our_jack_ports(),
            (Ports{{"Tessoray:out 1", {"Pad:in"}}, {"Tessoray:out 2", {"Big Pad:in"}}, {"Tessoray:out 3", {"ÖRGEL Ω:in"}}}));
  EXPECT_EQ(names(manager->list_ports(), "inputs"), (Names{"Keys:out"}));

  // The manager going resets every open output: all notes off on each channel.
  auto before = big->received().size();
  devices.midi.reset();
  manager.reset();
  auto got = big->wait_received(before + 16);
  ASSERT_EQ(got.size(), before + 16);
  EXPECT_EQ(Bytes(got.back()), (Bytes{0xBF, 123, 0}));
}

TEST_F(MidiJack, ListeningOpensEveryInputTakesNewOnesAndLetsVanishedOnesGo) {
  auto pads = test::VirtualPort::output("Pads");
  start_listening(devices, "fixture", true);
  next_pass();
  EXPECT_EQ(manager->open_inputs(), (Names{"Pads:out"}));
  pads->send({0x90, 60, 100});
  pads->send({0xE0, 0x00, 0x60});
  pads->send({0xF8});  // clock: never heard
  pads->send({0xB0, 1, 2});
  auto got = heard.wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json::parse(R"({"type":"note_on","note":60,"velocity":100,"channel":1,"device":"Pads:out","bytes":[144,60,100]})"));
  EXPECT_EQ(got[1].at("type"), "pitch");
  EXPECT_EQ(got[1].at("value"), 4096);
  EXPECT_EQ(got[2].at("type"), "cc");

  // A controller plugged in is taken within one pass; one unplugged is let go.
  auto faders = test::VirtualPort::output("Faders");
  next_pass();
  EXPECT_EQ(manager->open_inputs(), (Names{"Pads:out", "Faders:out"}));
  faders->send({0xB3, 7, 64});
  EXPECT_EQ(heard.wait(4).back().at("device"), "Faders:out");
  pads.reset();
  next_pass();
  EXPECT_EQ(manager->open_inputs(), (Names{"Faders:out"}));

  // A second listener changes nothing; the last one leaving closes every input at once.
  start_listening(devices, "other", true);
  start_listening(devices, "fixture", false);
  EXPECT_EQ(manager->open_inputs(), (Names{"Faders:out"}));
  EXPECT_TRUE(manager->listening());
  start_listening(devices, "other", false);
  EXPECT_TRUE(manager->open_inputs().empty());
  EXPECT_FALSE(manager->listening());
  // Our ports stay, with nothing connected to them.
  using Ports = std::map<std::string, Names>;
  EXPECT_TRUE(eventually([&] { return test::our_jack_ports() == Ports{{"Tessoray:in 1", {}}, {"Tessoray:in 2", {}}}; }))
      << testing::PrintToString(test::our_jack_ports());
  // Gone out in a cycle (the witness heard it) while nobody of ours listened.
  auto witness = test::VirtualPort::tap("Witness", "Faders:out");
  faders->send({0xB3, 7, 65});
  ASSERT_EQ(witness->wait_received(1).size(), 1u);
  // Listening again opens it again, on the port that served it last; the message sent while
  // nobody listened never arrives.
  start_listening(devices, "fixture", true);
  next_pass();
  EXPECT_EQ(manager->open_inputs(), (Names{"Faders:out"}));
  EXPECT_EQ(test::our_jack_ports(), (Ports{{"Tessoray:in 1", {}}, {"Tessoray:in 2", {"Faders:out"}}}));
  faders->send({0xB3, 7, 66});
  auto last = heard.wait(5);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last.back().at("value"), 66);
}

// The last listener leaves while a controller sends as fast as it can, again and again: when
// listening has gone off no delivery is still running and none comes after, however far into
// JACK's cycle the leaving falls.
TEST_F(MidiJack, ListenersLeavingWhileAControllerSendsFastHearNothingAfterwards) {
  struct Deliveries {
    std::atomic<int> running{0};
    std::atomic<bool> off{false};
    std::atomic<std::uint64_t> count{0}, late{0};
  };
  auto d = std::make_shared<Deliveries>();
  manager->set_emitter([d](const json::value&) {
    d->running.fetch_add(1);
    if (d->off.load()) d->late.fetch_add(1);
    d->count.fetch_add(1);
    d->running.fetch_sub(1);
  });
  auto pads = test::VirtualPort::output("Pads");
  auto witness = test::VirtualPort::tap("Witness", "Pads:out");
  // As fast as the witness hears them, with at most 64 on the way (a cycle's port buffer
  // holds a few more): every cycle carries a full load.
  ASSERT_TRUE(eventually([&] {
    pads->send({0xB1, 0, 0});
    return witness->count() > 0;
  }));
  std::atomic<bool> sending{true};
  std::thread controller([&] {
    std::size_t sent = witness->count();
    while (sending.load()) {
      if (sent >= witness->count() + 64) {
        witness->wait_received(sent - 32);
        continue;
      }
      pads->send({0xB0, static_cast<std::uint8_t>((sent >> 7) & 0x7F), static_cast<std::uint8_t>(sent & 0x7F)});
      ++sent;
    }
  });
  struct Join {
    std::atomic<bool>& sending;
    std::thread& t;
    ~Join() {
      sending = false;
      t.join();
    }
  } join{sending, controller};
  for (int round = 0; round < 25; ++round) {
    d->off = false;
    start_listening(devices, "fixture", true);
    ASSERT_TRUE(eventually([&] { return !manager->open_inputs().empty(); })) << round;
    auto before = d->count.load();
    ASSERT_TRUE(eventually([&] { return d->count.load() > before + 50; })) << round;
    start_listening(devices, "fixture", false);
    EXPECT_EQ(d->running.load(), 0) << "a delivery outlived the input's closing, round " << round;
    d->off = true;
    EXPECT_TRUE(manager->open_inputs().empty());
    // Cycles later, what the controller sends reaches the witness and nothing of ours.
    auto seen = witness->count();
    ASSERT_TRUE(eventually([&] { return witness->count() > seen + 200; })) << round;
    EXPECT_EQ(d->late.load(), 0u) << "heard after listening went off, round " << round;
  }
}

// A JACK client beside the test in a process of its own (tests/devices/jack_peer.cpp), as another
// program's is beside the app's: its lines go to a file, and its end (a crash included) is said.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args)
      : log_((std::filesystem::temp_directory_path() /
              ("tessoray-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".log"))
                 .string()) {
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--", TESSORAY_JACK_PEER});
    pid_ = test::spawn_logged(args, log_);
    EXPECT_GT(pid_, 0) << "the JACK client beside the test could not be started";
  }
  ~Peer() {
    (void)stop();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Its lines so far that start with `word` and a space, without them.
  std::vector<std::string> said(const std::string& word) {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(word + " ")) out.push_back(line.substr(word.size() + 1));
    return out;
  }
  // Waits until it is ready; false (with what it said) when it ended first.
  bool ready() {
    return eventually([&] {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);)
        if (line == "ready") return true;
      return !running();
    }) && running();
  }
  // The rounds the churn has said so far (every hundred); -1 once it has ended.
  long churned() {
    if (!running()) return -1;
    auto lines = said("churned");
    return lines.empty() ? 0 : std::stol(lines.back());
  }
  // What the sink heard, waiting (up to test::kPatience) for `n` messages.
  std::vector<Bytes> heard(std::size_t n) {
    std::vector<Bytes> got;
    eventually([&] {
      got.clear();
      for (auto& hex : said("got")) {
        Bytes m;
        std::istringstream in(hex);
        for (unsigned b = 0; in >> std::hex >> b;) m.push_back(static_cast<std::uint8_t>(b));
        got.push_back(std::move(m));
      }
      return got.size() >= n || !running();
    });
    return got;
  }
  // Ends it at once, saying nothing: for a client whose server has gone, which libjack can leave
  // hanging for good in jack_client_close; how a peer closes isn't what the tests check.
  void abandon() {
    if (verdict_) return;
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
    }
    verdict_ = "";
  }
  // Stops it: nothing when it ran until asked to stop and then stopped, else how it ended and
  // what it said.
  std::string stop() {
    if (verdict_) return *verdict_;
    if (pid_ <= 0) return *(verdict_ = "the JACK client beside the test never started");
    bool asked = running();
    if (asked) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
      if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) return *(verdict_ = "");
    }
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return *(verdict_ = "the JACK client beside the test " + test::exit_text(status_) +
                        (asked ? " when stopped" : " before it was stopped") + "; it said:\n" + s.str());
  }

 private:
  bool running() {
    if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return pid_ > 0 && !ended_;
  }
  static inline int count_ = 0;
  std::string log_;
  pid_t pid_ = 0;
  int status_ = 0;
  bool ended_ = false;
  std::optional<std::string> verdict_;
};

// Ports open, carry a message and close, again and again, while other clients come and go.
// Every change of the graph has the library's notification thread of each client walk that
// client's ports without a lock; a port taken away on its own meanwhile (as RtMidi closes its
// ports) pulls the list from under it, and the program dies without a word. What is sent at
// once after an open arrives, and so does each output's reset before it closes. The lamp, the
// keys and the clients that come and go are other programs' (processes of their own), so the
// test's process holds the app's JACK clients only, as the app's does.
TEST(MidiJackPorts, PortsOpenSendAndCloseWhileOtherClientsComeAndGo) {
  test::JackServer server(64);
  ASSERT_TRUE(server.ready()) << "jackd did not start";
  Peer lamp({"sink", "Lamp"}), keys({"source", "Keys"}), churn({"churn"});
  ASSERT_TRUE(lamp.ready()) << lamp.stop();
  ASSERT_TRUE(keys.ready()) << keys.stop();
  // The rounds start once clients are coming and going, and go on (past the 20) until more have
  // come and gone meanwhile.
  ASSERT_TRUE(eventually([&] { return churn.churned() != 0; }));
  const long started = churn.churned();
  ASSERT_GT(started, 0) << churn.stop();
  auto facility = make_port_facility();
  constexpr int kRounds = 20, kMostRounds = 2000;
  std::vector<Bytes> want;
  for (int round = 0; round < kRounds || (round < kMostRounds && churn.churned() == started); ++round) {
    auto out = facility->open_output("Lamp:in");
    ASSERT_TRUE(out) << round;
    Bytes note{0x90, static_cast<std::uint8_t>(round % 128), 1};
    EXPECT_TRUE(out->send(note)) << round;
    want.push_back(note);
    for (std::uint8_t channel = 0; channel < 16; ++channel) want.push_back({static_cast<std::uint8_t>(0xB0 | channel), 123, 0});
    auto in = facility->open_input("Keys:out", [](std::span<const std::uint8_t>) {});
    ASSERT_TRUE(in) << round;
  }
  EXPECT_GT(churn.churned(), started) << "no other clients came and went while the ports opened and closed";
  // Each round's note, then its sixteen all-notes-off, in order and nothing else.
  EXPECT_EQ(lamp.heard(want.size()), want);
  EXPECT_EQ(churn.stop(), "");
  // Every round took the same two ports of our one client again, left with nothing connected.
  // Looked at once the churn has ended: the probe is a second client in this process, which is
  // what the churn wedges libjack with.
  using Ports = std::map<std::string, std::vector<std::string>>;
  EXPECT_TRUE(eventually([&] { return test::our_jack_ports() == Ports{{"Tessoray:in 1", {}}, {"Tessoray:out 1", {}}}; }))
      << testing::PrintToString(test::our_jack_ports());
  EXPECT_EQ(keys.stop(), "");
  EXPECT_EQ(lamp.stop(), "");
}

// An input closed while JACK's thread is inside its callback (a plugin's queue slow to take a
// message): the callback is held until its own destruction or a while, whichever comes first.
// The closing must wait for it, free it only once it has returned, and never call it again.
TEST(MidiJackPorts, AnInputClosedDuringItsCallbackWaitsForItAndCallsItNoMore) {
  test::JackServer server;
  ASSERT_TRUE(server.ready()) << "jackd did not start";
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, running = false, freed_while_running = false, closed = false;
    int calls_after_close = 0;
  };
  // Tells the probe when the callback holding it is destroyed.
  struct Witness {
    std::shared_ptr<Probe> p;
    explicit Witness(std::shared_ptr<Probe> probe) : p(std::move(probe)) {}
    Witness(const Witness&) = default;
    ~Witness() {
      if (!p) return;
      std::lock_guard l(p->mu);
      if (p->running) p->freed_while_running = true;
      p->cv.notify_all();
    }
  };
  auto probe = std::make_shared<Probe>();
  auto pads = test::VirtualPort::output("Pads");
  auto facility = make_port_facility();
  auto port = facility->open_input("Pads:out", [w = Witness(probe)](std::span<const std::uint8_t>) {
    auto p = w.p;  // its own hold: `w` may be gone when the wait ends
    std::unique_lock l(p->mu);
    if (p->closed) ++p->calls_after_close;
    if (p->entered) return;
    p->entered = true;
    p->running = true;
    p->cv.notify_all();
    p->cv.wait_for(l, std::chrono::milliseconds(300), [&] { return p->freed_while_running; });
    p->running = false;
  });
  ASSERT_TRUE(port);
  auto witness = test::VirtualPort::tap("Witness", "Pads:out");
  for (std::uint8_t i = 0; i < 8; ++i) pads->send({0x90, i, 1});
  {
    std::unique_lock l(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(l, test::kPatience, [&] { return probe->entered; }));
  }
  std::thread closer([&] {
    port.reset();
    std::lock_guard l(probe->mu);
    probe->closed = true;
  });
  closer.join();
  EXPECT_FALSE(probe->freed_while_running) << "the callback was destroyed while JACK's thread ran it";
  // Cycles later, what the controller sends reaches the witness and never the closed input.
  auto seen = witness->count();
  for (std::uint8_t i = 0; i < 8; ++i) pads->send({0x80, i, 0});
  EXPECT_GE(witness->wait_received(seen + 8).size(), seen + 8);
  std::lock_guard l(probe->mu);
  EXPECT_EQ(probe->calls_after_close, 0);
}

// A plugin in the whole program, the app's facility on the test's JACK server.
const char* kListener = R"(
heard = {}
function listen()
  return midi.on(function(m) heard[#heard + 1] = m.type .. " " .. m.channel .. " " .. (m.note or m.value) .. " " .. m.device end)
end
function send(device, message)
  answer = nil
  midi.send(device, message, function(ok, e) answer = e or tostring(ok) end)
end
)";

class MidiPlugin : public ::testing::Test {
 protected:
  test::JackServer server;  // before the app: its facility finds the server through the environment
  std::unique_ptr<test::PoweredApp> app;
  std::shared_ptr<MidiManager> midi;
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "jackd did not start";
    app = std::make_unique<test::PoweredApp>(std::vector<test::PoweredPlugin>{{"fixture", {"midi"}, kListener}});
    midi = test::devices_of(*app->app).midi;
    ASSERT_TRUE(midi);
  }
  void TearDown() override {
    midi.reset();
    app.reset();
  }
  // As MidiJack::next_pass, on the app's clock.
  void next_pass() {
    std::uint64_t n = 0;
    ASSERT_TRUE(eventually([&] {
      auto [passes, waiting] = midi->pass_state();
      n = passes;
      return waiting;
    }));
    app->app->clock().advance(kPortPass);
    ASSERT_TRUE(eventually([&] {
      auto [passes, waiting] = midi->pass_state();
      return passes > n && waiting;
    }));
  }
  std::string wait_answer() {
    std::string a;
    EXPECT_TRUE(eventually([&] {
      a = app->eval("fixture", "return tostring(answer)");
      return a != "nil";
    }));
    return a;
  }
};

TEST_F(MidiPlugin, HearsTheControllerAndLightsItsPads) {
  auto keys = test::VirtualPort::output("Pad Controller Keys");
  auto lights = test::VirtualPort::input("Pad Controller");
  auto id = app->eval("fixture", "return listen()");
  next_pass();
  EXPECT_EQ(app->eval("fixture", "local d = midi.devices() return d.inputs[1] .. ' ' .. d.outputs[1] .. ' ' .. tostring(d.listening)"),
            "Pad Controller Keys:out Pad Controller:in true");
  keys->send({0x92, 36, 90});
  keys->send({0xE0, 0x7F, 0x7F});
  EXPECT_TRUE(eventually([&] { return app->eval("fixture", "return #heard") == "2"; }));
  EXPECT_EQ(app->eval("fixture", "return table.concat(heard, ', ')"),
            "note_on 3 36 Pad Controller Keys:out, pitch 1 8191 Pad Controller Keys:out");

  app->eval("fixture", "send('pad controller', {type = 'note_on', channel = 2, note = 40, velocity = 7})");
  EXPECT_EQ(wait_answer(), "true");
  EXPECT_EQ(lights->wait_received(1), (std::vector<std::vector<std::uint8_t>>{{0x91, 40, 7}}));
  app->eval("fixture", "send('drum machine', {0x90, 1, 1})");
  EXPECT_EQ(wait_answer(), "No MIDI output called \"drum machine\" (midi.devices() lists them).");

  // The plugin's last handler going closes every input at once.
  EXPECT_EQ(app->eval("fixture", "return midi.off(" + id + ")"), "true");
  EXPECT_TRUE(midi->open_inputs().empty());
  EXPECT_EQ(app->eval("fixture", "return tostring(midi.devices().listening)"), "false");
}

TEST_F(MidiPlugin, AStoppingPluginStopsListening) {
  auto keys = test::VirtualPort::output("Faders");
  app->eval("fixture", "listen()");
  next_pass();
  EXPECT_EQ(midi->open_inputs(), (Names{"Faders:out"}));
  app->manager().stop_plugin("fixture");
  EXPECT_FALSE(midi->listening());
  EXPECT_TRUE(midi->open_inputs().empty());
}

// The JACK server ends under open ports (the streamer quits it) and another starts: meanwhile
// nothing hangs, the ports fail and a send says there is no such output; once a server is there
// again its ports are listed, sent to and heard, on a new client of ours.
TEST(MidiJackServer, AServerThatGoesAwayIsLetGoAndOneThatComesIsFound) {
  util::VirtualClock clock;
  Heard heard;
  Devices devices;
  auto first = std::make_unique<test::JackServer>();
  ASSERT_TRUE(first->ready()) << "jackd did not start";
  auto midi = std::make_shared<MidiManager>(make_port_facility(), clock);
  devices.midi = midi;
  midi->set_emitter(heard.emitter());
  auto pass = [&] {
    std::uint64_t n = 0;
    EXPECT_TRUE(eventually([&] {
      auto [passes, waiting] = midi->pass_state();
      n = passes;
      return waiting;
    }));
    clock.advance(kPortPass);
    EXPECT_TRUE(eventually([&] {
      auto [passes, waiting] = midi->pass_state();
      return passes > n && waiting;
    }));
  };
  {
    // Programs of their own, so that the test's process holds only the app's client when the
    // server goes: libjack closing several clients of a server that went, in one process,
    // deadlocked now and then in jack_client_close.
    Peer lamp({"sink", "Lamp"}), keys({"source", "Keys"});
    ASSERT_TRUE(lamp.ready()) << lamp.stop();
    ASSERT_TRUE(keys.ready()) << keys.stop();
    ASSERT_TRUE(midi->send_output("lamp", Bytes{0x90, 1, 1}));
    EXPECT_EQ(lamp.heard(1), (std::vector<Bytes>{{0x90, 1, 1}}));
    start_listening(devices, "fixture", true);
    pass();
    EXPECT_EQ(midi->open_inputs(), (Names{"Keys:out"}));
    ASSERT_TRUE(first->stop());
    lamp.abandon();
    keys.abandon();
  }
  // The server's end reaches our client: nothing is listed, the inputs are let go.
  EXPECT_TRUE(eventually([&] {
    auto list = midi->list_ports();
    return names(list, "inputs").empty() && names(list, "outputs").empty();
  })) << json::serialize(midi->list_ports());
  pass();
  EXPECT_TRUE(midi->open_inputs().empty());
  EXPECT_EQ(midi->send_output("lamp", Bytes{0x90, 2, 2}).error(), "No MIDI output called \"lamp\" (midi.devices() lists them).");

  test::JackServer second;  // another name: the facility's next client finds it through the environment
  ASSERT_TRUE(second.ready()) << "the second jackd did not start";
  auto lamp = test::VirtualPort::input("Lamp");
  auto keys = test::VirtualPort::output("Keys");
  EXPECT_TRUE(eventually([&] { return names(midi->list_ports(), "outputs") == Names{"Lamp:in"}; }))
      << json::serialize(midi->list_ports());
  auto sent = midi->send_output("lamp", Bytes{0x90, 3, 3});
  EXPECT_TRUE(sent) << (sent ? "" : sent.error());
  EXPECT_EQ(lamp->wait_received(1), (std::vector<Bytes>{{0x90, 3, 3}}));
  pass();
  EXPECT_EQ(midi->open_inputs(), (Names{"Keys:out"}));
  keys->send({0xB0, 7, 9});
  auto got = heard.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("value"), 9);
  EXPECT_EQ(got[0].at("device"), "Keys:out");
  start_listening(devices, "fixture", false);
  devices.midi.reset();
  midi.reset();
  EXPECT_EQ(lamp->wait_received(17).size(), 17u) << "the output's reset at the manager's end";
}

// The default backend, where the machine has an ALSA sequencer.
TEST(MidiAlsa, VirtualSequencerPortsAreListedOpenedAndSentTo) {
  if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq is missing)";
  ::unsetenv("TESSORAY_MIDI_API");
  util::VirtualClock clock;
  RtMidiOut keys(RtMidi::LINUX_ALSA, "Alsa Keys");
  keys.openVirtualPort("out");
  RtMidiIn lamp(RtMidi::LINUX_ALSA, "Alsa Lamp");
  lamp.openVirtualPort("in");
  Heard heard;
  Devices devices;
  devices.midi = std::make_shared<MidiManager>(make_port_facility(), clock);
  devices.midi->set_emitter(heard.emitter());
  auto list = devices.midi->list_ports();
  auto ins = names(list, "inputs");
  ASSERT_TRUE(std::any_of(ins.begin(), ins.end(), [](auto& n) { return n.starts_with("Alsa Keys:out"); })) << json::serialize(list);
  EXPECT_TRUE(devices.midi->send_output("alsa lamp", Bytes{0x90, 60, 1}));
  start_listening(devices, "fixture", true);
  ASSERT_TRUE(eventually([&] { return devices.midi->pass_state().second; }));
  std::vector<unsigned char> note{0x90, 62, 5};
  keys.sendMessage(&note);
  auto got = heard.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("note"), 62);
  start_listening(devices, "fixture", false);
}

}  // namespace
}  // namespace tessoray::devices::midi
