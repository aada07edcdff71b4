// The tips feeds against local Streamlabs (Socket.IO 2 over wss) and StreamElements fakes:
// reading donations into tips, the token rules, the status each connection goes through,
// refusals, the growing wait between attempts on the virtual clock and its reset, and the
// pages' commands with their events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <map>

#include "device_support.hpp"
#include "devices/donations/donations.hpp"
#include "sys/secrets.hpp"
#include "tips/fake_tips.hpp"
#include "util/text.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::donations;
using namespace std::chrono_literals;
using Cue = fakes::FakeStreamlabs::Cue;

constexpr std::int64_t kNow = 1'767'225'600'123;
const std::string kToken = "sl-token_0123456789+ABC/x=";  // 26 bytes, with bytes that need encoding
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJjaGFubmVsIjoiMSJ9.c2lnbmF0dXJl";

// ---- tips and amounts ------------------------------------------------------------------

TEST(TipAmounts, FollowTheRules) {
  struct Case {
    const char* what;
    json::value value;
    json::value currency;
    json::value expect;
  };
  const Case cases[] = {
      {"text with commas and a blank, lower-case currency", "1,234.567", " usd ", json::object{{"value", 1234.57}, {"currency", "USD"}}},
      {"a number", 5, "EUR", json::object{{"value", 5.0}, {"currency", "EUR"}}},
      {"halves away from zero", 0.125, "GBP", json::object{{"value", 0.13}, {"currency", "GBP"}}},
      {"zero", 0, "JPY", json::object{{"value", 0.0}, {"currency", "JPY"}}},
      {"negative", -5, "USD", nullptr},
      {"text that is no number", "five", "USD", nullptr},
      {"text with trailing words", "5 dollars", "USD", nullptr},
      {"empty text", "", "USD", nullptr},
      {"two letters", 5, "US", nullptr},
      {"a digit", 5, "US1", nullptr},
      {"four letters", 5, "USDT", nullptr},
      {"a number as currency", 5, 840, nullptr},
      {"a boolean value", true, "USD", nullptr},
      {"too large for cents", 1.5e308, "USD", nullptr},
      // Text, as Streamlabs sends it: a comma is the decimal mark only when it is the one
      // separator and one or two digits follow; otherwise it groups thousands.
      {"a decimal comma", "5,00", "EUR", json::object{{"value", 5.0}, {"currency", "EUR"}}},
      {"a decimal comma and one digit", "12,5", "EUR", json::object{{"value", 12.5}, {"currency", "EUR"}}},
      {"a comma before three digits groups them", "5,000", "USD", json::object{{"value", 5000.0}, {"currency", "USD"}}},
      {"groups and a decimal point", "1,234,567.8", "USD", json::object{{"value", 1234567.8}, {"currency", "USD"}}},
      {"a decimal point", "3.50", "USD", json::object{{"value", 3.5}, {"currency", "USD"}}},
      {"blanks around the text", " 7 ", "USD", json::object{{"value", 7.0}, {"currency", "USD"}}},
      {"a group of two", "1,00,000", "INR", nullptr},
      {"a first group of four", "1000,000", "USD", nullptr},
      {"a dot before a comma", "1.000,50", "EUR", nullptr},
      {"two decimal points", "1.2.3", "USD", nullptr},
      {"a comma at the end", "5,", "USD", nullptr},
      {"a comma at the start", ",50", "USD", nullptr},
      {"a point at the start", ".5", "USD", nullptr},
      {"a point at the end", "5.", "USD", nullptr},
      {"a minus zero as text", "-0", "USD", nullptr},
      {"a plus sign", "+5", "USD", nullptr},
      {"an exponent", "1e306", "USD", nullptr},
      {"infinity", "inf", "USD", nullptr},
      {"hexadecimal", "0x10", "USD", nullptr},
      {"a blank inside", "5 00", "USD", nullptr},
      {"a minus zero as a number", -0.0, "USD", nullptr},
      {"a huge number", 1e306, "USD", nullptr},
      {"the largest amount", 1e9, "USD", json::object{{"value", 1e9}, {"currency", "USD"}}},
      {"just above it", "1000000000.01", "USD", nullptr},
      {"text too long to be money", json::string(40, '1'), "USD", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(amount(&c.value, &c.currency), c.expect) << c.what;
  json::value five = 5;
  EXPECT_EQ(amount(&five, nullptr), nullptr) << "missing currency";
  json::value usd = "USD";
  EXPECT_EQ(amount(nullptr, &usd), nullptr) << "missing value";
}

TEST(StreamlabsTips, TakeTheirPartsWithFallbacks) {
  struct Case {
    const char* what;
    json::value item;
    json::value event;
    std::string expect_id;
    std::string expect_name;
    std::string expect_message;
  };
  std::string long_name(80, 'n');
  std::string long_message(600, 'm');
  const Case cases[] = {
      {"integer id", json::object{{"id", 123}, {"name", "Ann"}, {"message", "hi"}}, json::object{}, "123", "Ann", "hi"},
      {"text id", json::object{{"id", "abc"}}, json::object{{"event_id", "ev"}}, "abc", "Someone", ""},
      {"fraction id falls back to the event id", json::object{{"id", 1.5}}, json::object{{"event_id", "ev-9"}}, "ev-9",
       "Someone", ""},
      {"fraction id without event id: the time", json::object{{"id", 1.5}}, json::object{}, std::to_string(kNow),
       "Someone", ""},
      {"id beyond 64 bits signed: the time", json::parse("{\"id\": 18446744073709551615}"), json::object{},
       std::to_string(kNow), "Someone", ""},
      {"80-character name is cut to 60", json::object{{"id", 1}, {"name", long_name}}, json::object{}, "1",
       std::string(60, 'n'), ""},
      {"an empty name stays empty", json::object{{"id", 1}, {"name", ""}}, json::object{}, "1", "", ""},
      // Characters that reorder or hide text are not shown: "Ann" with a right-to-left
      // override and zero-width spaces around it is "Ann", and the cut counts what is left.
      {"bidirectional and zero-width characters dropped",
       json::object{{"id", 1}, {"name", "\u202E\u200BA\u2066nn\u2069\u200D\uFEFF\u061C\u200E"}}, json::object{},
       "1", "Ann", ""},
      {"a name of hidden characters only", json::object{{"id", 1}, {"name", "\u200B\u202E"}}, json::object{}, "1", "",
       ""},
      {"the cut comes after the dropping",
       json::object{{"id", 1}, {"name", std::string(10, ' ') + "\u200B" + std::string(70, 'x')}}, json::object{}, "1",
       std::string(60, 'x'), ""},
      {"a name that is no text", json::object{{"id", 1}, {"name", 7}}, json::object{}, "1", "Someone", ""},
      {"message cut to 500, control characters dropped",
       json::object{{"id", 1}, {"message", "\x01" + long_message}}, json::object{}, "1", "Someone",
       std::string(500, 'm')},
  };
  for (const auto& c : cases) {
    auto tip = streamlabs_tip(c.item, c.event, kNow);
    EXPECT_EQ(tip.at("source"), "streamlabs") << c.what;
    EXPECT_EQ(tip.at("id"), json::value(c.expect_id)) << c.what;
    EXPECT_EQ(tip.at("name"), json::value(c.expect_name)) << c.what;
    EXPECT_EQ(tip.at("message"), json::value(c.expect_message)) << c.what;
    EXPECT_EQ(tip.at("ts"), kNow) << c.what;
    EXPECT_EQ(tip.at("amount"), nullptr) << c.what;
  }
  auto paid = streamlabs_tip(json::object{{"id", 2}, {"amount", "3.50"}, {"currency", "cad"}}, json::object{}, kNow);
  EXPECT_EQ(paid.at("amount"), (json::object{{"value", 3.5}, {"currency", "CAD"}}));
}

TEST(StreamElementsTips, TakeTheFirstPartThatIsThere) {
  struct Case {
    const char* what;
    json::value data;
    std::string expect_id;
    std::string expect_name;
  };
  const Case cases[] = {
      {"_id first", json::object{{"_id", "a"}, {"id", "b"}, {"transactionId", "c"}}, "a", "Someone"},
      {"then id", json::object{{"_id", 5}, {"id", "b"}, {"transactionId", "c"}}, "b", "Someone"},
      {"then transactionId", json::object{{"transactionId", "c"}}, "c", "Someone"},
      {"no id: the time", json::object{}, std::to_string(kNow), "Someone"},
      {"the user's name first",
       json::object{{"donation", json::object{{"user", json::object{{"username", "U"}}}, {"name", "N"}}},
                    {"username", "D"}},
       std::to_string(kNow), "U"},
      {"then the donation's name", json::object{{"donation", json::object{{"name", "N"}}}, {"username", "D"}},
       std::to_string(kNow), "N"},
      {"then the data's username", json::object{{"username", "D"}}, std::to_string(kNow), "D"},
      {"a name without its hidden characters", json::object{{"username", "\u202Eevil\u200B"}}, std::to_string(kNow),
       "evil"},
      {"data that is no object", json::value("x"), std::to_string(kNow), "Someone"},
  };
  for (const auto& c : cases) {
    auto tip = streamelements_tip(c.data, kNow);
    EXPECT_EQ(tip.at("source"), "streamelements") << c.what;
    EXPECT_EQ(tip.at("id"), json::value(c.expect_id)) << c.what;
    EXPECT_EQ(tip.at("name"), json::value(c.expect_name)) << c.what;
  }
  auto full = streamelements_tip(
      json::object{{"_id", "t1"},
                   {"donation", json::object{{"amount", 12.345}, {"currency", "usd"}, {"message", "gg"}}}},
      kNow);
  EXPECT_EQ(full.at("amount"), (json::object{{"value", 12.35}, {"currency", "USD"}}));
  EXPECT_EQ(full.at("message"), "gg");
}

TEST(TipsProtocol, AddressesAndMessages) {
  const std::pair<std::string, std::string> encoded[] = {
      {"abcXYZ019", "abcXYZ019"}, {"*-._", "*-._"}, {"a b", "a+b"}, {"+/=~", "%2B%2F%3D%7E"}, {"\xC3\xA9", "%C3%A9"}};
  for (const auto& [in, out] : encoded) EXPECT_EQ(util::form_urlencode(in), out) << in;
  EXPECT_EQ(streamlabs_url("wss://sockets.example", "a b+c"),
            "wss://sockets.example/socket.io/?token=a+b%2Bc&EIO=3&transport=websocket");
  EXPECT_EQ(json::parse(subscribe_message("jwt.x.y", 42)),
            (json::value{{"type", "subscribe"},
                         {"nonce", "tyx-42"},
                         {"data", {{"topic", "channel.tips"}, {"token", "jwt.x.y"}, {"token_type", "jwt"}}}}));
}

TEST(TipsSources, OnlyTheTwoServicesByExactName) {
  EXPECT_EQ(parse_source("streamlabs"), Source::Streamlabs);
  EXPECT_EQ(parse_source("streamelements"), Source::Streamelements);
  for (const char* bad : {"Streamlabs", "kofi", "", "streamlabs ", "stream"})
    EXPECT_EQ(parse_source(bad).error(), kNotASource) << bad;
}

// ---- the feeds against the fakes ---------------------------------------------------------

// An in-memory credential store that can be told to refuse writes.
struct MemorySecrets {
  std::mutex mu;
  std::map<std::string, std::string> values;
  bool refuse_writes = false;
  devices::SecretAccess access() {
    return [this](std::string_view user, const devices::SecretOp& op) -> std::optional<std::string> {
      std::lock_guard l(mu);
      if (op.kind == devices::SecretOp::Kind::Read) {
        auto it = values.find(std::string(user));
        if (it == values.end()) return std::nullopt;
        return it->second;
      }
      if (!op.value) {
        values.erase(std::string(user));
        return std::nullopt;
      }
      if (refuse_writes) return std::nullopt;
      values[std::string(user)] = *op.value;
      return std::string();
    };
  }
  std::optional<std::string> get(const std::string& user) {
    std::lock_guard l(mu);
    auto it = values.find(user);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

class TipFeeds : public ::testing::Test {
 protected:
  // What the tasks reach outlives the app, whose runtime runs them until it ends.
  util::VirtualClock clock{kNow};
  MemorySecrets secrets;
  std::mutex mu;
  std::vector<DonationEvent> events;
  test::TempDir dir;
  test::TestApp t;
  std::shared_ptr<DonationFeeds> feeds;

  void make(Endpoints e) {
    feeds = std::make_shared<DonationFeeds>(clock, t.app().runtime.executor(), secrets.access(), std::move(e));
    set_listener(*feeds, [this](const DonationEvent& ev) {
      std::lock_guard l(mu);
      events.push_back(ev);
    });
  }
  std::string ca_file(const std::string& pem) {
    auto p = dir / ("ca-" + std::to_string(files++) + ".pem");
    test::write_text(p, pem);
    return p.string();
  }
  void make_for(const fakes::FakeStreamlabs& sl) {
    Endpoints e;
    e.streamlabs = sl.base();
    e.ca_file = ca_file(sl.cert_pem());
    make(std::move(e));
  }
  void make_for(const fakes::FakeStreamElements& se) {
    Endpoints e;
    e.streamelements = se.base();
    e.ca_file = ca_file(se.cert_pem());
    make(std::move(e));
  }
  json::object entry(Source s) {
    return status_json(*feeds).as_array()[static_cast<std::size_t>(s)].as_object();
  }
  std::string status(Source s) { return std::string(entry(s).at("status").as_string()); }
  bool wait_status(Source s, const std::string& want) {
    return t.wait_for([&] { return status(s) == want; }, 20s);
  }
  std::vector<json::value> tips() {
    std::lock_guard l(mu);
    std::vector<json::value> out;
    for (auto& e : events)
      if (e.kind == DonationEvent::Kind::Tip) out.push_back(e.payload);
    return out;
  }
  // The statuses one source went through, as the listener heard them.
  std::vector<std::string> statuses(Source s) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.kind == DonationEvent::Kind::Changed)
        out.emplace_back(e.payload.as_array()[static_cast<std::size_t>(s)].at("status").as_string());
    return out;
  }
  // The statuses one source went through, once the listener has heard `n` of them: a status is
  // set before its event goes out, so the event may come a moment after status() shows it.
  std::vector<std::string> statuses_heard(Source s, std::size_t n) {
    (void)t.wait_for([&] { return statuses(s).size() >= n; });
    return statuses(s);
  }
  // Whether the task comes to sleep for exactly `d` from now.
  bool sleeps_for(util::Clock::Duration d) {
    auto until = clock.now() + d;
    return t.wait_for([&] { return clock.has_sleeper_until(until); }, 20s);
  }
  bool wait_then_advance(util::Clock::Duration d) {
    if (!sleeps_for(d)) return false;
    clock.advance(d);
    return true;
  }
  // The task ended: nothing of it sleeps on the clock any more.
  bool task_ended() {
    return t.wait_for([&] { return clock.sleepers() == 0; });
  }
  void TearDown() override {
    if (feeds)
      for (auto s : kSources) disconnect(*feeds, s);
  }

 private:
  int files = 0;
};

TEST_F(TipFeeds, StreamlabsConnectsPingsAndTurnsDonationsIntoTips) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  auto r = check_token(feeds, Source::Streamlabs, "  " + kToken + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(secrets.get("donations:streamlabs"), kToken) << "blanks around the token are removed before it is kept";
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  EXPECT_EQ(statuses_heard(Source::Streamlabs, 2), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(entry(Source::Streamlabs).at("linked"), true);
  EXPECT_EQ(entry(Source::Streamelements).at("status"), "off");

  ASSERT_EQ(sl.upgrades().size(), 1u);
  EXPECT_EQ(sl.upgrades()[0].query, "token=" + util::form_urlencode(kToken) + "&EIO=3&transport=websocket");
  ASSERT_TRUE(t.wait_for([&] { return sl.frames().size() == 1; }));
  EXPECT_EQ(sl.frames()[0], "2") << "a ping at once";
  ASSERT_TRUE(wait_then_advance(kPingEvery));
  ASSERT_TRUE(t.wait_for([&] { return sl.frames().size() == 2; }));
  EXPECT_EQ(sl.frames()[1], "2") << "and every 25 seconds";

  json::array many;
  for (int i = 0; i < 25; ++i) many.push_back(json::object{{"id", i}, {"name", "n" + std::to_string(i)}});
  ASSERT_TRUE(sl.emit(json::object{{"type", "follow"}, {"message", json::array{json::object{{"id", 99}}}}}));
  ASSERT_TRUE(sl.emit(json::object{{"type", "donation"}, {"message", many}}));
  ASSERT_TRUE(sl.emit(json::object{{"type", "donation"},
                                   {"message", json::object{{"id", "one"}, {"amount", 2}, {"currency", "usd"}}}}));
  ASSERT_TRUE(sl.send_raw("42[\"other\",{\"type\":\"donation\",\"message\":{\"id\":7}}]"));
  ASSERT_TRUE(sl.send_raw("42{not json"));
  ASSERT_TRUE(t.wait_for([&] { return tips().size() >= 21; }));
  auto got = tips();
  ASSERT_EQ(got.size(), 21u) << "the first 20 of an event's donations, then the single one";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i].at("id"), json::value(std::to_string(i)));
  EXPECT_EQ(got[20].at("id"), "one");
  EXPECT_EQ(got[20].at("amount"), (json::object{{"value", 2.0}, {"currency", "USD"}}));
  EXPECT_EQ(got[20].at("ts"), clock.wall_ms());
}

// A flood from a linked service: 40,000 tips at one instant; only the window's worth goes
// on, and the next window takes tips again, for each service on its own.
TEST_F(TipFeeds, AFloodOfTipsIsCutToTheWindow) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  json::array twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(json::object{{"id", i}, {"name", "flood"}});
  for (int e = 0; e < 2000; ++e) ASSERT_TRUE(sl.emit(json::object{{"type", "donation"}, {"message", twenty}})) << e;
  ASSERT_TRUE(t.wait_for([&] { return tips().size() >= kMaxTipsPerWindow; }));
  // Once the close is seen, whatever of the flood came before it has been read.
  sl.close_all();
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connecting"));
  EXPECT_EQ(tips().size(), kMaxTipsPerWindow);

  EXPECT_TRUE(take_tip(*feeds, Source::Streamelements)) << "the other service has its own window";
  EXPECT_FALSE(take_tip(*feeds, Source::Streamlabs));
  clock.advance(kTipWindow);
  for (std::size_t i = 0; i < kMaxTipsPerWindow; ++i) EXPECT_TRUE(take_tip(*feeds, Source::Streamlabs)) << i;
  EXPECT_FALSE(take_tip(*feeds, Source::Streamlabs));
}

TEST_F(TipFeeds, StreamlabsErrorPacketIsARefusalThatEndsTheTask) {
  fakes::FakeStreamlabs sl("another-token-entirely");
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "error"));
  EXPECT_EQ(entry(Source::Streamlabs).at("error"), kStreamlabsRefused);
  EXPECT_EQ(entry(Source::Streamlabs).at("linked"), true) << "the token stays stored";
  EXPECT_TRUE(task_ended()) << "a refused token is not tried again";
  EXPECT_EQ(sl.connections(), 1u);
}

// A close before the service's first packet is what a restart of the service looks like:
// only the third in a row counts as a refused token.
TEST_F(TipFeeds, StreamlabsThirdCloseBeforeAnyPacketIsARefusal) {
  fakes::FakeStreamlabs sl(kToken);
  sl.set_cue(Cue::CloseAtOnce);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_then_advance(2s));
  EXPECT_EQ(status(Source::Streamlabs), "connecting");
  ASSERT_TRUE(wait_then_advance(4s)) << "the second close is retried too";
  ASSERT_TRUE(wait_status(Source::Streamlabs, "error"));
  EXPECT_EQ(entry(Source::Streamlabs).at("error"), kStreamlabsRefused);
  EXPECT_EQ(sl.connections(), 3u);
}

TEST_F(TipFeeds, StreamlabsConfirmedConnectionStartsTheCountAgain) {
  fakes::FakeStreamlabs sl(kToken);
  sl.set_cue(Cue::CloseAtOnce);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(sleeps_for(2s));
  sl.set_cue(Cue::Accept);
  clock.advance(2s);
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  sl.set_cue(Cue::CloseAtOnce);
  sl.close_all();
  ASSERT_TRUE(wait_then_advance(4s));
  ASSERT_TRUE(wait_then_advance(8s));
  ASSERT_TRUE(sleeps_for(16s));
  EXPECT_EQ(status(Source::Streamlabs), "connecting") << "two closes since the confirmed connection";
  clock.advance(16s);
  ASSERT_TRUE(wait_status(Source::Streamlabs, "error")) << "the third one is a refusal";
}

TEST_F(TipFeeds, StreamlabsConnectionThatCloseAfterConfirmingIsRetried) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  sl.close_all();
  ASSERT_TRUE(wait_then_advance(2s));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  EXPECT_EQ(statuses_heard(Source::Streamlabs, 4),
            (std::vector<std::string>{"connecting", "connected", "connecting", "connected"}));
  EXPECT_EQ(sl.connections(), 2u);
}

TEST_F(TipFeeds, WaitsGrowFromTwoToSixtySeconds) {
  Endpoints e;
  e.streamlabs = "wss://127.0.0.1:1";  // nothing listens there
  make(std::move(e));
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  for (auto wait : {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    ASSERT_TRUE(wait_then_advance(wait)) << "a wait of " << wait.count() << " s";
    EXPECT_EQ(status(Source::Streamlabs), "connecting") << "failed attempts never show as errors";
  }
}

TEST_F(TipFeeds, WaitReturnsToTwoSecondsAfterAConnectionThatLastedAMinute) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  sl.close_all();
  ASSERT_TRUE(wait_then_advance(2s));
  ASSERT_TRUE(t.wait_for([&] { return sl.open_connections() == 1 && status(Source::Streamlabs) == "connected"; }));
  sl.close_all();
  ASSERT_TRUE(wait_then_advance(4s)) << "short connections leave the wait growing";
  ASSERT_TRUE(t.wait_for([&] { return sl.open_connections() == 1 && status(Source::Streamlabs) == "connected"; }));
  ASSERT_TRUE(wait_then_advance(kPingEvery));
  ASSERT_TRUE(wait_then_advance(kPingEvery));
  ASSERT_TRUE(wait_then_advance(kPingEvery));
  sl.close_all();
  ASSERT_TRUE(wait_then_advance(2s)) << "75 s of connection: back to the first wait";
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
}

TEST_F(TipFeeds, StreamElementsSubscribesAndReadsTips) {
  fakes::FakeStreamElements se(kJwt);
  make_for(se);
  ASSERT_TRUE(check_token(feeds, Source::Streamelements, kJwt));
  ASSERT_TRUE(wait_status(Source::Streamelements, "connected"));
  ASSERT_EQ(se.frames().size(), 1u);
  EXPECT_EQ(json::parse(se.frames()[0]), json::parse(subscribe_message(kJwt, kNow)));
  ASSERT_TRUE(se.tip(json::object{{"_id", "tip-1"},
                                  {"donation", json::object{{"user", json::object{{"username", "Bo"}}},
                                                            {"amount", 3},
                                                            {"currency", "EUR"},
                                                            {"message", "hello"}}}}));
  ASSERT_TRUE(se.send_raw(R"({"type":"message","topic":"channel.follows","data":{"_id":"f"}})"));
  ASSERT_TRUE(se.send_raw("[1,2]"));
  ASSERT_TRUE(se.tip(json::object{{"_id", "tip-2"}}));
  ASSERT_TRUE(t.wait_for([&] { return tips().size() >= 2; }));
  auto got = tips();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json::value{{"source", "streamelements"},
                                 {"id", "tip-1"},
                                 {"name", "Bo"},
                                 {"amount", {{"value", 3.0}, {"currency", "EUR"}}},
                                 {"message", "hello"},
                                 {"ts", kNow}}));
  EXPECT_EQ(got[1].at("id"), "tip-2");
}

TEST_F(TipFeeds, StreamElementsErrorsRefuseOrRetry) {
  struct Case {
    std::optional<std::string> error;
    bool refused;
  };
  const Case cases[] = {{"unauthorized", true}, {"invalid token", true}, {"", false}, {"rate limited", false}};
  for (const auto& c : cases) {
    fakes::FakeStreamElements se(kJwt);
    se.set_error(c.error);
    make_for(se);
    ASSERT_TRUE(check_token(feeds, Source::Streamelements, kJwt));
    if (c.refused) {
      ASSERT_TRUE(wait_status(Source::Streamelements, "error")) << *c.error;
      EXPECT_EQ(entry(Source::Streamelements).at("error"), kStreamelementsRefused);
    } else {
      ASSERT_TRUE(wait_then_advance(2s)) << *c.error << ": tried again after the first wait";
      ASSERT_TRUE(t.wait_for([&] { return se.connections() == 2; })) << *c.error;
      EXPECT_EQ(status(Source::Streamelements), "connecting");
    }
    disconnect(*feeds, Source::Streamelements);
  }
  fakes::FakeStreamElements wrong("a-different-jwt-token-here");
  make_for(wrong);
  ASSERT_TRUE(check_token(feeds, Source::Streamelements, kJwt));
  ASSERT_TRUE(wait_status(Source::Streamelements, "error")) << "a token the service does not know";
}

TEST_F(TipFeeds, TokenRules) {
  Endpoints e;
  e.streamlabs = e.streamelements = "wss://127.0.0.1:1";
  make(std::move(e));
  struct Case {
    const char* what;
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"19 bytes", std::string(19, 'a'), false},
      {"20 bytes", std::string(20, 'a'), true},
      {"4000 bytes", std::string(4000, 'a'), true},
      {"4001 bytes", std::string(4001, 'a'), false},
      {"a space inside", "abcdefghij klmnopqrstu", false},
      {"a byte beyond ASCII", "abcdefghijklmnopqrst\xC3\xA9", false},
      {"a control character", "abcdefghijklmnopqrst\x7F", false},
      {"20 bytes with blanks around", "\t " + std::string(20, 'b') + " \r\n", true},
  };
  for (const auto& c : cases) {
    for (auto s : kSources) {
      auto r = check_token(feeds, s, c.token);
      EXPECT_EQ(r.has_value(), c.ok) << c.what;
      if (!c.ok) {
        EXPECT_EQ(r.error(), s == Source::Streamlabs ? kStreamlabsTokenHint : kStreamelementsTokenHint);
      }
    }
  }
  EXPECT_EQ(secrets.get("donations:streamlabs"), std::string(20, 'b'));
  secrets.refuse_writes = true;
  disconnect(*feeds, Source::Streamlabs);
  auto r = check_token(feeds, Source::Streamlabs, std::string(30, 'c'));
  EXPECT_EQ(r.error(), kTokenNotKept);
  EXPECT_EQ(status(Source::Streamlabs), "off") << "a token that was not kept starts nothing";
}

TEST_F(TipFeeds, DisconnectStopsTheTaskAndForgetsTheToken) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  auto out = disconnect(*feeds, Source::Streamlabs);
  EXPECT_EQ(out.as_array()[0], (json::value{{"source", "streamlabs"}, {"linked", false}, {"status", "off"}, {"error", nullptr}}));
  EXPECT_FALSE(secrets.get("donations:streamlabs"));
  ASSERT_TRUE(t.wait_for([&] { return sl.open_connections() == 0; }));
  EXPECT_TRUE(task_ended());
  EXPECT_EQ(sl.connections(), 1u);
  EXPECT_EQ(status(Source::Streamlabs), "off") << "the stopped task leaves the status alone";

  {
    std::lock_guard l(secrets.mu);
    secrets.values["donations:streamelements"] = "left over";
  }
  auto never = disconnect(*feeds, Source::Streamelements);
  EXPECT_EQ(never.as_array()[1].at("status"), "off");
  EXPECT_FALSE(secrets.get("donations:streamelements")) << "a source that never ran still loses its token";
}

TEST_F(TipFeeds, ConnectingAgainReplacesTheOlderTask) {
  fakes::FakeStreamlabs sl(kToken);
  make_for(sl);
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(t.wait_for([&] { return sl.connections() == 2 && sl.open_connections() == 1; }))
      << sl.connections() << " connections made, " << sl.open_connections() << " open, the status "
      << status(Source::Streamlabs);
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  ASSERT_TRUE(sl.emit(json::object{{"type", "donation"}, {"message", json::object{{"id", "x"}}}}));
  ASSERT_TRUE(t.wait_for([&] { return tips().size() == 1; }));
  EXPECT_EQ(sl.connections(), 2u);
}

TEST_F(TipFeeds, StartsTheStoredSourcesStreamlabsFirst) {
  fakes::FakeStreamlabs sl(kToken);
  fakes::FakeStreamElements se(kJwt);
  Endpoints e;
  e.streamlabs = sl.base();
  e.streamelements = se.base();
  e.ca_file = ca_file(sl.cert_pem() + se.cert_pem());
  {
    std::lock_guard l(secrets.mu);
    secrets.values["donations:streamlabs"] = kToken;
    secrets.values["donations:streamelements"] = kJwt;
  }
  make(std::move(e));
  start_stored(feeds);
  {
    std::lock_guard l(mu);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].payload.as_array()[0].at("status"), "connecting");
    EXPECT_EQ(events[0].payload.as_array()[1].at("status"), "off") << "Streamlabs first";
  }
  ASSERT_TRUE(wait_status(Source::Streamlabs, "connected"));
  ASSERT_TRUE(wait_status(Source::Streamelements, "connected"));
}

TEST_F(TipFeeds, TheTokenReachesNoLogLine) {
  fakes::FakeStreamlabs sl(kToken);
  sl.set_cue(Cue::CloseAtOnce);
  make_for(sl);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(wait_then_advance(2s));
  ASSERT_TRUE(wait_then_advance(4s));
  ASSERT_TRUE(wait_status(Source::Streamlabs, "error"));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[donations]"), std::string::npos) << "the closes were logged";
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(util::form_urlencode(kToken)), std::string::npos) << log;
  EXPECT_EQ(log.find("token="), std::string::npos) << log;
}

// ---- the pages' commands and events --------------------------------------------------------

class TipCommands : public ::testing::Test {
 protected:
  fakes::FakeStreamlabs sl{kToken};
  test::TempDir dir;
  std::optional<test::TestApp> t_;
  void SetUp() override {
    auto ca = dir / "ca.pem";
    test::write_text(ca, sl.cert_pem());
    ::setenv("TESSORAY_STREAMLABS_URL", sl.base().c_str(), 1);
    ::setenv("TESSORAY_TIPS_CA_FILE", ca.c_str(), 1);
  }
  void TearDown() override {
    if (t_) t_->call("donations_disconnect", json::object{{"source", "streamlabs"}});
    t_.reset();
    ::unsetenv("TESSORAY_STREAMLABS_URL");
    ::unsetenv("TESSORAY_TIPS_CA_FILE");
    secrets::remove("donations:streamlabs");
    secrets::remove("donations:streamelements");
  }
  test::TestApp& t() {
    if (!t_) t_.emplace(dir.path() / "data");
    return *t_;
  }
  std::string status(const char* source) {
    auto r = t().call("donations_info");
    for (auto& e : r.value.as_array())
      if (e.at("source") == source) return std::string(e.at("status").as_string());
    return {};
  }
};

TEST_F(TipCommands, ConnectReachesTheServiceAndTipsReachTheMainWindow) {
  ASSERT_TRUE(t().shell().create_window({.label = "main"}));
  auto off = t().call("donations_info");
  EXPECT_EQ(off.value, (json::value{{{"source", "streamlabs"}, {"linked", false}, {"status", "off"}, {"error", nullptr}},
                                    {{"source", "streamelements"}, {"linked", false}, {"status", "off"}, {"error", nullptr}}}));
  auto r = t().call("donations_connect", json::object{{"source", "streamlabs"}, {"token", kToken}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value.as_array()[0].at("linked"), true);
  EXPECT_EQ(secrets::get("donations:streamlabs"), kToken) << "kept in the credential store";
  ASSERT_TRUE(t().wait_for([&] { return status("streamlabs") == "connected"; }, 20s));
  auto changed = t().events_named("donations://changed");
  ASSERT_FALSE(changed.empty());
  for (auto& e : changed) EXPECT_EQ(e.target, "all");
  ASSERT_TRUE(sl.emit(json::object{{"type", "donation"}, {"message", json::array{json::object{{"id", 5}, {"name", "Al"}}}}}));
  ASSERT_TRUE(t().wait_for([&] { return !t().events_named("donations://tip").empty(); }));
  auto tip = t().events_named("donations://tip").at(0);
  EXPECT_EQ(tip.target, "main");
  EXPECT_EQ(tip.payload.at("name"), "Al");
  EXPECT_EQ(tip.payload.at("id"), "5");

  auto gone = t().call("donations_disconnect", json::object{{"source", "streamlabs"}});
  ASSERT_TRUE(gone.ok);
  EXPECT_EQ(gone.value.as_array()[0].at("status"), "off");
  EXPECT_FALSE(secrets::get("donations:streamlabs"));
}

TEST_F(TipCommands, RefusalsAreTheirSentences) {
  struct Case {
    const char* command;
    json::object args;
    const char* sentence;
  };
  const Case cases[] = {
      {"donations_connect", {{"source", "kofi"}, {"token", kToken}}, kNotASource},
      {"donations_disconnect", {{"source", "Streamlabs"}}, kNotASource},
      {"donations_connect", {{"source", "streamlabs"}, {"token", "short"}}, kStreamlabsTokenHint},
      {"donations_connect", {{"source", "streamelements"}, {"token", "has a space in it, sadly"}}, kStreamelementsTokenHint},
  };
  for (const auto& c : cases) {
    auto r = t().call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error(), c.sentence) << c.command;
  }
  EXPECT_EQ(status("streamlabs"), "off");
  EXPECT_EQ(status("streamelements"), "off");
  EXPECT_EQ(sl.connections(), 0u);
}

TEST_F(TipCommands, AStoredTokenConnectsAtStart) {
  ASSERT_TRUE(secrets::set("donations:streamlabs", kToken));
  ASSERT_TRUE(t().wait_for([&] { return status("streamlabs") == "connected"; }, 20s));
  EXPECT_EQ(status("streamelements"), "off");
  EXPECT_EQ(sl.connections(), 1u);
}

}  // namespace
}  // namespace tessoray
