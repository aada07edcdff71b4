// The OBS link and the real OBS Studio coming and going: a wrong password, OBS not running,
// OBS killed and started again (the link reconnects), and OBS quitting (the link holds the
// show's state until the close and says it is disconnected before anything else). Each test
// starts its own OBS.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/state.hpp"
#include "obs/mod.hpp"
#include "powers_fixture.hpp"
#include "real_obs.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

RealObs::Options small_show() {
  RealObs::Options o;
  o.collection = collection_json({{"Live", {"Pic"}}, {"Break", {"Pic"}}}, "Live",
                                 {{"Pic", "color_source_v3", R"({"color":4278255360,"width":320,"height":180})"}},
                                 ObsInput{"Mic", "pulse_input_capture", R"({"device_id":"tessoray_test.monitor"})"});
  return o;
}

class RealObsComingAndGoing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = RealObs::unavailable()) GTEST_SKIP() << *why;
    obs = std::make_unique<RealObs>(small_show());
    auto failure = obs->start();
    ASSERT_FALSE(failure) << *failure;
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{
        {"listener", {"obs"},
         "heard = {} "
         "function hear(what) heard[#heard + 1] = what log.info('heard ' .. what) end "
         "obs.on('obs.connected', function(e) hear('connected ' .. tostring(e.connected)) end) "
         "obs.on('obs.scene', function(e) hear('scene ' .. tostring(e.scene)) end)"}});
  }
  void TearDown() override {
    w.reset();
    obs.reset();
  }
  TestApp& app() { return *w->app; }
  std::shared_ptr<obs::ObsClient> client() { return app().app().state->obs; }
  obs::ObsState snap() { return obs::snapshot_state(*client()); }
  bool wait_state(const std::function<bool(const obs::ObsState&)>& pred) {
    return app().wait_for([&] { return pred(snap()); });
  }
  Reply connect(const std::string& password) {
    return app().call("obs_connect",
                      json::object{{"host", "127.0.0.1"}, {"port", obs->port()}, {"password", password}});
  }
  // What the plugin heard, once it has heard `count` events (they reach it after the state).
  std::string heard(std::size_t count) {
    app().wait_for([&] { return w->lines("listener", "heard ").size() >= count; });
    return w->eval("listener", "table.concat(heard, '; ')");
  }

  std::unique_ptr<RealObs> obs;
  std::unique_ptr<PoweredApp> w;
};

}  // namespace

TEST_F(RealObsComingAndGoing, AWrongPasswordIsRefusedAndNotTriedAgain) {
  auto r = connect("not-the-password");
  EXPECT_EQ(r.value.at("status"), "error");
  EXPECT_EQ(r.value.at("error"), "OBS didn't accept the password.");
  EXPECT_FALSE(r.value.at("hasPassword").as_bool());
  // Right, then OBS's password changes under it (OBS restarted with another): the retry is
  // refused once and the link stops there.
  ASSERT_EQ(connect(obs->password()).value.at("status"), "connected");
  obs->kill();
  RealObs::Options changed = small_show();
  changed.password = "a-new-password";
  // The same folder and port, another password: the one the link knows is refused.
  obs->set_password(changed.password);
  ASSERT_FALSE(obs->start());
  for (int i = 0; i < 20 && snap().status != obs::ObsStatus::Error; ++i) {
    app().advance(2s, 2s);
    app().wait_for([&] { return snap().status == obs::ObsStatus::Error; }, 1s);
  }
  EXPECT_EQ(snap().status, obs::ObsStatus::Error);
  EXPECT_EQ(snap().error, "OBS didn't accept the password.");
  EXPECT_FALSE(snap().autoConnect);
}

TEST_F(RealObsComingAndGoing, OBSNotRunning) {
  const auto port = obs->port();
  obs->kill();
  auto r = connect("whatever");
  EXPECT_EQ(r.value.at("status"), "error");
  EXPECT_EQ(std::string(r.value.at("error").as_string()), "Couldn't reach OBS at 127.0.0.1:" + std::to_string(port) +
                                     ". Check that OBS is running and that its WebSocket server is turned on "
                                     "(Tools → WebSocket Server Settings). (could not connect to 127.0.0.1:" +
                                     std::to_string(port) + ": Connection refused)");
}

TEST_F(RealObsComingAndGoing, OBSKilledAndStartedAgainIsReconnected) {
  ASSERT_EQ(connect(obs->password()).value.at("status"), "connected");
  obs->kill();
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == obs::ObsStatus::Connecting; }));
  EXPECT_TRUE(snap().error->ends_with(" Trying again…")) << *snap().error;
  EXPECT_TRUE(snap().scenes.empty());
  ASSERT_FALSE(obs->start());
  for (int i = 0; i < 30 && snap().status != obs::ObsStatus::Connected; ++i) {
    app().advance(2s, 2s);
    app().wait_for([&] { return snap().status == obs::ObsStatus::Connected && !snap().scenes.empty(); }, 1s);
  }
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == obs::ObsStatus::Connected && s.scenes.size() == 2; }));
  EXPECT_EQ(snap().currentScene, "Live");
  EXPECT_EQ(heard(5), "connected true; scene Live; connected false; connected true; scene Live");
}

// OBS quits as from its menu: it takes its scenes and inputs away, says ExitStarted, closes.
// The app keeps the show's state until the close, and plugins hear the disconnect first.
TEST_F(RealObsComingAndGoing, OBSQuittingIsADisconnectNotAnEmptyShow) {
  ASSERT_EQ(connect(obs->password()).value.at("status"), "connected");
  ASSERT_TRUE(wait_state([](auto& s) { return s.audio.size() == 1; }));
  const auto before = app().events_named("obs://state").size();
  obs->quit();
  ASSERT_TRUE(wait_state([](auto& s) { return s.status != obs::ObsStatus::Connected; }));
  // Whatever the removals started has had its time on the app's clock by now.
  app().advance(1s, 100ms);
  auto events = app().events_named("obs://state");
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& p = events[i].payload;
    if (p.at("status") != "connected") continue;
    EXPECT_EQ(p.at("scenes"), (json::array{"Live", "Break"})) << json::serialize(p);
    EXPECT_EQ(p.at("currentScene"), "Live") << json::serialize(p);
    EXPECT_EQ(p.at("audio").as_array().size(), 1u) << json::serialize(p);
  }
  EXPECT_EQ(snap().status, obs::ObsStatus::Connecting);
  EXPECT_EQ(heard(3), "connected true; scene Live; connected false");
}

// The headless runner drives the same link: connect, read the state, switch the scene.
TEST_F(RealObsComingAndGoing, TheHeadlessRunner) {
  TempDir data;
  auto connect_line = json::serialize(json::object{
      {"id", 1},
      {"cmd", "obs_connect"},
      {"args", {{"host", "127.0.0.1"}, {"port", obs->port()}, {"password", obs->password()}}}});
  auto r = run_runner({"--app-data", data.path().string()},
                      {connect_line, R"({"await":1})", R"({"id":2,"cmd":"obs_set_scene","args":{"name":"Break"}})",
                       R"({"await":2})"});
  auto connected = r.answer(1);
  ASSERT_TRUE(connected) << r.stderr_text;
  EXPECT_EQ(connected->at("ok"), true) << json::serialize(*connected);
  auto answer = r.answer(2);
  ASSERT_TRUE(answer) << r.stderr_text;
  EXPECT_EQ(answer->at("ok"), true) << json::serialize(*answer);
  auto truth = peer(*obs, {{"GetCurrentProgramScene", {}}});
  EXPECT_EQ(truth.at(0).at("data").at("currentProgramSceneName"), "Break") << json::serialize(truth);
}

}  // namespace tessoray::test
