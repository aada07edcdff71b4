// The OBS link against the fake taught what OBS Studio 29 was seen to do: signed meter
// peaks, answers after their events, one connection's requests run in parallel (so in any
// order), outputs that pass through starting,
// pausing and stopping states, mutes only on inputs with sound, scenes reordered without a
// word, inputs removed only once their scene is shown, new scenes at the end of the list, and
// a close that first takes every scene and input away.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "fake_obs.hpp"
#include "obs/mod.hpp"
#include "obs/protocol.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::obs {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeObs;

namespace {

class ObsLike29 : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets::remove("obs-password");
    obs.set_scenes({"Main Scene", "BRB", "Ending"}, "Main Scene");
    obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}},
                    {"Music", "ffmpeg_source", false, {{"local_file", "/music/loop.mp3"}}},
                    {"Logo", "image_source", false, {}},
                    {"Camera", "v4l2_input", false, {}}});
    obs.set_special({{"mic1", "Mic/Aux"}});
    app = std::make_unique<test::TestApp>(data.path());
  }
  std::shared_ptr<ObsClient> client() { return app->app().state->obs; }
  ObsState snap() { return snapshot_state(*client()); }
  bool wait_state(const std::function<bool(const ObsState&)>& pred) {
    return app->wait_for([&] { return pred(snap()); });
  }
  void connect(std::optional<std::string> password = {}) {
    json::object a{{"host", "127.0.0.1"}, {"port", obs.port()}};
    if (password) a["password"] = *password;
    auto r = app->call("obs_connect", a);
    ASSERT_EQ(r.value.at("status"), "connected") << json::serialize(r.value);
  }
  void advance(std::chrono::milliseconds d) { app->advance(d, d); }
  // Every published value of one member of the state, consecutive repeats folded.
  std::vector<json::value> published(const std::string& member) {
    std::vector<json::value> out;
    for (auto& e : app->events_named("obs://state")) {
      const auto& v = e.payload.at(member);
      if (out.empty() || out.back() != v) out.push_back(v);
    }
    return out;
  }
  // Returns once everything OBS sent before the answer to a request has been read.
  void sync() { ASSERT_TRUE(app->call("obs_request", json::object{{"kind", "GetSceneList"}}).ok); }
  // Lets the refresh of one tick run to its end.
  void tick() {
    advance(2s);
    ASSERT_TRUE(app->wait_for([&] { return !client()->periodic_refresh_running() && waiting_requests(*client()) == 0; }));
  }
  bool muted(const std::string& name) {
    for (auto& a : snap().audio)
      if (a.name == name) return a.muted;
    ADD_FAILURE() << name << " is not an audio input";
    return false;
  }

  test::TempDir data;
  FakeObs obs;
  std::unique_ptr<test::TestApp> app;
};

json::value meter_frame(double peak) {
  return json::object{{"inputs", json::array{json::object{{"inputName", "Mic/Aux"},
                                                          {"inputLevelsMul", json::array{json::array{0.05, peak, peak},
                                                                                         json::array{0.05, peak, peak}}}}}}};
}

}  // namespace

// OBS's peaks swing either side of zero for a steady tone; a voice that doesn't stop keeps
// talking and keeps its level.
TEST_F(ObsLike29, ASteadyToneWithSignedPeaksKeepsTalking) {
  connect();
  client()->want_meters_until(now_ms(app->app()) + 3'600'000);
  advance(2s);
  ASSERT_TRUE(app->wait_for([&] { return obs.subscriptions() == (protocol::kBaseSubscriptions | protocol::kSubMeters); }));
  std::vector<double> dbs;
  bool ever_quiet_after_talking = false;
  for (int i = 0; i < 12; ++i) {
    obs.emit("InputVolumeMeters", meter_frame(i % 2 ? -0.07 : 0.07), protocol::kSubMeters);
    sync();
    auto g = client()->lock_meters();
    auto& m = g.meters.inputs["Mic/Aux"];
    dbs.push_back(m.db);
    if (i >= 3 && !m.talking) ever_quiet_after_talking = true;
    g.lock.unlock();
    advance(50ms);
  }
  for (double db : dbs) EXPECT_DOUBLE_EQ(db, -23.1);
  EXPECT_FALSE(ever_quiet_after_talking);
  auto levels = app->call("obs_levels").value;
  EXPECT_EQ(levels.at("Mic/Aux").at("talking"), true) << json::serialize(levels);
}

// An answer that comes after an event about the same thing never puts back the value the
// event replaced: OBS answers a change only after it announced it, and meanwhile someone else
// may have changed it again.
TEST_F(ObsLike29, AnAnswerNeverUndoesALaterEvent) {
  connect();
  obs.delay("SetInputMute");
  auto mute = app->start("obs_set_mute", json::object{{"input", "Mic/Aux"}, {"muted", true}});
  ASSERT_TRUE(wait_state([&](const ObsState&) { return muted("Mic/Aux"); }));
  obs.set_mute("Mic/Aux", false);  // another client, before OBS's answer to ours
  ASSERT_TRUE(wait_state([&](const ObsState&) { return !muted("Mic/Aux"); }));
  obs.release();
  ASSERT_TRUE(app->wait_for([&] { return mute->has_value() && waiting_requests(*client()) == 0; }));
  EXPECT_TRUE((*mute)->ok) << (*mute)->error();
  EXPECT_FALSE(muted("Mic/Aux"));
  EXPECT_FALSE(app->events_named("obs://state").back().payload.at("audio").at(0).at("muted").as_bool());
  // The same for scenes.
  obs.delay("SetCurrentProgramScene");
  auto scene = app->start("obs_set_scene", json::object{{"name", "BRB"}});
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.currentScene == "BRB"; }));
  obs.switch_scene("Ending");
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.currentScene == "Ending"; }));
  obs.release();
  ASSERT_TRUE(app->wait_for([&] { return scene->has_value() && waiting_requests(*client()) == 0; }));
  EXPECT_TRUE((*scene)->ok) << (*scene)->error();
  EXPECT_EQ(snap().currentScene, "Ending");
}

namespace {
boost::asio::awaitable<void> note_answer(boost::asio::awaitable<RoundTripResult> answer, std::shared_ptr<std::atomic<int>> done) {
  auto r = co_await std::move(answer);
  *done = r ? 1 : 2;
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Follows a request's answer on the app's runtime: 0 while it waits, 1 answered, 2 failed.
std::shared_ptr<std::atomic<int>> follow(test::TestApp& app, boost::asio::awaitable<RoundTripResult> answer) {
  auto done = std::make_shared<std::atomic<int>>(0);
  boost::asio::co_spawn(app.app().runtime.executor(), note_answer(std::move(answer), done), boost::asio::detached);
  return done;
}
}  // namespace

// OBS runs the requests of one connection in parallel, so of the changes in flight together
// any may run last. Bursts of changes to three things (a mute, the scene, a volume), made
// the way a plugin makes them: OBS never has two changes of one thing at once, ends with the
// last one asked for each, and the app's state ends as OBS holds it.
TEST_F(ObsLike29, ABurstOfChangesToOneThingRunsInTheOrderItWasMade) {
  connect();
  for (const char* type : {"SetInputMute", "SetCurrentProgramScene", "SetInputVolume"}) obs.defer(type);
  auto c = client();
  std::vector<std::shared_ptr<std::atomic<int>>> answers;
  const std::vector<std::string> scenes{"BRB", "Ending", "Main Scene", "Ending", "BRB", "Ending"};
  for (int i = 0; i < 6; ++i) {
    bool m = i % 2 == 0;
    answers.push_back(follow(*app, finish_input_mute(c, send_input_mute(*c, "Mic/Aux", m), "Mic/Aux", m)));
    answers.push_back(follow(*app, finish_program_scene(c, send_program_scene(*c, scenes[i]))));
    std::optional<json::value> volume = json::object{{"inputName", "Music"}, {"inputVolumeDb", -30.0 + i}};
    answers.push_back(follow(*app, answer_of(send_request(*c, "SetInputVolume", std::move(volume), 6s))));
  }
  auto all_answered = [&] {
    return std::all_of(answers.begin(), answers.end(), [](auto& a) { return *a != 0; });
  };
  std::size_t most_at_once = 0;
  for (int i = 0; i < 400 && !all_answered(); ++i) {
    sync();  // everything sent before it has reached OBS
    most_at_once = std::max(most_at_once, obs.deferred());
    obs.run_deferred(/*newest_first=*/true);
  }
  ASSERT_TRUE(all_answered());
  for (auto& a : answers) EXPECT_EQ(*a, 1);
  EXPECT_LE(most_at_once, 3u) << "two changes of one thing were at OBS together";
  // The last asked for each.
  EXPECT_FALSE(obs.input("Mic/Aux")->muted);
  EXPECT_EQ(obs.current_scene(), "Ending");
  EXPECT_EQ(obs.input("Music")->settings.at("volume_db").to_number<double>(), -25.0);
  // And the app's state as OBS holds it.
  ASSERT_TRUE(app->wait_for([&] { return waiting_requests(*c) == 0; }));
  EXPECT_FALSE(muted("Mic/Aux"));
  EXPECT_EQ(snap().currentScene, "Ending");
}

// OBS sends its events from threads of its own: an event of a burst can come after the
// burst's last answer and its read-back. For two seconds after a burst an event of that thing
// is checked by reading OBS's value; after that an event is taken as it is.
TEST_F(ObsLike29, ALateEventOfABurstIsCheckedWithOBS) {
  connect();
  obs.defer("SetInputMute");
  const auto asked = obs.count("GetInputMute");  // the connection's own reading of the inputs
  auto c = client();
  auto first = follow(*app, finish_input_mute(c, send_input_mute(*c, "Mic/Aux", true), "Mic/Aux", true));
  auto second = follow(*app, finish_input_mute(c, send_input_mute(*c, "Mic/Aux", false), "Mic/Aux", false));
  for (int i = 0; i < 100 && *second == 0; ++i) {
    sync();
    obs.run_deferred(false);
  }
  ASSERT_TRUE(app->wait_for([&] { return *first == 1 && *second == 1 && waiting_requests(*c) == 0; }));
  EXPECT_EQ(obs.count("GetInputMute"), asked + 1) << "the burst's read-back";
  EXPECT_FALSE(muted("Mic/Aux"));
  // The first mute's event, late: OBS holds the second's value.
  auto late = [&] {
    obs.emit("InputMuteStateChanged", json::object{{"inputName", "Mic/Aux"}, {"inputMuted", true}}, protocol::kSubInputs);
    sync();
    ASSERT_TRUE(app->wait_for([&] { return waiting_requests(*c) == 0; }));
  };
  late();
  EXPECT_EQ(obs.count("GetInputMute"), asked + 2);
  EXPECT_FALSE(obs.input("Mic/Aux")->muted);
  EXPECT_FALSE(muted("Mic/Aux")) << "the app kept the late event's value";
  // Two seconds on (and the refresh they bring run to its end), an event is OBS's word again.
  tick();
  const auto now_asked = obs.count("GetInputMute");
  late();
  EXPECT_EQ(obs.count("GetInputMute"), now_asked);
  EXPECT_TRUE(muted("Mic/Aux"));
}

// Changes of one thing made one after the other from one thread go out in that order.
TEST_F(ObsLike29, RequestsGoOutInTheOrderTheyWereMade) {
  connect();
  const auto before = obs.count("SetInputMute");
  std::vector<SentRequest> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(send_input_mute(*client(), "Mic/Aux", i % 2 == 0));
  ASSERT_TRUE(app->wait_for([&] { return obs.count("SetInputMute") == before + 200; }));
  std::vector<bool> order;
  for (auto& r : obs.requests())
    if (r.type == "SetInputMute") order.push_back(r.data->at("inputMuted").as_bool());
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(before));
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i % 2 == 0) << "request " << i;
  EXPECT_FALSE(obs.input("Mic/Aux")->muted);
}

// Pause, resume and stop as OBS announces them: outputActive is false while paused and
// stopping, and the status answers lag behind; the recording and the stream never flicker.
TEST_F(ObsLike29, OutputsFollowTheirStatesAndARefreshNeverFlipsThemBack) {
  connect();
  auto record = [&](const char* state, bool active) {
    obs.emit("RecordStateChanged", json::object{{"outputActive", active}, {"outputState", state}, {"outputPath", nullptr}},
             64);
  };
  auto stream = [&](const char* state, bool active) {
    obs.emit("StreamStateChanged", json::object{{"outputActive", active}, {"outputState", state}}, 64);
  };
  record("OBS_WEBSOCKET_OUTPUT_STARTING", false);
  obs.set_record({true, false, false, 100, 0, "00:00:01.000"});
  record("OBS_WEBSOCKET_OUTPUT_STARTED", true);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.recording; }));
  obs.set_record({true, true, false, 200, 0, "00:00:02.000"});
  record("OBS_WEBSOCKET_OUTPUT_PAUSED", false);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.recordPaused; }));
  EXPECT_TRUE(snap().recording);
  tick();
  EXPECT_TRUE(snap().recording && snap().recordPaused);
  obs.set_record({true, false, false, 300, 0, "00:00:03.000"});
  record("OBS_WEBSOCKET_OUTPUT_RESUMED", true);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return !s.recordPaused; }));
  // Stopping: OBS's status still says active until the file is closed.
  record("OBS_WEBSOCKET_OUTPUT_STOPPING", false);
  tick();
  EXPECT_TRUE(snap().recording);
  obs.set_record({false, false, false, 0, 0, "00:00:00.000"});
  record("OBS_WEBSOCKET_OUTPUT_STOPPED", false);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return !s.recording; }));
  tick();
  EXPECT_EQ(published("recording"), (std::vector<json::value>{false, true, false}));
  EXPECT_EQ(published("recordPaused"), (std::vector<json::value>{false, true, false}));

  // The stream: a stop under way answered by a refresh that still sees it live.
  obs.set_stream({true, false, false, 1000, 0, "00:00:05.000"});
  stream("OBS_WEBSOCKET_OUTPUT_STARTING", false);
  stream("OBS_WEBSOCKET_OUTPUT_STARTED", true);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.streaming; }));
  stream("OBS_WEBSOCKET_OUTPUT_RECONNECTING", false);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.streamReconnecting; }));
  EXPECT_TRUE(snap().streaming);
  stream("OBS_WEBSOCKET_OUTPUT_RECONNECTED", true);
  stream("OBS_WEBSOCKET_OUTPUT_STOPPING", false);
  tick();
  EXPECT_TRUE(snap().streaming);
  obs.set_stream({false, false, false, 0, 0, "00:00:00.000"});
  stream("OBS_WEBSOCKET_OUTPUT_STOPPED", false);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return !s.streaming; }));
  tick();
  EXPECT_EQ(published("streaming"), (std::vector<json::value>{false, true, false}));
}

// An input has sound when OBS can tell its mute, whatever its kind: a media source is in
// the mixer, a picture and a camera without sound are not.
TEST_F(ObsLike29, MediaSourcesWithSoundAreAudioInputs) {
  connect();
  auto s = snap();
  std::vector<std::string> names;
  for (auto& a : s.audio) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mic/Aux", "Music"}));
  auto r = app->call("obs_set_mute", json::object{{"input", "Music"}, {"muted", true}});
  EXPECT_TRUE(r.ok) << r.error();
  EXPECT_TRUE(obs.input("Music")->muted);
  EXPECT_EQ(app->call("obs_set_mute", json::object{{"input", "Logo"}, {"muted", true}}).error(),
            "OBS has no audio input named \"Logo\".");
}

// OBS says nothing when scenes are dragged into a new order: the periodic refresh sees it.
TEST_F(ObsLike29, ScenesDraggedIntoANewOrderAreFollowed) {
  connect();
  ASSERT_EQ(snap().scenes, (std::vector<std::string>{"Main Scene", "BRB", "Ending"}));
  obs.set_scenes({"Ending", "Main Scene", "BRB"}, "Main Scene");
  advance(2s);
  // (The tick's refresh may not have begun yet when the clock has moved: wait for its outcome.)
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.scenes == std::vector<std::string>{"Ending", "Main Scene", "BRB"}; }));
  // The state changes under its lock and is published after: wait for the page's copy too.
  EXPECT_TRUE(app->wait_for([&] {
    return app->events_named("obs://state").back().payload.at("scenes") == json::array{"Ending", "Main Scene", "BRB"};
  }));
}

// OBS lets an input go only when a scene that shows it is next shown: until then a removed
// overlay in a scene off air keeps its place, its settings and its name (a new one of that name
// is refused, 601), and "Add to OBS" must look for its item in the scene on air. A scene another
// client makes goes to the end of OBS's list, and the app's list follows OBS's order.
TEST_F(ObsLike29, ARemovedInputStaysUntilItsSceneIsShownAndANewSceneGoesLast) {
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}},
                  {"Tessoray: Card", "browser_source", false, {{"url", "http://127.0.0.1:1/o/card"}}}});
  obs.set_scene_items("BRB", {{"Tessoray: Card", 1, true, {}}});
  connect();
  auto ask = [&](const char* kind, json::object data) {
    return app->call("obs_request", json::object{{"kind", kind}, {"data", std::move(data)}});
  };
  const json::object item{{"sceneName", "BRB"}, {"sourceName", "Tessoray: Card"}};
  const json::object again{{"sceneName", "Main Scene"},
                           {"inputName", "Tessoray: Card"},
                           {"inputKind", "browser_source"},
                           {"inputSettings", {{"url", "http://127.0.0.1:1/o/card"}}}};
  ASSERT_TRUE(ask("RemoveInput", {{"inputName", "Tessoray: Card"}}).ok);
  EXPECT_TRUE(ask("GetSceneItemId", item).ok);
  EXPECT_TRUE(ask("GetInputSettings", {{"inputName", "Tessoray: Card"}}).ok);
  auto taken = ask("CreateInput", again);
  EXPECT_TRUE(taken.error().ends_with("(code 601)")) << taken.error();

  // "BRB" on air: OBS lets it go, and the name is free.
  ASSERT_TRUE(app->call("obs_set_scene", json::object{{"name", "BRB"}}).ok);
  auto gone = ask("GetSceneItemId", item);
  EXPECT_TRUE(gone.error().ends_with("(code 600)")) << gone.error();
  auto made = ask("CreateInput", again);
  EXPECT_TRUE(made.ok) << made.error();
  EXPECT_TRUE(obs.scene_item("Main Scene", "Tessoray: Card").has_value());

  ASSERT_TRUE(ask("CreateScene", {{"sceneName", "Encore"}}).ok);
  EXPECT_TRUE(wait_state([](const ObsState& s) {
    return s.scenes == std::vector<std::string>{"Main Scene", "BRB", "Ending", "Encore"};
  })) << ::testing::PrintToString(snap().scenes);
  EXPECT_EQ(obs.scenes(), (std::vector<std::string>{"Main Scene", "BRB", "Ending", "Encore"}));
}

// OBS empties itself some 50 ms before it says it is closing: the state keeps the show's
// scenes and inputs until the connection ends, and then says so.
TEST_F(ObsLike29, QuittingHoldsTheStateUntilTheDisconnect) {
  connect();
  const auto published_before = app->events_named("obs://state").size();
  const auto scene_lists = obs.count("GetSceneList"), input_lists = obs.count("GetInputList");
  obs.empty_for_exit();
  // What the removals set off in the link has been asked of OBS and answered by the time
  // the close comes, as 50 ms on a real machine gives it.
  ASSERT_TRUE(app->call("obs_request", json::object{{"kind", "GetInputList"}}).ok);
  app->wait_for([&] { return obs.count("GetSceneList") > scene_lists; }, 300ms);
  ASSERT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 0; }));
  advance(50ms);
  ASSERT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 0; }));
  obs.emit("ExitStarted", nullptr, 1);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.error == "OBS is closing."; }));
  obs.close_all(1001, "Server stopping.");
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.status == ObsStatus::Connecting; }));
  // The removals' refreshes wait long enough to see the close coming and then do nothing.
  advance(1s);
  auto events = app->events_named("obs://state");
  for (std::size_t i = published_before; i < events.size(); ++i) {
    const auto& p = events[i].payload;
    if (p.at("status") != "connected") continue;
    EXPECT_EQ(p.at("scenes"), (json::array{"Main Scene", "BRB", "Ending"})) << json::serialize(p);
    EXPECT_EQ(p.at("currentScene"), "Main Scene") << json::serialize(p);
    EXPECT_EQ(p.at("audio").as_array().size(), 2u) << json::serialize(p);
  }
  EXPECT_EQ(events.back().payload.at("status"), "connecting");
  EXPECT_EQ(obs.count("GetInputList"), input_lists + 1);  // only the one asked above
}

// A password OBS refuses is not tried again and again: the retries and the connection at
// start stop until the streamer connects with the right one.
TEST_F(ObsLike29, ARefusedPasswordStopsTheRetries) {
  obs.set_password("first");
  connect("first");
  obs.set_password("changed");
  obs.drop_all();
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.status == ObsStatus::Connecting; }));
  const auto due = app->clock().now() + 2s;
  // The lost connection's tick sleeps until that same moment, so only an app at rest shows
  // the retry's own sleep: the connecting state is published just before it begins.
  app->settle();
  ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); }));
  advance(2s);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.status == ObsStatus::Error; }));
  EXPECT_EQ(snap().error, "OBS didn't accept the password.");
  EXPECT_FALSE(snap().autoConnect);
  EXPECT_NE(test::read_text(data / "obs.json").find("\"autoConnect\": false"), std::string::npos);
  const auto connections = obs.server().connections();
  advance(30s);
  EXPECT_EQ(obs.server().connections(), connections);
  EXPECT_FALSE(app->clock().has_sleeper_until(app->clock().now() + 10s));
}

}  // namespace tessoray::obs
