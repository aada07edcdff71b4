// MIDI without a backend: decoding, the send rules, and the failures no backend makes on
// demand (an output that won't open, a send that fails, a port gone between two listings,
// an input thread that can't start), on a fake facility below the manager.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <system_error>
#include <thread>

#include "devices/devices.hpp"
#include "devices/midi/midi.hpp"
#include "util/clock.hpp"

namespace json = boost::json;
namespace tessoray::devices::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MidiDecode, ChannelMessagesAndWhatPluginsNeverHear) {
  struct Case {
    Bytes in;
    const char* want;  // the message as JSON, or empty for none
  };
  const Case cases[] = {
      {{0x90, 60, 100}, R"({"type":"note_on","note":60,"velocity":100,"channel":1,"device":"Pad","bytes":[144,60,100]})"},
      {{0x9F, 61, 0}, R"({"type":"note_off","note":61,"velocity":0,"channel":16,"device":"Pad","bytes":[159,61,0]})"},
      {{0x90, 0x3C}, R"({"type":"note_off","note":60,"velocity":0,"channel":1,"device":"Pad","bytes":[144,60]})"},
      {{0x83, 62, 40}, R"({"type":"note_off","note":62,"velocity":40,"channel":4,"device":"Pad","bytes":[131,62,40]})"},
      {{0xA1, 64, 90}, R"({"type":"aftertouch","note":64,"pressure":90,"channel":2,"device":"Pad","bytes":[161,64,90]})"},
      {{0xB2, 7, 127}, R"({"type":"cc","controller":7,"value":127,"channel":3,"device":"Pad","bytes":[178,7,127]})"},
      {{0xC5, 12}, R"({"type":"program","program":12,"channel":6,"device":"Pad","bytes":[197,12]})"},
      {{0xDE, 33}, R"({"type":"channel_pressure","pressure":33,"channel":15,"device":"Pad","bytes":[222,33]})"},
      {{0xE0, 0x00, 0x40}, R"({"type":"pitch","value":0,"channel":1,"device":"Pad","bytes":[224,0,64]})"},
      {{0xE0, 0x7F, 0x7F}, R"({"type":"pitch","value":8191,"channel":1,"device":"Pad","bytes":[224,127,127]})"},
      {{0xE0, 0x00, 0x00}, R"({"type":"pitch","value":-8192,"channel":1,"device":"Pad","bytes":[224,0,0]})"},
      {{0xE0}, R"({"type":"pitch","value":-8192,"channel":1,"device":"Pad","bytes":[224]})"},
      // A longer message keeps its first three bytes.
      {{0xB0, 1, 2, 3}, R"({"type":"cc","controller":1,"value":2,"channel":1,"device":"Pad","bytes":[176,1,2]})"},
      {{}, ""},
      {{0x3C, 100}, ""},               // data without a status byte
      {{0xF0, 0x7E, 0x01, 0xF7}, ""},  // system exclusive
      {{0xF8}, ""},                    // clock
      {{0xFE}, ""},                    // active sensing
      {{0xFF}, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_message("Pad", c.in);
    if (*c.want == 0) {
      EXPECT_FALSE(got) << json::serialize(*got);
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(json::value(*got), json::parse(c.want));
    }
  }
}

TEST(MidiSendRules, OneToThreeBytesOrSystemExclusive) {
  EXPECT_FALSE(sendable(Bytes{}));
  EXPECT_TRUE(sendable(Bytes{0xC0}));
  EXPECT_TRUE(sendable(Bytes{0x90, 60, 1}));
  EXPECT_FALSE(sendable(Bytes{0x90, 60, 1, 2}));
  EXPECT_TRUE(sendable(Bytes{0xF0, 1, 2, 3, 4, 0xF7}));
  auto reset = reset_messages();
  ASSERT_EQ(reset.size(), 16u);
  for (std::uint8_t ch = 0; ch < 16; ++ch) EXPECT_EQ(reset[ch], (Bytes{static_cast<std::uint8_t>(0xB0 + ch), 123, 0}));
}

// Outputs and inputs by name; what was sent and reset is recorded.
struct FakePorts final : PortFacility {
  std::mutex mu;
  std::vector<std::string> inputs, outputs;
  // Listings to answer before `outputs`, oldest first (a port that goes between two listings).
  std::deque<std::vector<std::string>> output_listings;
  bool open_fails = false;
  bool send_fails = false;
  // One more each time the backend goes away and comes back (a JACK server that ends and
  // starts again): the outputs opened before fail from then on.
  int backend_life = 0;
  int opened = 0;
  std::vector<std::pair<std::string, Bytes>> sent;
  std::vector<std::string> reset;

  struct Out final : OutputPort {
    FakePorts* f;
    std::string name;
    int life;
    Out(FakePorts* f, std::string n) : f(f), name(std::move(n)), life(f->backend_life) {}
    ~Out() override {
      std::lock_guard l(f->mu);
      f->reset.push_back(name);
    }
    bool send(std::span<const std::uint8_t> m) override {
      std::lock_guard l(f->mu);
      if (f->send_fails || life != f->backend_life || !sendable(m)) return false;
      f->sent.push_back({name, Bytes(m.begin(), m.end())});
      return true;
    }
    bool alive() const override {
      std::lock_guard l(f->mu);
      return life == f->backend_life;
    }
  };
  std::vector<std::string> input_names() override {
    std::lock_guard l(mu);
    return inputs;
  }
  std::vector<std::string> output_names() override {
    std::lock_guard l(mu);
    if (!output_listings.empty()) {
      auto next = output_listings.front();
      output_listings.pop_front();
      return next;
    }
    return outputs;
  }
  std::unique_ptr<InputPort> open_input(const std::string&, InputCallback) override { return nullptr; }
  std::unique_ptr<OutputPort> open_output(const std::string& name) override {
    std::lock_guard l(mu);
    if (open_fails) return nullptr;
    ++opened;
    return std::make_unique<Out>(this, name);
  }
};

class MidiFailures : public ::testing::Test {
 protected:
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  util::VirtualClock clock;
};

TEST_F(MidiFailures, AnOutputThatWontOpenIsTriedAgainOnTheNextSend) {
  ports->outputs = {"Lights:in"};
  MidiManager m(ports, clock);
  ports->open_fails = true;
  EXPECT_EQ(m.send_output("lights", Bytes{0x90, 1, 2}).error(),
            "Couldn't open that MIDI output (another program may be using it).");
  EXPECT_TRUE(m.open_outputs().empty());
  ports->open_fails = false;
  EXPECT_TRUE(m.send_output("lights", Bytes{0x90, 1, 2}));
  EXPECT_EQ(m.open_outputs(), std::vector<std::string>{"Lights:in"});
  EXPECT_EQ(ports->sent.size(), 1u);
}

TEST_F(MidiFailures, AFailedSendClosesTheOutputAndTheNextSendReopensIt) {
  ports->outputs = {"Lights:in"};
  MidiManager m(ports, clock);
  ASSERT_TRUE(m.send_output("Lights:in", Bytes{0x90, 1, 2}));
  ports->send_fails = true;
  EXPECT_EQ(m.send_output("Lights:in", Bytes{0x90, 1, 2}).error(), "Couldn't send to that MIDI output (was it unplugged?).");
  EXPECT_TRUE(m.open_outputs().empty());
  EXPECT_EQ(ports->reset, std::vector<std::string>{"Lights:in"});
  ports->send_fails = false;
  EXPECT_TRUE(m.send_output("Lights:in", Bytes{0x90, 1, 2}));
  EXPECT_EQ(ports->opened, 2);
  // What the facility refuses is a failed send too: four bytes that aren't system exclusive.
  EXPECT_EQ(m.send_output("Lights:in", Bytes{0x90, 1, 2, 3}).error(),
            "Couldn't send to that MIDI output (was it unplugged?).");
  EXPECT_EQ(ports->reset.size(), 2u);
}

// A send to an output whose backend went away since it opened opens it again, instead of
// failing once on the dead port first.
TEST_F(MidiFailures, AnOutputWhoseBackendWentAwayIsOpenedAgainByTheNextSend) {
  ports->outputs = {"Lights:in"};
  MidiManager m(ports, clock);
  ASSERT_TRUE(m.send_output("lights", Bytes{0x90, 1, 2}));
  {
    std::lock_guard l(ports->mu);
    ++ports->backend_life;
  }
  EXPECT_TRUE(m.send_output("lights", Bytes{0x90, 3, 4}));
  EXPECT_EQ(ports->opened, 2);
  EXPECT_EQ(ports->reset, std::vector<std::string>{"Lights:in"});
  EXPECT_EQ(ports->sent.back(), (std::pair<std::string, Bytes>{"Lights:in", {0x90, 3, 4}}));
  EXPECT_EQ(m.open_outputs(), std::vector<std::string>{"Lights:in"});
}

TEST_F(MidiFailures, APortGoneBetweenTheTwoListingsWentAway) {
  ports->outputs = {};
  ports->output_listings = {{"Lights:in"}};
  MidiManager m(ports, clock);
  EXPECT_EQ(m.send_output("lights", Bytes{0x90, 1, 2}).error(), "That MIDI output went away.");
  EXPECT_EQ(ports->opened, 0);
  EXPECT_EQ(m.send_output("lights", Bytes{0x90, 1, 2}).error(),
            "No MIDI output called \"lights\" (midi.devices() lists them).");
}

TEST_F(MidiFailures, TheManagerGoingResetsEveryOpenOutput) {
  ports->outputs = {"A:in", "B:in"};
  {
    MidiManager m(ports, clock);
    ASSERT_TRUE(m.send_output("a:in", Bytes{0xB0, 1, 2}));
    ASSERT_TRUE(m.send_output("b:in", Bytes{0xB0, 1, 2}));
  }
  std::sort(ports->reset.begin(), ports->reset.end());
  EXPECT_EQ(ports->reset, (std::vector<std::string>{"A:in", "B:in"}));
}

TEST_F(MidiFailures, AnInputThreadThatCantStartSetsListeningBackAndSaysSo) {
  int tries = 0;
  auto refuse = [&](std::function<void()>) -> std::thread {
    ++tries;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  Devices d;
  d.midi = std::make_shared<MidiManager>(ports, clock, refuse);
  testing::internal::CaptureStderr();
  start_listening(d, "a", true);
  auto said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d.midi->listening());
  EXPECT_NE(said.find("[midi] couldn't start the MIDI input thread"), std::string::npos) << said;
  EXPECT_EQ(json::value_to<bool>(d.midi->list_ports().at("listening")), false);
  // The next listener tries again.
  start_listening(d, "b", true);
  EXPECT_EQ(tries, 2);
}

// Two plugin threads change the listeners at once and reach the manager in the other order
// than they changed the set: a late, older change must not undo a newer one.
TEST_F(MidiFailures, ListeningFollowsTheLatestChangeOfTheListeners) {
  MidiManager m(ports, clock);
  // a starts ({a}), then stops ({}); the stop arrives first.
  auto a_starts = m.next_change();
  auto a_stops = m.next_change();
  m.listeners_changed(a_stops, 0);
  m.listeners_changed(a_starts, 1);
  EXPECT_FALSE(m.listening());
  // b starts ({b}), c starts ({b, c}), b stops ({c}); the stop arrives before c's start.
  auto b_starts = m.next_change();
  auto c_starts = m.next_change();
  auto b_stops = m.next_change();
  m.listeners_changed(b_starts, 1);
  m.listeners_changed(b_stops, 1);
  m.listeners_changed(c_starts, 2);
  EXPECT_TRUE(m.listening());
  // c stops ({}), arriving after b's start had been held back longest.
  auto c_stops = m.next_change();
  m.listeners_changed(c_stops, 0);
  m.listeners_changed(b_starts, 1);
  EXPECT_FALSE(m.listening());
  EXPECT_EQ(json::value_to<bool>(m.list_ports().at("listening")), false);
}

}  // namespace
}  // namespace tessoray::devices::midi
