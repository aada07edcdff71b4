// One change to one light of each kind, against fakes that speak the lights' protocols:
// the bodies each kind is sent, the clamps, and what each failure answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "device_support.hpp"
#include "devices/lights/lights.hpp"
#include "lights/fake_lights.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::lights;
using fakes::LightMode;

// Each test puts a fake light on its own loopback address, builds a Light that points at it and
// passes changes through apply, which reads the light's stored key and runs the send under a
// virtual clock. The fake records what arrived, so the checks look at the recorded writes and at
// the error text the caller gets. One test's steps share the manager, its stored keys and the
// fake's mode, so their order matters: a key or a mode set midway decides how every later call
// ends.
class LightDrivers : public ::testing::Test {
 protected:
  test::TestApp t;
  // Taken from t, so it has to be declared after it: members are initialised in declaration order.
  std::shared_ptr<LightManager> m = test::devices_of(t).lights;
  util::VirtualClock clock;
  // The manager holds a pointer to the clock, not a copy, so moving clock in a test moves the
  // manager's time as well.
  void SetUp() override { m->clock = &clock; }

  // The key is read anew on each call, so a store_key between two calls takes effect on the
  // second. settle is run_task's hook for letting a fake catch up before time moves on.
  std::expected<void, std::string> apply(const Light& l, LightAction a, const test::Settle& settle = {}) {
    auto key = read_light_key(*m, l.id);
    return test::run_task(t, clock, apply_to_light(*m, l, key, a), true, settle);
  }
  // A failed ASSERT here leaves only this helper, not the test that called it. The entry's name
  // must be "light:" and the id, or read_light_key in apply won't find it.
  void store_key(const std::string& id, const std::string& key) {
    ASSERT_TRUE(m->secrets("light:" + id, devices::SecretOp::write(key)));
  }
  // With nothing recorded the expectation fails and a null value comes back, since back() on an
  // empty vector is undefined.
  static json::value last_body(const std::vector<fakes::Request>& rs) {
    EXPECT_FALSE(rs.empty());
    return rs.empty() ? json::value() : json::parse(rs.back().body);
  }
};

// Stands in the on/off place of a LightAction. The tables show that a change leaving it unset
// still turns the light on.
constexpr std::optional<bool> kUnset = std::nullopt;

TEST_F(LightDrivers, ElgatoBodies) {
  fakes::FakeElgato fake("127.0.0.11");
  Light strip{"elgato-00000001", LightKind::Elgato, "Strip", fake.address_text(), true};
  Light key_light{"elgato-00000002", LightKind::Elgato, "Key", fake.address_text(), false};
  auto lights_of = [](json::object light) { return json::value{{"numberOfLights", 1}, {"lights", json::array{light}}}; };
  struct Case {
    const Light* light;
    LightAction change;
    json::object sent;
  };
  // The strip takes colour and the key light doesn't, so red sent to the key light leaves just
  // "on". Black has a value of 0, raised to the floor of 3, and a given brightness of 40 replaces
  // blue's own 100. Temperatures go out in mireds held to 143 to 344: 2700 K is 370 and comes down
  // to 344, 10000 K is 100 and goes up to 143. A brightness of 200 is cut to 100.
  const Case cases[] = {
      {&strip, {kUnset, Rgb{255, 0, 0}, std::nullopt, std::nullopt}, {{"on", 1}, {"hue", 0}, {"saturation", 100}, {"brightness", 100}}},
      {&strip, {kUnset, Rgb{0, 0, 0}, std::nullopt, std::nullopt}, {{"on", 1}, {"hue", 0}, {"saturation", 0}, {"brightness", 3}}},
      {&strip, {true, Rgb{0, 0, 255}, std::uint8_t(40), std::nullopt}, {{"on", 1}, {"brightness", 40}, {"hue", 240}, {"saturation", 100}}},
      {&key_light, {kUnset, Rgb{255, 0, 0}, std::nullopt, std::nullopt}, {{"on", 1}}},
      {&key_light, {kUnset, Rgb{255, 0, 0}, std::nullopt, std::uint16_t(2700)}, {{"on", 1}, {"temperature", 344}}},
      {&key_light, {kUnset, std::nullopt, std::uint8_t(1), std::uint16_t(10000)}, {{"on", 1}, {"brightness", 3}, {"temperature", 143}}},
      // Off still carries what was given.
      {&key_light, {false, std::nullopt, std::uint8_t(200), std::nullopt}, {{"on", 0}, {"brightness", 100}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply(*c.light, c.change));
    // JSON objects compare equal whatever the order of their members, so the rows needn't list
    // them in the order the driver writes them.
    EXPECT_EQ(last_body(fake.writes()), lights_of(c.sent)) << json::serialize(c.sent);
    EXPECT_EQ(fake.writes().back().path, "/elgato/lights");
    EXPECT_EQ(fake.writes().back().method, "PUT");
  }
}

TEST_F(LightDrivers, HttpFailuresAnswerTheirSentences) {
  fakes::FakeElgato fake("127.0.0.12");
  Light l{"elgato-00000003", LightKind::Elgato, "Key", fake.address_text(), false};
  // No text means the change succeeds: an Elgato that answers with a page of HTML still counts as
  // changed. The 401 and 403 come through as bare codes here, while a Nanoleaf's 403 is turned
  // into a sentence about pairing.
  const std::pair<LightMode, std::optional<std::string>> cases[] = {
      {LightMode::Silent, "The light didn't answer. Check it's on and on the same network."},
      {LightMode::Unauthorized, "HTTP 401"},
      {LightMode::Forbidden, "HTTP 403"},
      {LightMode::ServerError, "The light answered with an error (500)."},
      {LightMode::Html, std::nullopt},
  };
  for (const auto& [mode, text] : cases) {
    fake.set_mode(mode);
    // An empty change is enough to make the driver send something, because an unset switch means
    // on.
    auto r = apply(l, {});
    if (text) {
      // Must stop the test on failure: error() may not be read from a result that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *text);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // Nothing listens: refused at once.
  Light gone{"elgato-00000004", LightKind::Elgato, "Gone", "127.0.0.13:9", false};
  EXPECT_EQ(apply(gone, {}).error(), "The light didn't answer. Check it's on and on the same network.");
  Light far{"elgato-00000005", LightKind::Elgato, "Far", "8.8.8.8", false};
  // A public address gets the address sentence rather than the one for a light that didn't answer.
  EXPECT_EQ(apply(far, {}).error(), "That isn't an address on your network (like 192.168.1.20).");
}

TEST_F(LightDrivers, SlowLightEndsAtTheWholeRequestLimit) {
  fakes::FakeElgato fake("127.0.0.14");
  fake.set_mode(LightMode::Slow);
  Light l{"elgato-00000006", LightKind::Elgato, "Key", fake.address_text(), false};
  // The caller can't tell a light that is too slow from one that is silent: both give the same
  // sentence.
  EXPECT_EQ(apply(l, {}).error(), "The light didn't answer. Check it's on and on the same network.");
}

TEST_F(LightDrivers, HueBodiesKeysAndErrors) {
  fakes::FakeHue fake("127.0.0.15");
  fake.set_user("user-1");
  Light l{"hue-00000007", LightKind::Hue, "Bridge", fake.address_text(), true};
  EXPECT_EQ(apply(l, {}).error(), "Press the round button on your Hue Bridge, then press Add again within 30 seconds.");
  // The missing key is noticed before anything is sent, so the bridge sees no request at all.
  EXPECT_TRUE(fake.requests().empty());
  store_key(l.id, "user-1");
  struct Case {
    LightAction change;
    json::value sent;
  };
  // Off sends "on" alone and drops the colour and brightness, unlike Elgato. Brightness goes from
  // percent to the bridge's scale, 50 * 254 / 100 = 127, and 0 is raised to 1. 10000 K is 100
  // mireds, raised to 153, while 2000 K is exactly 500 and stays. A colour without a brightness
  // sends no "bri".
  const Case cases[] = {
      {{false, Rgb{255, 0, 0}, std::uint8_t(50), std::nullopt}, {{"on", false}}},
      {{kUnset, Rgb{255, 0, 0}, std::nullopt, std::nullopt}, {{"on", true}, {"xy", {0.7006, 0.2993}}, {"transitiontime", 1}}},
      {{true, std::nullopt, std::uint8_t(50), std::uint16_t(10000)}, {{"on", true}, {"bri", 127}, {"ct", 153}, {"transitiontime", 1}}},
      {{true, std::nullopt, std::uint8_t(0), std::uint16_t(2000)}, {{"on", true}, {"bri", 1}, {"ct", 500}, {"transitiontime", 1}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply(l, c.change));
    auto w = fake.writes().back();
    EXPECT_EQ(w.path, "/api/user-1/groups/0/action");
    EXPECT_EQ(json::parse(w.body), c.sent);
  }
  // The bridge forgot the name.
  fake.set_user("someone-else");
  EXPECT_EQ(apply(l, {}).error(), "The Hue Bridge forgot Tessoray: remove it in Devices and add it again.");
  // A stored name that is not a plain word never reaches the bridge.
  store_key(l.id, "../../config");
  // Counts requests(), not writes(), so that a read with the bad name would show too.
  auto before = fake.requests().size();
  EXPECT_EQ(apply(l, {}).error(), "The Hue Bridge forgot Tessoray: remove it in Devices and add it again.");
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(LightDrivers, HueOtherErrorIsQuoted) {
  fakes::HttpServer bridge({.address = "127.0.0.16"});
  // The success comes first in the answer, so the change is seen to fail only if the later
  // elements are searched for an error as well.
  bridge.route("PUT", "/api/u/groups/0/action", [](const fakes::Request&) {
    return fakes::Response::json(R"([{"success":{"/groups/0/action/on":true}},{"error":{"type":7,"description":"invalid value, 9000, for parameter, ct"}}])");
  });
  Light l{"hue-00000008", LightKind::Hue, "Bridge", "127.0.0.16:" + std::to_string(bridge.port()), true};
  store_key(l.id, "u");
  EXPECT_EQ(apply(l, {}).error(), "The Hue Bridge said: invalid value, 9000, for parameter, ct");
}

TEST_F(LightDrivers, NanoleafBodiesAndTokens) {
  fakes::FakeNanoleaf fake("127.0.0.17");
  fake.set_token("tok1");
  Light l{"nanoleaf-00000009", LightKind::Nanoleaf, "Wall", fake.address_text(), true};
  EXPECT_EQ(apply(l, {}).error(),
            "Hold the power button on your Nanoleaf for 5 to 7 seconds until its lights flash, then press Add again.");
  store_key(l.id, "tok1");
  auto v = [](json::value x) { return json::value{{"value", x}}; };
  struct Case {
    LightAction change;
    json::value sent;
  };
  // The colour 128, 64, 0 has hue 30, full saturation and a value of 128 / 255, or 50 percent,
  // which is sent as brightness unless the change gives one, as the 90 does. Temperatures stay in
  // kelvin, held to 1200 to 6500.
  const Case cases[] = {
      {{false, Rgb{1, 2, 3}, std::nullopt, std::nullopt}, {{"on", v(false)}}},
      {{kUnset, Rgb{128, 64, 0}, std::nullopt, std::nullopt}, {{"on", v(true)}, {"hue", v(30)}, {"sat", v(100)}, {"brightness", v(50)}}},
      {{kUnset, Rgb{128, 64, 0}, std::uint8_t(90), std::nullopt}, {{"on", v(true)}, {"hue", v(30)}, {"sat", v(100)}, {"brightness", v(90)}}},
      {{kUnset, std::nullopt, std::uint8_t(200), std::uint16_t(1000)}, {{"on", v(true)}, {"ct", v(1200)}, {"brightness", v(100)}}},
      {{kUnset, std::nullopt, std::nullopt, std::uint16_t(9000)}, {{"on", v(true)}, {"ct", v(6500)}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply(l, c.change));
    auto w = fake.writes().back();
    EXPECT_EQ(w.path, "/api/v1/tok1/state");
    EXPECT_EQ(json::parse(w.body), c.sent);
  }
  // The stored token is still tok1, so the light now refuses it.
  fake.set_token("tok2");
  EXPECT_EQ(apply(l, {}).error(), "The Nanoleaf forgot Tessoray: remove it in Devices and add it again.");
  fake.set_mode(LightMode::Forbidden);
  EXPECT_EQ(apply(l, {}).error(), "The Nanoleaf forgot Tessoray: remove it in Devices and add it again.");
  // The token is still the wrong one, but the mode decides the answer: a 500 must not be reported
  // as a lost pairing.
  fake.set_mode(LightMode::ServerError);
  EXPECT_EQ(apply(l, {}).error(), "The light answered with an error (500).");
}

TEST_F(LightDrivers, GoveeDatagramsThirtyMillisecondsApart) {
  fakes::FakeGovee fake("127.0.0.18", [&] { return clock.now(); });
  Light l{"govee-0000000a", LightKind::Govee, "Strip", "127.0.0.18", true};
  auto start = clock.now();
  // The hook waits in real time until the fake is idle before the virtual clock moves, so each
  // datagram is stamped with the virtual time it was sent at.
  ASSERT_TRUE(apply(l, {true, Rgb{1, 2, 3}, std::uint8_t(0), std::nullopt},
                    [&] { t.wait_for([&] { return fake.idle(); }); }));
  ASSERT_TRUE(t.wait_for([&] { return fake.commands().size() == 3; }));
  auto cmds = fake.commands();
  // Compared as text, so the order of the members counts here too.
  EXPECT_EQ(json::serialize(cmds[0].message), R"({"msg":{"cmd":"turn","data":{"value":1}}})");
  EXPECT_EQ(json::serialize(cmds[1].message), R"({"msg":{"cmd":"brightness","data":{"value":1}}})");
  EXPECT_EQ(json::serialize(cmds[2].message),
            R"({"msg":{"cmd":"colorwc","data":{"color":{"r":1,"g":2,"b":3},"colorTemInKelvin":0}}})");
  // The three arrive at 0, 30 and 60 ms: the first goes out without a wait.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cmds[i].at - start, std::chrono::milliseconds(30 * i)) << i;
  // The send finished only after the last datagram's wait.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(90));
}

TEST_F(LightDrivers, GoveeStatusTakesTheLightsAddressOnly) {
  // Real time will do for this fake, as no arrival time is checked.
  fakes::FakeGovee light("127.0.0.19", [] { return std::chrono::steady_clock::now(); });
  Endpoint ep{{127, 0, 0, 19}, 4003};
  auto s = test::run_task(t, clock, govee_status(*m, ep, m->govee_status_port));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("brightness"), 80);
  // From the light's address but another port: still the light.
  light.reply_from("127.0.0.19");
  EXPECT_TRUE(test::run_task(t, clock, govee_status(*m, ep, m->govee_status_port)));
  // From another address: not the light's answer, so the query waits out its 1.5 s.
  light.reply_from("127.0.0.20");
  auto start = clock.now();
  // The clock moves only once the light has answered, so the answer did arrive in time.
  auto none = test::run_task(t, clock, govee_status(*m, ep, m->govee_status_port), /*govee_answers=*/false,
                             [&] { t.wait_for([&] { return light.status_queries() == 3 && light.idle(); }); });
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));
  // One query for each of the three calls: the last isn't repeated while it waits.
  EXPECT_EQ(light.status_queries(), 3u);
}

}  // namespace
}  // namespace tessoray
