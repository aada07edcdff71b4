// The OBS link against the real OBS Studio 29 of the test packages, one OBS for the whole
// program: reading the show, the changes the app makes (checked with obs-websocket-js, the
// independent client that reads OBS's truth), the changes another client makes, the relay's
// requests, the replay buffer, recording's states, and a plugin's obs.* calls on a steady tone.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "core/state.hpp"
#include "obs/mod.hpp"
#include "real_obs.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

const char* kDirector = R"LUA(
function report(tag)
  return function(ok, err) log.info(tag .. " " .. tostring(ok) .. " " .. tostring(err)) end
end
)LUA";

// The show: three scenes, the microphone (a null sink's monitor with a steady tone in it), a
// media source with sound and a colour source without.
RealObs::Options show_options() {
  auto media = std::filesystem::path(std::getenv("TESSORAY_TEST_ROOT") ? std::getenv("TESSORAY_TEST_ROOT") : "/tmp") /
               "obs-media.wav";
  // One second of a quiet tone, looped.
  run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", media.string(), "synth", "1", "sine", "330", "vol", "0.01"});
  RealObs::Options o;
  o.collection = collection_json(
      {{"Scene A", {"Voice", "Pic", "Media"}}, {"Scene B", {"Pic"}}, {"Scene C", {}}}, "Scene A",
      {{"Pic", "color_source_v3", R"({"color":4278190335,"width":320,"height":180})"},
       {"Media", "ffmpeg_source", json::serialize(json::object{{"local_file", media.string()}, {"looping", true},
                                                               {"is_local_file", true}})}},
      ObsInput{"Voice", "pulse_input_capture", R"({"device_id":"tessoray_voice.monitor"})"});
  return o;
}

class RealObsShow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RealObs::unavailable()) return;
    tone_ = new SteadyTone("tessoray_voice", 440, 0.07);
    obs_ = new RealObs(show_options());
    start_failure_ = new std::optional<std::string>(obs_->start());
  }
  static void TearDownTestSuite() {
    delete obs_;
    delete tone_;
    delete start_failure_;
    obs_ = nullptr;
    tone_ = nullptr;
    start_failure_ = nullptr;
  }
  void SetUp() override {
    if (auto why = RealObs::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tone_->ok()) << "the steady tone could not be played into a null sink";
    ASSERT_FALSE(*start_failure_) << **start_failure_;
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{{"director", {"obs"}, kDirector}});
  }
  void TearDown() override {
    w.reset();
    // What a test changed in OBS goes back, so the next one finds the show as written.
    if (obs_ && obs_->running())
      peer(*obs_, {{"SetCurrentProgramScene", {{"sceneName", "Scene A"}}},
                   {"SetInputMute", {{"inputName", "Media"}, {"inputMuted", false}}},
                   {"SetInputMute", {{"inputName", "Voice"}, {"inputMuted", false}}},
                   {"SetInputVolume", {{"inputName", "Media"}, {"inputVolumeDb", 0.0}}}});
  }
  TestApp& app() { return *w->app; }
  std::shared_ptr<obs::ObsClient> client() { return app().app().state->obs; }
  obs::ObsState snap() { return obs::snapshot_state(*client()); }
  bool wait_state(const std::function<bool(const obs::ObsState&)>& pred) {
    return app().wait_for([&] { return pred(snap()); });
  }
  void connect() {
    auto r = app().call("obs_connect", json::object{{"host", "127.0.0.1"}, {"port", obs_->port()},
                                                     {"password", obs_->password()}});
    ASSERT_EQ(r.value.at("status"), "connected") << json::serialize(r.value);
  }
  // A tick of the app's clock and the refresh it starts, run to its end.
  void tick() {
    app().advance(2s, 2s);
    ASSERT_TRUE(app().wait_for(
        [&] { return !client()->periodic_refresh_running() && obs::waiting_requests(*client()) == 0; }));
  }
  bool muted(const std::string& input) {
    for (auto& a : snap().audio)
      if (a.name == input) return a.muted;
    ADD_FAILURE() << input << " is not in the audio list";
    return false;
  }
  std::string eval(const std::string& code) { return w->eval("director", code); }
  // Runs `code` in the plugin until it answers `expected`, moving nothing but real time (a
  // plugin's answer can't be waited for from inside another wait's condition).
  bool plugin_says(const std::string& code, const std::string& expected, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (eval(code) == expected) return true;
      app().wait_for([] { return false; }, std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << code << " -> " << eval(code) << ", not " << expected;
    return false;
  }

  static RealObs* obs_;
  static SteadyTone* tone_;
  static std::optional<std::string>* start_failure_;
  std::unique_ptr<PoweredApp> w;
};
RealObs* RealObsShow::obs_ = nullptr;
SteadyTone* RealObsShow::tone_ = nullptr;
std::optional<std::string>* RealObsShow::start_failure_ = nullptr;

}  // namespace

// The show as OBS holds it: its version, the scenes in OBS's order, the scene on air, and the
// inputs with sound (the microphone, and a media source with audio; a colour source has none).
TEST_F(RealObsShow, ConnectsAndReadsTheShow) {
  connect();
  auto s = snap();
  EXPECT_EQ(s.obsVersion, "29.0.2");
  EXPECT_EQ(s.websocketVersion, "5.1.0");
  EXPECT_EQ(s.scenes, (std::vector<std::string>{"Scene A", "Scene B", "Scene C"}));
  EXPECT_EQ(s.currentScene, "Scene A");
  std::vector<std::string> audio;
  for (auto& a : s.audio) audio.push_back(a.name + "/" + a.kind);
  EXPECT_EQ(audio, (std::vector<std::string>{"Voice/mic", "Media/other"}));
  EXPECT_TRUE(s.hasPassword);
  // OBS measures its CPU use since the previous GetStats: nothing is shown from the first.
  EXPECT_FALSE(s.stats) << s.stats->cpuPercent;
  tick();
  ASSERT_TRUE(snap().stats);
  EXPECT_GT(snap().stats->renderTotal, 0u);
  EXPECT_GT(snap().stats->memoryMb, 0.0);
  // The same truth through the independent client.
  auto truth = peer(*obs_, {{"GetSceneList", {}}, {"GetInputMute", {{"inputName", "Pic"}}}});
  ASSERT_TRUE(truth.at(0).at("ok").as_bool()) << json::serialize(truth);
  EXPECT_EQ(obs::scene_names(truth.at(0).at("data")), s.scenes);
  EXPECT_EQ(truth.at(1).at("code"), 604);  // "The specified input does not support audio."
}

// Switching scenes and muting from the app, read back from OBS by the other client.
TEST_F(RealObsShow, SceneSwitchesAndMutesReachOBS) {
  connect();
  ASSERT_TRUE(app().call("obs_set_scene", json::object{{"name", "scene b"}}).ok);
  ASSERT_TRUE(wait_state([](auto& s) { return s.currentScene == "Scene B"; }));
  auto t = peer(*obs_, {{"GetCurrentProgramScene", {}}});
  EXPECT_EQ(t.at(0).at("data").at("currentProgramSceneName"), "Scene B");
  EXPECT_EQ(app().call("obs_set_scene", json::object{{"name", "Scene Z"}}).error(), "OBS has no scene named \"Scene Z\".");

  for (bool m : {true, false}) {
    auto r = app().call("obs_set_mute", json::object{{"input", "Media"}, {"muted", m}});
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_TRUE(wait_state([&](auto&) { return muted("Media") == m; }));
    EXPECT_EQ(peer(*obs_, {{"GetInputMute", {{"inputName", "Media"}}}}).at(0).at("data").at("inputMuted"), m);
  }
  EXPECT_EQ(app().call("obs_set_mute", json::object{{"input", "Pic"}, {"muted", true}}).error(),
            "OBS has no audio input named \"Pic\".");
}

// Another client changes OBS: the app hears it from OBS's events.
TEST_F(RealObsShow, ChangesByAnotherClientAreFollowed) {
  connect();
  peer(*obs_, {{"SetCurrentProgramScene", {{"sceneName", "Scene C"}}},
               {"SetInputMute", {{"inputName", "Media"}, {"inputMuted", true}}},
               {"CreateScene", {{"sceneName", "Scene D"}}}});
  ASSERT_TRUE(wait_state([](auto& s) { return s.currentScene == "Scene C"; }));
  ASSERT_TRUE(wait_state([&](auto&) { return muted("Media"); }));
  ASSERT_TRUE(wait_state([](auto& s) { return s.scenes.size() == 4; }));
  auto scenes = snap().scenes;
  EXPECT_NE(std::find(scenes.begin(), scenes.end(), "Scene D"), scenes.end());
  peer(*obs_, {{"RemoveScene", {{"sceneName", "Scene D"}}}});
  // A removal is followed once it has settled.
  for (int i = 0; i < 50 && snap().scenes.size() != 3; ++i) {
    app().advance(100ms, 100ms);
    app().wait_for([&] { return snap().scenes.size() == 3; }, 200ms);
  }
  EXPECT_EQ(snap().scenes, (std::vector<std::string>{"Scene A", "Scene B", "Scene C"}));
}

// Volumes, a screenshot, and what the relay passes on and refuses.
TEST_F(RealObsShow, VolumesScreenshotAndTheRelay) {
  connect();
  auto set = app().call("obs_request", json::object{{"kind", "SetInputVolume"},
                                                    {"data", {{"inputName", "Media"}, {"inputVolumeDb", -12.0}}}});
  ASSERT_TRUE(set.ok) << set.error();
  auto got = app().call("obs_request", json::object{{"kind", "GetInputVolume"}, {"data", {{"inputName", "Media"}}}});
  ASSERT_TRUE(got.ok) << got.error();
  EXPECT_NEAR(got.value.at("inputVolumeDb").to_number<double>(), -12.0, 0.01);
  auto truth = peer(*obs_, {{"GetInputVolume", {{"inputName", "Media"}}}, {"SetInputVolume", {{"inputName", "Media"}, {"inputVolumeDb", 0.0}}}});
  EXPECT_NEAR(truth.at(0).at("data").at("inputVolumeDb").to_number<double>(), -12.0, 0.01);

  auto shot = app().call("obs_screenshot", json::object{{"width", 160}});
  ASSERT_TRUE(shot.ok) << shot.error();
  EXPECT_TRUE(shot.value.as_string().starts_with("data:image/jpg;base64,")) << shot.value.as_string().subview(0, 40);
  EXPECT_GT(shot.value.as_string().size(), 200u);

  EXPECT_TRUE(app().call("obs_request", json::object{{"kind", "GetSceneItemList"}, {"data", {{"sceneName", "Scene A"}}}}).ok);
  EXPECT_EQ(app().call("obs_request", json::object{{"kind", "StopRecord"}}).error(),
            "Tessoray doesn't pass \"StopRecord\" on to OBS.");
  EXPECT_EQ(app().call("obs_request", json::object{{"kind", "SetInputSettings"},
                                                   {"data", {{"inputName", "Media"}, {"inputSettings", json::object{}}}}})
                .error(),
            "Tessoray only changes the overlays it added to OBS (their names start with \"Tessoray: \").");
  // OBS's own refusal comes back as OBS words it, with its code.
  auto missing = app().call("obs_request", json::object{{"kind", "GetInputSettings"}, {"data", {{"inputName", "Nope"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.error().ends_with("(code 600)")) << missing.error();
  // Debian's OBS has no browser source: placing an overlay says so in the streamer's words.
  auto overlay = app().call("obs_request",
                            json::object{{"kind", "CreateInput"},
                                         {"data", {{"sceneName", "Scene A"}, {"inputName", "Tessoray: Card"},
                                                   {"inputKind", "browser_source"},
                                                   {"inputSettings", {{"url", "http://127.0.0.1:7000/o/card"}}}}}});
  EXPECT_EQ(overlay.error(),
            "This OBS has no Browser source, which Tessoray's overlays need: install a build of OBS that includes "
            "it, then press Add to OBS again.");
}

// The replay buffer: refused in the streamer's words while off, saved once it runs.
TEST_F(RealObsShow, TheReplayBuffer) {
  connect();
  eval("obs.save_replay(report('off'))");
  ASSERT_TRUE(w->wait_line("director", "off nil Turn on OBS's replay buffer first (Start Replay Buffer in OBS)."));
  auto start = app().call("obs_request", json::object{{"kind", "StartReplayBuffer"}});
  ASSERT_TRUE(start.ok) << start.error();
  // Asked until OBS says it runs (a call can't be made from inside a wait's condition).
  auto status = [&](const char* kind) { return app().call("obs_request", json::object{{"kind", kind}}); };
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    auto r = status("GetReplayBufferStatus");
    running = r.ok && r.value.at("outputActive").as_bool();
    if (!running) app().wait_for([] { return false; }, 50ms);
  }
  ASSERT_TRUE(running);
  // A replay needs something buffered: a second of OBS's own time.
  app().wait_for([&] { return false; }, 1500ms);
  eval("obs.save_replay(report('saved'))");
  ASSERT_TRUE(w->wait_line("director", "saved true nil"));
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    auto r = status("GetLastReplayBufferReplay");
    if (r.ok) path = std::string(r.value.at("savedReplayPath").as_string());
    if (path.empty()) app().wait_for([] { return false; }, 50ms);
  }
  EXPECT_TRUE(path.starts_with(obs_->folder().string())) << path;
  peer(*obs_, {{"StopReplayBuffer", {}}});
}

// Recording started, paused, resumed and stopped by another client, with the app's refresh
// running between each step: the app and its plugins hear one start and one stop.
TEST_F(RealObsShow, RecordingPauseAndStopNeverFlicker) {
  connect();
  eval("recs = {} obs.on('obs.recording', function(e) recs[#recs + 1] = tostring(e.recording) end)");
  auto step = [&](const char* request, std::function<bool(const obs::ObsState&)> until) {
    auto r = peer(*obs_, {{request, {}}});
    ASSERT_TRUE(r.at(0).at("ok").as_bool()) << request << " " << json::serialize(r);
    ASSERT_TRUE(wait_state(until)) << request;
    tick();
  };
  step("StartRecord", [](auto& s) { return s.recording; });
  step("PauseRecord", [](auto& s) { return s.recordPaused; });
  EXPECT_TRUE(snap().recording);
  step("ResumeRecord", [](auto& s) { return !s.recordPaused; });
  // The stop: OBS's status still says active while it closes the file; refreshes meanwhile.
  auto stop = peer(*obs_, {{"StopRecord", {}}});
  ASSERT_TRUE(stop.at(0).at("ok").as_bool());
  for (int i = 0; i < 200 && snap().recording; ++i) {
    tick();
    app().wait_for([&] { return !snap().recording; }, 50ms);
  }
  ASSERT_FALSE(snap().recording);
  tick();
  std::vector<json::value> recording, paused;
  for (auto& e : app().events_named("obs://state")) {
    if (recording.empty() || recording.back() != e.payload.at("recording")) recording.push_back(e.payload.at("recording"));
    if (paused.empty() || paused.back() != e.payload.at("recordPaused")) paused.push_back(e.payload.at("recordPaused"));
  }
  EXPECT_EQ(recording, (std::vector<json::value>{false, true, false}));
  EXPECT_EQ(paused, (std::vector<json::value>{false, true, false}));
  EXPECT_TRUE(plugin_says("table.concat(recs, ',')", "true,false"));
}

// A plugin's bursts of changes to one input, fifteen times over: OBS runs a connection's
// requests in parallel, so the app sends the changes to one target one at a time; OBS ends
// with the last one asked for, and the app's state ends as OBS holds it (read back by the
// other client).
TEST_F(RealObsShow, BurstsOfChangesEndAsThePluginLastAsked) {
  connect();
  // The callbacks count in the plugin (fifteen rounds of twelve would overrun its console).
  eval("answered = 0 function counted(ok, err) if ok then answered = answered + 1 else log.info('refused ' .. tostring(err)) end end");
  for (int round = 0; round < 15; ++round) {
    bool last = false;
    double last_db = 0;
    // The twelve calls back to back, in one go of the plugin.
    std::string burst = "answered = 0 ";
    for (int i = 0; i < 6; ++i) {
      last = (i + round) % 2 == 0;
      last_db = -30.0 + i * 4 + round % 3;
      burst += "obs.set_mute('Voice', " + std::string(last ? "true" : "false") + ", counted) ";
      burst += "obs.set_volume('Media', " + std::to_string(last_db) + ", counted) ";
    }
    eval(burst);
    ASSERT_TRUE(plugin_says("answered", "12")) << "round " << round;
    EXPECT_EQ(w->lines("director", "refused "), std::vector<std::string>{});
    ASSERT_TRUE(app().wait_for([&] { return obs::waiting_requests(*client()) == 0; }));
    auto truth = peer(*obs_, {{"GetInputMute", {{"inputName", "Voice"}}}, {"GetInputVolume", {{"inputName", "Media"}}}});
    ASSERT_TRUE(truth.at(0).at("ok").as_bool()) << json::serialize(truth);
    EXPECT_EQ(truth.at(0).at("data").at("inputMuted"), last) << "round " << round << ": OBS didn't end as last asked";
    EXPECT_NEAR(truth.at(1).at("data").at("inputVolumeDb").to_number<double>(), last_db, 0.01) << "round " << round;
    bool obs_muted = truth.at(0).at("data").at("inputMuted").as_bool();
    EXPECT_TRUE(wait_state([&](auto&) { return muted("Voice") == obs_muted; }))
        << "round " << round << ": the app says " << (muted("Voice") ? "muted" : "unmuted") << ", OBS "
        << (obs_muted ? "muted" : "unmuted");
  }
}

// A plugin's obs.* calls: its scene and mute changes, a volume fade to its end, and the levels
// and talking of a steady tone played into the microphone's null sink.
TEST_F(RealObsShow, APluginsObsCalls) {
  connect();
  eval("obs.set_scene('Scene B', report('scene'))");
  ASSERT_TRUE(w->wait_line("director", "scene true nil"));
  eval("obs.set_mute('Media', true, report('mute'))");
  ASSERT_TRUE(w->wait_line("director", "mute true nil"));
  auto truth = peer(*obs_, {{"GetCurrentProgramScene", {}}, {"GetInputMute", {{"inputName", "Media"}}}});
  EXPECT_EQ(truth.at(0).at("data").at("currentProgramSceneName"), "Scene B");
  EXPECT_EQ(truth.at(1).at("data").at("inputMuted"), true);
  EXPECT_EQ(eval("obs.state().scene"), "Scene B");

  // 0 dB to -20 dB in 300 ms on the app's clock.
  eval("obs.fade_volume('Media', -20, 300, report('fade'))");
  auto faded = [&] {
    for (auto& l : w->lines("director"))
      if (l == "fade true nil") return true;
    return false;
  };
  for (int i = 0; i < 100 && !faded(); ++i) {
    app().advance(50ms, 50ms);
    eval("0");
  }
  ASSERT_TRUE(w->wait_line("director", "fade true nil"));
  auto volume = peer(*obs_, {{"GetInputVolume", {{"inputName", "Media"}}}, {"SetInputVolume", {{"inputName", "Media"}, {"inputVolumeDb", 0.0}}}});
  EXPECT_NEAR(volume.at(0).at("data").at("inputVolumeDb").to_number<double>(), -20.0, 0.01);

  // The tone: asked for, the meters come with the next tick; a steady voice talks and stays so.
  eval("talks = {} obs.on('obs.talking', function(e) talks[#talks + 1] = e.input .. ' ' .. tostring(e.talking) .. ' ' .. e.kind end)");
  EXPECT_EQ(eval("next(obs.levels()) == nil"), "true");
  tick();
  ASSERT_TRUE(plugin_says("obs.talking('Voice')", "true", 400));
  // Three seconds of the tone on OBS's clock, the app's clock moving with it.
  for (int i = 0; i < 30; ++i) {
    app().wait_for([&] { return false; }, 100ms);
    app().advance(100ms, 100ms);
    EXPECT_EQ(eval("obs.talking('Voice')"), "true") << "after " << (i + 1) * 100 << " ms";
  }
  double db = std::stod(eval("obs.levels().Voice.db"));
  // A 0.07 sine peaks at about -23 dB; a loaded machine may deliver a window of it short, so
  // the reading is only held to what a voice is (above -40 dB) and below the tone's peak.
  EXPECT_GT(db, -40.0);
  EXPECT_LT(db, -20.0);
  EXPECT_EQ(eval("table.concat(talks, ';')"), "Voice true mic");
}

}  // namespace tessoray::test
