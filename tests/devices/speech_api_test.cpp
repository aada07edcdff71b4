// The speech and captions functions of plugins in the whole core, on a scripted recogniser:
// their limits and refusals, what they ask the app to hear, the confidence floor, and that a
// refused call leaves the plugin's listening as it was.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "powers_fixture.hpp"
#include "scripted_speech.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {

const char* kMain = R"(
heard = {}
function keep(tag) return function(h) heard[#heard + 1] = tag .. ":" .. h.phrase .. ":" .. h.confidence end end
function said() return table.concat(heard, ",") end
)";

struct SpeechApi : ::testing::Test {
  test::PoweredApp app{{{"fixture", {"microphone", "bus"}, kMain}, {"second", {"microphone"}, kMain}}};
  std::shared_ptr<test::SpeechScript> script = test::script_speech(*app.app);

  json::value info() {
    auto r = app.app->call("speech_info");
    EXPECT_TRUE(r.ok);
    return r.value;
  }
  // Waits (real time) until the plugin's handlers have kept `n` hearings; then what they kept.
  std::string said(const std::string& id, std::size_t n) {
    return until(id, "said()", [n](const std::string& got) {
      return std::count(got.begin(), got.end(), ':') >= static_cast<long>(2 * n);
    });
  }
  std::string until(const std::string& id, const std::string& expr, const std::function<bool(const std::string&)>& done) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      got = app.eval(id, "return " + expr);
      if (done(got)) break;
    }
    return got;
  }
};

TEST_F(SpeechApi, PhraseListsAreCheckedAndNormalizedBeforeTheyAreSent) {
  struct Case {
    std::string phrases;  // a Lua expression
    const char* error;    // nullptr: passes
    std::vector<std::string> sent;
  };
  const std::string sixty(60, 'a'), accents = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  const std::vector<Case> cases = {
      {"{}", "speech.listen takes 1 to 50 phrases", {}},
      {"(function() local t = {} for i = 1, 51 do t[i] = 'go' end return t end)()",
       "speech.listen takes 1 to 50 phrases", {}},
      {"(function() local t = {'go live'} for i = 2, 50 do t[i] = 'Go Live!' end return t end)()", nullptr, {"go live"}},
      {"{'!!!'}", "a phrase is a few words (up to 60 characters)", {}},
      {"{'ok', ''}", "a phrase is a few words (up to 60 characters)", {}},
      {"{'" + sixty + "b'}", "a phrase is a few words (up to 60 characters)", {}},
      {"{'" + sixty + "'}", nullptr, {sixty}},
      {"{'" + accents + "'}", nullptr, {accents}},
      {"{'Clip that!', 'clip   that', 'CLIP THAT', \"don't stop\"}", nullptr, {"clip that", "don't stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrases);
    auto before = script->newest_phrases();
    auto r = app.repl("fixture", std::string("return speech.listen(") + c.phrases + ", keep('a'))");
    if (c.error) {
      EXPECT_FALSE(r.second);
      EXPECT_NE(r.first.find(c.error), std::string::npos) << r.first;
      EXPECT_EQ(script->newest_phrases(), before);
    } else {
      EXPECT_TRUE(r.second) << r.first;
      auto sorted = c.sent;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(script->newest_phrases(), sorted);
    }
  }
  EXPECT_EQ(app.raised("fixture", "speech.listen, {'go'}, print, {confidence = 'HIGH'}"),
            "confidence is \"low\", \"medium\" or \"high\"");
  EXPECT_NE(app.raised("fixture", "speech.listen, {'go'}, print, 'high'").find("bad argument #3"), std::string::npos);
  // A confidence that isn't a text counts as absent.
  EXPECT_TRUE(app.repl("fixture", "return speech.listen({'go'}, print, {confidence = 3})").second);
  EXPECT_NE(app.raised("second", "captions.off, 'x'").find("bad argument #1"), std::string::npos);
}

TEST_F(SpeechApi, HeardPhrasesReachEachListingPluginAsItsFloorAllows) {
  app.eval("fixture", "speech.listen({'Clip that!'}, keep('high'), {confidence = 'high'})");
  app.eval("second", "speech.listen({'clip that', 'go live'}, keep('default'))");
  EXPECT_EQ(script->newest_phrases(), (std::vector<std::string>{"clip that", "go live"}));
  auto h = script->live(false);
  h.result("Clip that!", 1);   // medium: only the default floor
  h.result("CLIP THAT", 0);    // high: both
  h.result("clip that", 2);    // low: neither
  h.result("welcome back", 0); // listed by no one
  h.result("Go live", 3);      // rejected
  h.result("go live", 0);
  EXPECT_EQ(said("second", 3), "default:clip that:medium,default:clip that:high,default:go live:high");
  EXPECT_EQ(said("fixture", 1), "high:clip that:high");

  // A second call replaces the first: its handler and its phrases.
  app.eval("second", "speech.listen({'go live'}, keep('new'), {confidence = 'low'})");
  app.eval("second", "heard = {}");
  EXPECT_EQ(script->newest_phrases(), (std::vector<std::string>{"clip that", "go live"}));
  h = script->live(false);
  h.result("go live", 2);
  h.result("clip that", 0);
  EXPECT_EQ(said("second", 1), "new:go live:low");
  EXPECT_EQ(said("fixture", 1), "high:clip that:high,high:clip that:high");
  EXPECT_EQ(info().at("plugins"), (json::array{"Plugin fixture", "Plugin second"}));

  // Stopping twice is fine; the lists go, and with them the session.
  EXPECT_TRUE(app.repl("second", "speech.stop() speech.stop()").second);
  app.eval("fixture", "speech.stop()");
  EXPECT_EQ(info().at("listening"), false);
}

TEST_F(SpeechApi, ARefusedListenOrCaptionsOnLeavesTheAppListeningAsBefore) {
  // 200 handlers of other events: no room for a listener, so nothing may be sent.
  app.eval("fixture", "ids = {} for i = 1, 200 do ids[i] = bus.on('b' .. i, print) end");
  EXPECT_EQ(app.raised("fixture", "speech.listen, {'clip that'}, print"), "too many event handlers (the limit is 200)");
  EXPECT_EQ(app.raised("fixture", "captions.on, print"), "too many event handlers (the limit is 200)");
  EXPECT_EQ(info().at("listening"), false);
  EXPECT_EQ(script->alive_of(false) + script->alive_of(true), 0u);

  // With a listener among the 200, a new one takes its place.
  app.eval("fixture", "bus.off(ids[1])");
  app.eval("fixture", "speech.listen({'clip that'}, keep('one'))");
  app.eval("fixture", "speech.listen({'go live'}, keep('two'))");
  EXPECT_EQ(script->newest_phrases(), std::vector<std::string>{"go live"});
}

TEST_F(SpeechApi, CaptionsOffRemovesOnlyCaptionHandlers) {
  app.eval("fixture", "texts = {} first = captions.on(function(c) texts[#texts + 1] = c.text .. ':' .. tostring(c.final) end)");
  app.eval("fixture", "other = bus.on('x', print) second = captions.on(print)");
  EXPECT_EQ(info().at("captions"), true);
  script->live(true).hypothesis("welcome");
  EXPECT_EQ(until("fixture", "table.concat(texts, ',')", [](const std::string& t) { return !t.empty(); }), "welcome:false");

  // Another event's id is not a caption handler: it stays, and so do captions.
  EXPECT_EQ(app.eval("fixture", "return tostring(captions.off(other))"), "false");
  EXPECT_EQ(app.eval("fixture", "return tostring(captions.off(12345))"), "false");
  EXPECT_EQ(info().at("captions"), true);
  EXPECT_EQ(app.eval("fixture", "return tostring(captions.off(first))"), "true");
  EXPECT_EQ(info().at("captions"), true);
  EXPECT_EQ(app.eval("fixture", "return tostring(captions.off(second))"), "true");
  EXPECT_EQ(info().at("captions"), false);
  EXPECT_TRUE(script->wait([&] { return script->alive.empty(); }));
  // The bus handler is still there to remove.
  EXPECT_EQ(app.eval("fixture", "return tostring(bus.off(other))"), "true");
}

TEST_F(SpeechApi, AStoppingPluginStopsListening) {
  app.eval("second", "speech.listen({'go live'}, print) captions.on(print)");
  EXPECT_EQ(info().at("plugins"), (json::array{"Plugin second"}));
  app.manager().stop_plugin("second");
  EXPECT_EQ(info().at("listening"), false);
  EXPECT_EQ(info().at("plugins"), json::array());
}

}  // namespace
}  // namespace tessoray
