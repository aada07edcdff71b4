// OBS for plugins against the fake obs-websocket server: the three changes with their
// callbacks and refusals, the limit of eight waiting changes, the fine-control requests and
// their pseudo types, and the audio meters a plugin reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "core/state.hpp"
#include "fake_obs.hpp"
#include "obs/mod.hpp"
#include "obs/protocol.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeObs;

// Writes each answer of an OBS change as "<tag> <ok> <reason>".
const char* kObsPlugin = R"LUA(
function report(tag)
  return function(ok, err) log.info(tag .. " " .. tostring(ok) .. " " .. tostring(err)) end
end
)LUA";

class ObsPowers : public ::testing::Test {
 protected:
  void SetUp() override {
    obs.set_scenes({"Main", "BRB"}, "Main");
    obs.set_inputs({{"Mic", "pulse_input_capture", false, {}},
                    {"Title", "text_ft2_source_v2", false, {{"text", "old"}, {"font_size", 40}}},
                    {"Alerts", "browser_source", false, {{"url", "http://127.0.0.1:1/"}}}});
    obs.set_scene_items("Main", {{"Camera", 7, true, {{"positionX", 0.0}}}, {"Title", 9, true, {}}});
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{{"director", {"obs"}, kObsPlugin},
                                                                 {"painter", {"overlay"}, ""}});
  }
  void connect() {
    auto r = w->app->call("obs_connect", json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
    ASSERT_EQ(r.value.at("status"), "connected") << json::serialize(r.value);
  }
  std::string eval(const std::string& code) { return w->eval("director", code); }
  bool answered(const std::string& line) {
    if (w->wait_line("director", line)) return true;
    for (auto& l : w->lines("director")) ADD_FAILURE() << "director wrote: " << l;
    return false;
  }
  // Runs an obs_request on the app's Platform and waits for its outcome.
  plugins::Outcome request(const std::string& type, std::optional<json::value> data) {
    auto box = std::make_shared<std::pair<std::mutex, std::optional<plugins::Outcome>>>();
    w->platform().obs_request(type, std::move(data), [box](plugins::Outcome o) {
      std::lock_guard l(box->first);
      box->second = std::move(o);
    });
    EXPECT_TRUE(w->app->wait_for([&] {
      std::lock_guard l(box->first);
      return box->second.has_value();
    })) << type;
    std::lock_guard l(box->first);
    return box->second.value_or(std::unexpected(std::string("no answer")));
  }

  FakeObs obs;
  std::unique_ptr<PoweredApp> w;
};

TEST_F(ObsPowers, TheThreeChangesReachOBSAndAnswerTheirCallbacks) {
  connect();
  // Scene: the id comes back at once; the callback hears OBS's answer.
  EXPECT_EQ(eval("math.type(obs.set_scene('BRB', report('scene')))"), "integer");
  ASSERT_TRUE(answered("scene true nil"));
  EXPECT_EQ(obs.current_scene(), "BRB");
  eval("obs.set_scene('Nope', report('missing scene'))");
  ASSERT_TRUE(answered("missing scene false OBS has no scene named \"Nope\"."));

  // Mute by Lua truth: 0 mutes, nothing unmutes.
  eval("obs.set_mute('Mic', 0, report('mute'))");
  ASSERT_TRUE(answered("mute true nil"));
  EXPECT_TRUE(obs.input("Mic")->muted);
  eval("obs.set_mute('Mic', nil, report('unmute'))");
  ASSERT_TRUE(answered("unmute true nil"));
  EXPECT_FALSE(obs.input("Mic")->muted);

  // Visibility: the item is looked up, then switched.
  eval("obs.set_source_visible('Main', 'Camera', false, report('hide'))");
  ASSERT_TRUE(answered("hide true nil"));
  EXPECT_FALSE(obs.scene_item("Main", "Camera")->enabled);
  // A source that isn't in the scene: OBS's refusal, and nothing switched.
  eval("obs.set_source_visible('Main', 'Ghost', true, report('ghost'))");
  ASSERT_TRUE(answered(
      "ghost false No scene items were found in the specified scene by that name or offset. (code 600)"));
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 1u);
  // An answer without a usable item id names the source and the scene.
  obs.answer("GetSceneItemId", json::object{});
  eval("obs.set_source_visible('Main', 'Camera', true, report('no id'))");
  ASSERT_TRUE(answered("no id false OBS has no source \"Camera\" in \"Main\"."));
  obs.answer("GetSceneItemId", json::object{{"sceneItemId", "7"}});
  eval("obs.set_source_visible('Main', 'Camera', true, report('text id'))");
  ASSERT_TRUE(answered("text id false OBS has no source \"Camera\" in \"Main\"."));
  obs.answer("GetSceneItemId", json::object{{"sceneItemId", 18446744073709551615ull}});
  eval("obs.set_source_visible('Main', 'Camera', true, report('huge id'))");
  ASSERT_TRUE(answered("huge id false OBS has no source \"Camera\" in \"Main\"."));
  obs.clear_failure("GetSceneItemId");
  EXPECT_EQ(obs.count("SetSceneItemEnabled"), 1u);
  EXPECT_FALSE(obs.scene_item("Main", "Camera")->enabled);
}

TEST_F(ObsPowers, NamesAreCheckedBeforeAnythingIsSent) {
  connect();
  struct Case {
    std::string call, message;
  };
  const std::string scenes = "give the name of one of your OBS scenes";
  const std::string inputs = "give the name of one of your OBS audio inputs (obs.state().audio lists them)";
  const std::string pair = "give a scene's name and the name of a source in it";
  for (auto& c : std::vector<Case>{{"obs.set_scene, '   '", scenes},
                                   {"obs.set_scene, string.rep('s', 201)", scenes},
                                   {"obs.set_scene, '\\u{3000}\\t'", scenes},
                                   {"obs.set_mute, '', true", inputs},
                                   {"obs.set_source_visible, 'Main', ' ', true", pair},
                                   {"obs.set_source_visible, string.rep('s', 201), 'Camera', true", pair}})
    EXPECT_EQ(w->raised("director", c.call), c.message) << c.call;
  EXPECT_TRUE(w->raised("director", "obs.set_scene, {}").starts_with("bad argument #1 to")) << "a table";
  EXPECT_TRUE(w->raised("director", "obs.set_scene, 'Main', 5").starts_with("bad argument #2 to"));
  // 200 bytes, and white space kept: both handed to the OBS link as written, which finds the
  // scene by its own rule.
  eval("obs.set_scene(string.rep('s', 200), report('long'))");
  ASSERT_TRUE(answered("long false OBS has no scene named \"" + std::string(200, 's') + "\"."));
  eval("obs.set_scene(' BRB ', report('spaced'))");
  ASSERT_TRUE(answered("spaced true nil"));
  EXPECT_EQ(obs.current_scene(), "BRB");
}

TEST_F(ObsPowers, ANinthChangeIsRefusedWhileEightWait) {
  connect();
  obs.delay("SetCurrentProgramScene");
  // Four with callbacks, four without: each holds its place until OBS answers.
  for (int i = 0; i < 8; ++i)
    eval(i % 2 ? "obs.set_scene('BRB')" : "obs.set_scene('Main', report('held" + std::to_string(i) + "'))");
  const std::string full = "too many OBS requests are waiting for an answer (the limit is 8)";
  EXPECT_EQ(w->raised("director", "obs.set_scene, 'BRB'"), full);
  EXPECT_EQ(w->raised("director", "obs.set_mute, 'Mic', true"), full);
  EXPECT_EQ(w->raised("director", "obs.set_source_visible, 'Main', 'Camera', true"), full);
  // Changes of one thing go to OBS one at a time: one switch is at OBS, the seven after it
  // wait in the app for its answer, and all eight hold their places.
  ASSERT_TRUE(w->app->wait_for([&] { return obs.count("SetCurrentProgramScene") == 1; }));
  // Requests of the fine control don't count towards the eight, nor wait behind them.
  auto direct = request("GetInputMute", json::object{{"inputName", "Mic"}});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(obs.count("SetCurrentProgramScene"), 1u);
  obs.delay("SetCurrentProgramScene", false);
  obs.release();
  ASSERT_TRUE(answered("held6 true nil"));
  for (int i = 0; i < 8; i += 2) EXPECT_TRUE(answered("held" + std::to_string(i) + " true nil"));
  EXPECT_TRUE(w->app->wait_for([&] { return obs.count("SetCurrentProgramScene") == 8; }));
  // The four without callbacks were answered too: room again for eight.
  // (The answers without callbacks may still be on their way: ask until one is taken.)
  std::string taken;
  for (int i = 0; i < 500 && taken != "integer"; ++i)
    taken = eval("math.type(select(2, pcall(obs.set_scene, 'Main', report('after'))))");
  EXPECT_EQ(taken, "integer");
  EXPECT_TRUE(answered("after true nil"));
}

TEST_F(ObsPowers, AVolumeFadeStepsToItsTargetAndAlwaysAnswers) {
  connect();
  auto volumes = [&] {
    std::vector<double> out;
    for (auto& r : obs.requests())
      if (r.type == "SetInputVolume") out.push_back(r.data->at("inputVolumeDb").to_number<double>());
    return out;
  };
  // Moves the app's clock on in the fade's steps until the plugin has written `line`; a round
  // trip to the plugin after each step keeps its timers in step with the clock.
  auto until_line = [&](const std::string& line) {
    for (int i = 0; i < 400; ++i) {
      for (auto& l : w->lines("director"))
        if (l == line) return true;
      w->app->advance(50ms, 50ms);
      eval("0");
    }
    for (auto& l : w->lines("director")) ADD_FAILURE() << "director wrote: " << l;
    return false;
  };
  // 0 dB to -16 dB over 400 ms: eight steps, the last exactly on the target with the callback.
  eval("obs.fade_volume('Mic', -16, 400, report('fade'))");
  ASSERT_TRUE(until_line("fade true nil"));
  EXPECT_EQ(volumes(), (std::vector<double>{-2, -4, -6, -8, -10, -12, -14, -16}));
  EXPECT_EQ(obs.input("Mic")->settings.at("volume_db").to_number<double>(), -16);
  EXPECT_EQ(obs.count("GetInputVolume"), 1u);

  // OBS holds its answers: over 1.5 s, the steps past the 24 requests a plugin may have waiting
  // are skipped, and the last one, refused as well, is the callback's answer; nothing fails in
  // the plugin's timer. (One step is at OBS; the steps after it wait in the app for its
  // answer, since changes of one volume go one at a time.)
  obs.delay("SetInputVolume");
  eval("obs.fade_volume('Mic', 0, 1500, report('held'))");
  ASSERT_TRUE(until_line("held nil too many requests are waiting for OBS"));
  EXPECT_EQ(volumes().size(), 8u + 1u);
  for (auto& l : w->lines("director")) EXPECT_EQ(l.find("fade_volume"), std::string::npos) << l;
  auto sh = w->manager().find_running_shared("director");
  ASSERT_TRUE(sh);
  for (auto& r : sh->console_snapshot()) EXPECT_NE(r.level, 3) << r.message;
  obs.delay("SetInputVolume", false);
  obs.release();
  // The 24 taken steps all reach OBS, in the order the fade made them.
  ASSERT_TRUE(w->app->wait_for([&] { return volumes().size() == 8u + 24u; }));
  auto steps = volumes();
  EXPECT_TRUE(std::is_sorted(steps.begin() + 8, steps.end())) << "the fade's steps out of order";
  // A fade of an input OBS doesn't have answers with OBS's reason. (The released answers may
  // still be on their way: ask until the fade is taken.)
  std::string taken;
  for (int i = 0; i < 500 && taken != "true"; ++i)
    taken = eval("tostring(pcall(obs.fade_volume, 'Nope', 0, 100, report('gone')))");
  EXPECT_EQ(taken, "true");
  ASSERT_TRUE(w->app->wait_for([&] {
    for (auto& l : w->lines("director"))
      if (l.starts_with("gone nil ")) return true;
    return false;
  }));
}

TEST_F(ObsPowers, StateAndAnswersWithoutAConnection) {
  // Not connected: the state says so and a change's callback gets the link's reason.
  EXPECT_EQ(eval("obs.state().connected"), "false");
  EXPECT_EQ(eval("obs.state().fps"), "nil");
  eval("obs.set_scene('BRB', report('offline'))");
  ASSERT_TRUE(w->app->wait_for([&] { return !w->lines("director", "offline false ").empty(); }));
  EXPECT_NE(w->lines("director", "offline false ")[0], "offline false nil");

  connect();
  EXPECT_EQ(eval("obs.state().connected"), "true");
  EXPECT_EQ(eval("obs.state().scene"), "Main");
  EXPECT_EQ(eval("#obs.state().scenes .. ' ' .. obs.state().scenes[1]"), "2 Main");
  EXPECT_EQ(eval("obs.state().audio[1].name .. ' ' .. tostring(obs.state().audio[1].muted)"), "Mic false");
  // A plugin without "obs" finds the functions, is refused, and the call isn't counted.
  EXPECT_EQ(w->raised("painter", "obs.state"),
            "obs.state() needs the \"obs\" permission. Add it to \"permissions\" in plugin.json.");
  auto info = w->manager().describe_plugin("painter");
  ASSERT_TRUE(info);
  auto calls = w->manager().find_running_shared("painter");
  std::lock_guard l(calls->stats_mu);
  EXPECT_FALSE(calls->stats.api_calls.contains("obs.state"));
}

TEST_F(ObsPowers, FineControlRequestsAndTheirPseudoTypes) {
  connect();
  // Transforms: the item is found, then read or changed.
  auto t = request("tyx:transform", json::object{{"scene", "Main"}, {"source", "Camera"},
                                                 {"transform", json::object{{"positionX", 320.0}}}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(obs.scene_item("Main", "Camera")->transform.at("positionX"), 320.0);
  auto got = request("tyx:get_transform", json::object{{"scene", "Main"}, {"source", "Camera"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("sceneItemTransform").at("positionX"), 320.0);
  // A missing item is named as JSON (a number stays a number).
  auto none = request("tyx:get_transform", json::object{{"scene", "Main"}, {"source", "Ghost"}});
  EXPECT_EQ(none.error(),
            "No scene items were found in the specified scene by that name or offset. (code 600)");
  // An answer without a usable id names both as JSON (a number stays a number).
  obs.answer("GetSceneItemId", json::object{{"sceneItemId", nullptr}});
  none = request("tyx:transform", json::object{{"scene", "Main"}, {"source", 5}});
  EXPECT_EQ(none.error(), "OBS has no source 5 in \"Main\".");
  obs.clear_failure("GetSceneItemId");
  EXPECT_EQ(obs.count("SetSceneItemTransform"), 1u);

  // Text: only on text sources, and only the text is sent.
  auto text = request("tyx:set_text", json::object{{"source", "Title"}, {"text", "Round 2"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(obs.input("Title")->settings.at("text"), "Round 2");
  EXPECT_EQ(obs.input("Title")->settings.at("font_size"), 40);
  auto sets = obs.requests();
  std::erase_if(sets, [](auto& r) { return r.type != "SetInputSettings"; });
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(*sets[0].data, json::parse(R"({"inputName":"Title","inputSettings":{"text":"Round 2"}})"));
  auto browser = request("tyx:set_text", json::object{{"source", "Alerts"}, {"text", "x"}});
  EXPECT_EQ(browser.error(), "\"Alerts\" isn't a text source.");
  EXPECT_EQ(obs.count("SetInputSettings"), 1u);

  // The replay buffer: off as OBS reports it (no comment), or with a comment saying so.
  auto replay = request("SaveReplayBuffer", std::nullopt);
  EXPECT_EQ(replay.error(), "Turn on OBS's replay buffer first (Start Replay Buffer in OBS).");
  obs.fail("SaveReplayBuffer", {700, "Replay Buffer is NOT ACTIVE right now"});
  EXPECT_EQ(request("SaveReplayBuffer", std::nullopt).error(),
            "Turn on OBS's replay buffer first (Start Replay Buffer in OBS).");
  obs.fail("SaveReplayBuffer", {702, "Disk full"});
  EXPECT_EQ(request("SaveReplayBuffer", std::nullopt).error(), "Disk full (code 702)");
  obs.clear_failure("SaveReplayBuffer");
  obs.set_replay_buffer(true);
  EXPECT_TRUE(request("SaveReplayBuffer", std::nullopt));

  // Any other type goes to OBS unchanged.
  auto vol = request("SetInputVolume", json::object{{"inputName", "Mic"}, {"inputVolumeDb", -6.0}});
  ASSERT_TRUE(vol) << vol.error();
  auto sent = obs.requests().back();
  EXPECT_EQ(sent.type, "SetInputVolume");
  EXPECT_EQ(*sent.data, json::parse(R"({"inputName":"Mic","inputVolumeDb":-6.0})"));
  auto read = request("GetInputVolume", json::object{{"inputName", "Mic"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("inputVolumeDb"), -6.0);
}

TEST_F(ObsPowers, MetersAreEmptyAfterAPauseAndFillWithinATick) {
  connect();
  auto& p = w->platform();
  // Nobody wanted meters: the first read is empty and asks for them.
  EXPECT_EQ(p.obs_meters(), json::object{});
  EXPECT_TRUE(obs.reidentifies().empty());
  w->app->advance(2s, 2s);
  ASSERT_TRUE(w->app->wait_for([&] { return obs.reidentifies().size() == 1; }));
  EXPECT_EQ(obs.subscriptions(), obs::protocol::kBaseSubscriptions | obs::protocol::kSubMeters);
  auto level = [](double mul) {
    return json::object{{"inputs", json::array{json::object{{"inputName", "Mic"},
                                                            {"inputLevelsMul", json::array{json::array{mul, mul}}}},
                                               json::object{{"inputName", "Desk"},
                                                            {"inputLevelsMul", json::array{json::array{0.0, 0.0}}}}}}};
  };
  for (int i = 0; i < 3; ++i) obs.emit("InputVolumeMeters", level(0.5), obs::protocol::kSubMeters);
  ASSERT_TRUE(w->app->wait_for([&] {
    auto m = p.obs_meters();
    return m.as_object().contains("Mic") && m.at("Mic").at("talking") == true;
  }));
  auto m = p.obs_meters();
  EXPECT_EQ(m.at("Mic").at("db"), -6.0);
  // Exact silence.
  EXPECT_EQ(m.at("Desk"), (json::object{{"db", -100.0}, {"talking", false}}));
  // 30 s without a read: the next tick lets the meters go and empties the table.
  for (int i = 0; i < 16; ++i) w->app->advance(2s, 2s);
  ASSERT_TRUE(w->app->wait_for([&] { return obs.reidentifies().size() == 2; }));
  EXPECT_EQ(obs.subscriptions(), obs::protocol::kBaseSubscriptions);
  EXPECT_EQ(p.obs_meters(), json::object{});
}

}  // namespace
}  // namespace tessoray::test
