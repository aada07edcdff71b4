// Speech in the whole core on a scripted recogniser: the pages' commands and the events they
// see, and what a plugin's listening asks of the manager through the platform.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/speech/manager.hpp"
#include "plugins/manager/manager.hpp"
#include "scripted_speech.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {

json::value status(std::vector<std::string> plugins, bool listening, bool captions, json::value error = nullptr) {
  json::array names;
  for (auto& p : plugins) names.emplace_back(p);
  return json::object{{"available", true}, {"language", "en-US"}, {"listening", listening},
                      {"captions", captions}, {"plugins", names},  {"error", error}};
}

struct SpeechApp : ::testing::Test {
  test::TestApp t;
  // Declared after the app because script_speech puts the recogniser into that app's devices, and
  // members are initialised in the order they are declared.
  std::shared_ptr<test::SpeechScript> script = test::script_speech(t);

  json::value ok(const std::string& cmd, json::value args = json::object()) {
    auto r = t.call(cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
    // A refused command gives null, so the caller's comparison fails as well instead of using a
    // result that isn't there.
    return r.ok ? r.value : json::value();
  }
  std::vector<json::value> changes() {
    std::vector<json::value> out;
    for (auto& e : t.events_named("speech://changed")) {
      EXPECT_EQ(e.target, "all");
      out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(SpeechApp, CaptionSwitchStartsOneSessionAndEachChangeIsAnnouncedOnce) {
  EXPECT_EQ(ok("speech_info"), status({}, false, false));
  EXPECT_EQ(ok("captions_set", {{"on", true}}), status({"Live captions"}, true, true));
  // Switching on what is already on keeps the one session; the two calls together leave two events
  // with equal payloads.
  EXPECT_EQ(ok("captions_set", {{"on", true}}), status({"Live captions"}, true, true));
  EXPECT_EQ(script->alive_of(true), 1u);
  EXPECT_EQ(changes(), (std::vector<json::value>{status({"Live captions"}, true, true),
                                                 status({"Live captions"}, true, true)}));

  // What the session hears goes to the main window, hypotheses first.
  t.clear_events();
  ASSERT_TRUE(t.shell().create_window({.label = "main"}));
  auto h = script->live(true);
  h.hypothesis("welcome back");
  // 2 is a low confidence, yet the text still arrives as a final caption: no floor holds it back
  // as one would a phrase.
  h.result("welcome back to the stream", 2);
  // Both events must be in before caps[0] and caps[1] are read below.
  ASSERT_TRUE(t.wait_for([&] { return t.events_named("captions://text").size() == 2; }));
  auto caps = t.events_named("captions://text");
  EXPECT_EQ(caps[0].target, "main");
  EXPECT_EQ(caps[0].payload, (json::value{{"text", "welcome back"}, {"final", false}}));
  EXPECT_EQ(caps[1].payload, (json::value{{"text", "welcome back to the stream"}, {"final", true}}));

  t.clear_events();
  EXPECT_EQ(ok("captions_set", {{"on", false}}), status({}, false, false));
  EXPECT_TRUE(script->wait([&] { return script->alive.empty(); }));
  EXPECT_EQ(changes(), std::vector<json::value>{status({}, false, false)});
}

TEST_F(SpeechApp, AFailedCaptionStartFailsTheCommandAndStaysAsTheError) {
  // Every setup fails with this text while it is set, and the same words must come back from the
  // command, from speech_info and in the event.
  script->setup_error = "No microphone is available (check this PC's sound settings for a recording device).";
  auto r = t.call("captions_set", {{"on", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), *script->setup_error);
  EXPECT_EQ(ok("speech_info"), status({}, false, false, json::value(*script->setup_error)));
  EXPECT_EQ(changes().back(), status({}, false, false, json::value(*script->setup_error)));
  auto bad = t.call("captions_set", {{"on", "yes"}});
  EXPECT_FALSE(bad.ok);
}

TEST_F(SpeechApp, PluginsListenThroughThePlatformAndStopAllEndsEverything) {
  // The platform is called directly under made-up ids, so no plugin has to run.
  auto platform = t.app().state->plugins->platform();
  ASSERT_TRUE(platform->set_listening("b.plugin", "Bee", "speech", json::array{"clip that", "go live"}));
  ASSERT_TRUE(platform->set_listening("a.plugin", "Ay", "speech", json::array{"clip that"}));
  ASSERT_TRUE(platform->set_listening("a.plugin", "Ay", "captions", true));
  // "clip that" is listed by both plugins but sent once: the session gets the union of the lists.
  EXPECT_EQ(script->newest_phrases(), (std::vector<std::string>{"clip that", "go live"}));
  EXPECT_EQ(ok("speech_info"), status({"Ay", "Bee"}, true, true));
  // Only lists of phrases and switches are something to listen to.
  EXPECT_EQ(platform->set_listening("a.plugin", "Ay", "speech", json::array{1}).error(),
            "That isn't something Tessoray can listen to.");
  EXPECT_EQ(platform->set_listening("a.plugin", "Ay", "captions", "on").error(),
            "That isn't something Tessoray can listen to.");

  // A plugin that stops leaves both kinds; the union shrinks to what the other one lists.
  platform->stop_listening("b.plugin");
  EXPECT_EQ(script->newest_phrases(), std::vector<std::string>{"clip that"});
  EXPECT_EQ(ok("speech_info"), status({"Ay"}, true, true));

  t.clear_events();
  EXPECT_EQ(ok("speech_stop_all"), status({}, false, false));
  EXPECT_TRUE(script->wait([&] { return script->alive.empty(); }));
  // A phrase session and a caption session both ended, but the change is announced once.
  EXPECT_EQ(changes(), std::vector<json::value>{status({}, false, false)});
}

}  // namespace
}  // namespace tessoray
