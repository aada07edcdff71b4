// The OBS link against a fake obs-websocket 5 server: connecting with and without a
// password, the failures of the handshake, reconnection on the virtual clock, state kept
// by refreshes and events, meters after a reconnect, and every OBS command.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "fake_obs.hpp"
#include "http_server.hpp"
#include "obs/mod.hpp"
#include "obs/protocol.hpp"
#include "sys/secrets.hpp"
#include "sys/traffic.hpp"
#include "test_support.hpp"

namespace tessoray::obs {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeObs;

namespace {

class ObsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets::remove("obs-password");
    obs.set_scenes({"Main Scene", "BRB"}, "Main Scene");
    obs.set_inputs({{"Mic/Aux", "pulse_input_capture", true, {}},
                    {"Desktop Audio", "pulse_output_capture", false, {}},
                    {"Camera", "v4l2_input", false, {}},
                    {"Tessoray: Alerts", "browser_source", false, {{"url", "http://127.0.0.1:1/"}}}});
    obs.set_special({{"mic1", "Mic/Aux"}});
    make_app();
  }
  void make_app() { app = std::make_unique<test::TestApp>(data.path()); }
  std::shared_ptr<ObsClient> client() { return app->app().state->obs; }
  ObsState snap() { return snapshot_state(*client()); }
  bool wait_state(const std::function<bool(const ObsState&)>& pred) {
    return app->wait_for([&] { return pred(snap()); });
  }
  test::Reply connect(std::optional<std::string> password = {}, std::string host = "127.0.0.1",
                      std::optional<std::uint16_t> port = {}) {
    json::object a{{"host", host}, {"port", port.value_or(obs.port())}};
    if (password) a["password"] = *password;
    return app->call("obs_connect", a);
  }
  // Advances the virtual clock in one step, then lets the runtime react.
  void advance(std::chrono::milliseconds d) { app->advance(d, d); }

  test::TempDir data;
  FakeObs obs;
  std::unique_ptr<test::TestApp> app;
};

std::string hp(const FakeObs& o) { return "127.0.0.1:" + std::to_string(o.port()); }

}  // namespace

TEST_F(ObsLink, ConnectWithoutPasswordFillsTheState) {
  auto r = connect();
  ASSERT_TRUE(r.ok) << r.error();
  const auto& s = r.value.as_object();
  EXPECT_EQ(s.at("status"), "connected") << json::serialize(s);
  EXPECT_EQ(s.at("websocketVersion"), "5.4.2");
  EXPECT_EQ(s.at("obsVersion"), "30.1.2");
  EXPECT_EQ(s.at("scenes"), (json::array{"Main Scene", "BRB"}));
  EXPECT_EQ(s.at("currentScene"), "Main Scene");
  // OBS measures its CPU use since the previous GetStats: the first sample only starts the
  // measure, and the statistics come with the first sample a second or more later.
  EXPECT_TRUE(s.at("stats").is_null()) << json::serialize(s.at("stats"));
  EXPECT_GE(obs.count("GetStats"), 1u);
  advance(2s);
  ASSERT_TRUE(wait_state([](const ObsState& st) { return st.stats.has_value(); }));
  EXPECT_EQ(snap().stats->fps, 60.0);
  // The special microphone first with its label, then the other audio input; the camera
  // has no sound (OBS refuses to tell its mute) and the overlay this app added carries none.
  EXPECT_EQ(s.at("audio"), json::parse(R"([{"name":"Mic/Aux","label":"Microphone","kind":"mic","muted":true},
      {"name":"Desktop Audio","label":"Desktop Audio","kind":"other","muted":false}])"));
  EXPECT_EQ(s.at("autoConnect"), true);
  EXPECT_EQ(s.at("hasPassword"), false);

  auto ids = obs.identifies();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(ids[0].contains("authentication"));
  EXPECT_EQ(ids[0].at("eventSubscriptions").to_number<std::uint64_t>(), protocol::kBaseSubscriptions);
  EXPECT_EQ(test::read_text(data / "obs.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": " +
                                                    std::to_string(obs.port()) + ",\n  \"autoConnect\": true\n}");
  // Request ids are the client's counter from "0", each used once.
  std::set<std::string> seen;
  for (auto& q : obs.requests()) EXPECT_TRUE(seen.insert(q.id).second) << q.id;
  EXPECT_TRUE(seen.contains("0"));
  // Every published state reached the pages.
  auto events = app->events_named("obs://state");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().payload.at("status"), "connecting");
  EXPECT_EQ(events.back().payload.at("status"), "connected");
}

TEST_F(ObsLink, TheTextMessagesEachWayAreCountedInTheAppsTraffic) {
  auto& t = *app->app().state->traffic;
  const auto sent = t.obsSentBytes.load(), received = t.obsReceivedBytes.load();
  const auto http = t.requests.load();
  ASSERT_TRUE(connect().ok);
  // At least the Identify went out, and the Hello and its answers came in.
  const auto after_sent = t.obsSentBytes.load(), after_received = t.obsReceivedBytes.load();
  json::object identify{{"op", 1}, {"d", obs.identifies().at(0)}};
  EXPECT_GE(after_sent - sent, json::serialize(identify).size());
  EXPECT_GT(after_received - received, 100u);
  // A scene switch sends one more request and gets its answer and OBS's event.
  ASSERT_TRUE(app->call("obs_set_scene", json::object{{"name", "BRB"}}).ok);
  ASSERT_TRUE(wait_state([](const ObsState& s) { return s.currentScene == std::optional<std::string>("BRB"); }));
  EXPECT_GT(t.obsSentBytes.load(), after_sent);
  EXPECT_GT(t.obsReceivedBytes.load(), after_received);
  EXPECT_EQ(t.requests.load(), http);  // the OBS link is no HTTP exchange
}

TEST_F(ObsLink, PasswordsAndTheStoredPasswordOnlyForTheSavedAddress) {
  obs.set_password("hunter2");
  // No password typed or stored: nothing is sent.
  auto none = connect();
  EXPECT_EQ(none.value.at("status"), "error");
  EXPECT_EQ(none.value.at("error"),
            "OBS asks for a password. Type the one set in OBS under Tools → WebSocket Server Settings.");
  EXPECT_TRUE(obs.identifies().empty());

  auto wrong = connect("nope");
  EXPECT_EQ(wrong.value.at("status"), "error");
  EXPECT_EQ(wrong.value.at("error"), "OBS didn't accept the password.");
  EXPECT_FALSE(secrets::get("obs-password"));

  auto right = connect("hunter2");
  EXPECT_EQ(right.value.at("status"), "connected") << json::serialize(right.value);
  EXPECT_EQ(right.value.at("hasPassword"), true);
  EXPECT_EQ(secrets::get("obs-password"), "hunter2");
  EXPECT_TRUE(obs.identifies().back().contains("authentication"));

  // An empty field reuses the stored password for the saved host and port...
  ASSERT_TRUE(app->call("obs_disconnect").ok);
  auto again = connect(std::string());
  EXPECT_EQ(again.value.at("status"), "connected");
  // ...but never sends it to another address.
  ASSERT_TRUE(app->call("obs_disconnect").ok);
  auto other = connect(std::nullopt, "localhost");
  EXPECT_EQ(other.value.at("status"), "error");
  EXPECT_EQ(other.value.at("error"),
            "OBS asks for a password. Type the one set in OBS under Tools → WebSocket Server Settings.");
  // The wrong password typed earlier never replaced the stored one.
  EXPECT_EQ(secrets::get("obs-password"), "hunter2");
}

TEST_F(ObsLink, NoHelloClosedPortAndRefusedAddress) {
  obs.set_send_hello(false);
  auto call = app->start("obs_connect", json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
  ASSERT_TRUE(app->wait_for([&] { return obs.server().connections() >= 1; }));
  // The wait for the Hello starts just after the upgrade; a second 5 s step covers an
  // advance that came before it began (both stay inside connect's own 12 s).
  for (int i = 0; i < 2 && !call->has_value(); ++i) {
    advance(5s);
    app->wait_for([&] { return call->has_value(); }, 2s);
  }
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->value.at("status"), "error");
  EXPECT_EQ(std::string((*call)->value.at("error").as_string()),
            "Something answered at " + hp(obs) + ", but it doesn't look like OBS's WebSocket server.");

  std::uint16_t closed_port;
  {
    FakeObs gone;
    closed_port = gone.port();
  }
  auto r = connect(std::nullopt, "127.0.0.1", closed_port);
  EXPECT_EQ(r.value.at("status"), "error");
  EXPECT_TRUE(std::string(r.value.at("error").as_string())
                  .starts_with("Couldn't reach OBS at 127.0.0.1:" + std::to_string(closed_port) + ". Check that OBS"))
      << r.value.at("error");

  // A web server at the port: it answers, but refuses the upgrade.
  {
    fakes::HttpServer web;
    auto refused = connect(std::nullopt, "127.0.0.1", web.port());
    EXPECT_EQ(refused.value.at("status"), "error");
    EXPECT_EQ(std::string(refused.value.at("error").as_string()),
              "Something answered at 127.0.0.1:" + std::to_string(web.port()) +
                  ", but it doesn't look like OBS's WebSocket server.");
  }

  auto zero = connect(std::nullopt, "127.0.0.1", 0);
  EXPECT_EQ(zero.value.at("status"), "error");
  EXPECT_TRUE(std::string(zero.value.at("error").as_string()).starts_with("That isn't an address OBS could be at."));
  // Letters the host may hold, in an order no address has: the client's reason in brackets.
  auto bracket = connect(std::nullopt, "a]b", 4455);
  EXPECT_EQ(bracket.value.at("status"), "error");
  EXPECT_TRUE(std::string(bracket.value.at("error").as_string()).starts_with("That isn't an address OBS could be at ("))
      << bracket.value.at("error");
}

TEST_F(ObsLink, ObsClosingThenReconnectTwoSecondsLater) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  obs.emit("ExitStarted", nullptr, 1);
  ASSERT_TRUE(wait_state([](auto& s) { return s.error == "OBS is closing."; }));
  // Closed a little after the connect, so the retry's sleep is the only one until `due`; time
  // moves only once that sleep has started (the state says "Connecting" just before it).
  advance(100ms);
  obs.close_all(1001);
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connecting; }));
  auto s = snap();
  EXPECT_EQ(s.error, "OBS closed the connection (code 1001). Trying again…");
  EXPECT_TRUE(s.scenes.empty());
  const auto due = app->clock().now() + 2s;
  ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); }));
  advance(1990ms);
  EXPECT_EQ(obs.identifies().size(), 1u);
  advance(10ms);
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connected && !s.scenes.empty(); }));
  EXPECT_EQ(obs.identifies().size(), 2u);
}

// How a live connection ended is the sentence the user reads; each end is followed by a new
// connection 2 s later.
TEST_F(ObsLink, EachWayTheConnectionEndsHasItsSentence) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  struct Case {
    const char* name;
    std::function<void()> end;
    std::string error;
  };
  const Case cases[] = {
      {"stream ended without a close frame", [&] { obs.drop_all(); }, "OBS closed the connection. Trying again…"},
      {"normal close", [&] { obs.close_all(1000); }, "OBS closed the connection (code 1000). Trying again…"},
      {"session ended", [&] { obs.close_all(4011); }, "OBS ended the session. Trying again…"},
  };
  std::size_t identified = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection's 2-second tick sleeps until 2 s after the connect; end it a little
    // later, so the retry's sleep is the only one until `due` below.
    advance(100ms);
    c.end();
    ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connecting; }));
    EXPECT_EQ(snap().error, c.error);
    const auto due = app->clock().now() + 2s;
    ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); }));
    advance(2s);
    ++identified;
    ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connected && !s.scenes.empty(); }));
    EXPECT_EQ(obs.identifies().size(), identified);
  }
}

TEST_F(ObsLink, AutoConnectRetriesAfterFourEightTenTenSeconds) {
  obs.set_password("pw");  // never given: every attempt fails before Identify
  test::write_text(data / "obs.json",
                   R"({"host":"127.0.0.1","port":)" + std::to_string(obs.port()) + R"(,"autoConnect":true})");
  app.reset();
  make_app();
  // Each failed attempt publishes one state with its sentence, just before its wait starts.
  auto failures = [&] {
    std::size_t k = 0;
    for (auto& e : app->events_named("obs://state"))
      if (e.payload.at("status") == "connecting" && e.payload.at("error").is_string()) ++k;
    return k;
  };
  std::size_t n = 1;
  ASSERT_TRUE(app->wait_for([&] { return obs.server().connections() == n && failures() == n; }));
  EXPECT_EQ(snap().status, ObsStatus::Connecting);
  for (auto wait : {4000ms, 8000ms, 10000ms, 10000ms}) {
    ASSERT_TRUE(app->wait_for([&] { return failures() == n; }));
    // The failure is published just before the wait starts: move time only once it has.
    const auto due = app->clock().now() + wait;
    ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); })) << "waiting " << wait.count();
    advance(wait - 10ms);
    EXPECT_EQ(obs.server().connections(), n) << "before " << wait.count();
    advance(10ms);
    ++n;
    ASSERT_TRUE(app->wait_for([&] { return obs.server().connections() == n; })) << "after " << wait.count();
  }
  EXPECT_TRUE(snap().error->ends_with(" Trying again…"));
}

TEST_F(ObsLink, EventsAndRefreshesKeepTheStateRight) {
  obs.set_stream({true, false, true, 1'000'000, 0.2, "00:10:00.250"});
  obs.set_record({true, true, false, 10, 0, "00:01:00.000"});
  ASSERT_EQ(connect().value.at("status"), "connected");
  auto s = snap();
  EXPECT_TRUE(s.streaming && s.streamReconnecting && s.recording && s.recordPaused);
  EXPECT_EQ(s.streamTimecode, "00:10:00");

  obs.switch_scene("BRB");
  ASSERT_TRUE(wait_state([](auto& s) { return s.currentScene == "BRB"; }));
  obs.set_mute("Desktop Audio", true);
  ASSERT_TRUE(wait_state([](auto& s) { return s.audio.size() == 2 && s.audio[1].muted; }));
  obs.emit("StreamStateChanged", json::object{{"outputActive", false}}, 64);
  ASSERT_TRUE(wait_state([](auto& s) { return !s.streaming && !s.streamTimecode && !s.streamReconnecting; }));
  EXPECT_EQ(app->events_named("obs://state").back().payload.at("streaming"), false);

  // A refresh answer that left OBS before a newer event does not undo the event.
  // (The connection's first tick may read the scene list too: count from here.)
  obs.delay("GetSceneList");
  const auto lists = obs.count("GetSceneList");
  obs.emit("SceneCreated", json::object{{"sceneName", "New"}}, 4);
  ASSERT_TRUE(app->wait_for([&] { return obs.count("GetSceneList") > lists; }));
  obs.switch_scene("Main Scene");
  ASSERT_TRUE(wait_state([](auto& s) { return s.currentScene == "Main Scene"; }));
  obs.delay("GetSceneList", false);
  obs.release();
  ASSERT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 0; }));
  EXPECT_EQ(snap().currentScene, "Main Scene");

  // A mute read that OBS never answers keeps the input with what was known of it.
  obs.hold("GetInputMute");
  auto asked = obs.count("GetInputMute");
  std::size_t before = app->events_named("obs://state").size();
  obs.emit("InputCreated", json::object{{"inputName", "x"}}, 8);
  ASSERT_TRUE(app->wait_for([&] { return obs.count("GetInputMute") > asked; }));
  for (int i = 0; i < 3 && app->events_named("obs://state").size() == before; ++i) {
    advance(7s);
    app->wait_for([&] { return app->events_named("obs://state").size() > before; }, 2s);
  }
  ASSERT_TRUE(app->wait_for([&] { return app->events_named("obs://state").size() > before; }));
  obs.hold("GetInputMute", false);
  s = snap();
  ASSERT_EQ(s.audio.size(), 2u);
  EXPECT_TRUE(s.audio[0].muted);

  // A disconnect leaves no stale stream or record flags behind.
  ASSERT_TRUE(app->call("obs_disconnect").ok);
  s = snap();
  EXPECT_EQ(s.status, ObsStatus::Disconnected);
  EXPECT_FALSE(s.streaming || s.streamReconnecting || s.recording || s.recordPaused);
  EXPECT_EQ(s.autoConnect, false);
  EXPECT_NE(test::read_text(data / "obs.json").find("\"autoConnect\": false"), std::string::npos);
}

TEST_F(ObsLink, PeriodicRefreshAndStreamRate) {
  obs.set_stream({true, false, false, 1'000'000, 1.7, "00:00:01.000"});
  ASSERT_EQ(connect().value.at("status"), "connected");
  // The connection's first tick refreshes at once; its sample is the rate's baseline, so
  // the stream moves on only once that refresh has finished.
  ASSERT_TRUE(app->wait_for([&] { return obs.count("GetStats") >= 2 && !client()->periodic_refresh_running(); }));
  auto stats_before = obs.count("GetStats");
  obs.set_stream({true, false, false, 2'000'000, 1.7, "00:00:03.000"});
  advance(2s);
  ASSERT_TRUE(wait_state([](auto& s) { return s.streamKbps.has_value(); }));
  EXPECT_EQ(*snap().streamKbps, 4000.0);
  EXPECT_EQ(*snap().streamCongestion, 1.0);
  EXPECT_GT(obs.count("GetStats"), stats_before);
}

TEST_F(ObsLink, MetersAreAskedForAgainAfterAReconnect) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  client()->want_meters_until(now_ms(app->app()) + 3'600'000);
  advance(2s);
  ASSERT_TRUE(app->wait_for([&] { return obs.reidentifies().size() == 1; }));
  EXPECT_EQ(obs.reidentifies()[0].at("eventSubscriptions").to_number<std::uint64_t>(),
            protocol::kBaseSubscriptions | protocol::kSubMeters);
  // Loud three times: talking.
  json::value loud = json::object{
      {"inputs", json::array{json::object{{"inputName", "Mic/Aux"}, {"inputLevelsMul", json::array{json::array{0.5, 0.5}}}}}}};
  for (int i = 0; i < 3; ++i) obs.emit("InputVolumeMeters", loud, protocol::kSubMeters);
  ASSERT_TRUE(app->wait_for([&] {
    auto g = client()->lock_meters();
    auto it = g.meters.inputs.find("Mic/Aux");
    return it != g.meters.inputs.end() && it->second.talking;
  }));

  // Ended off the tick, so the retry's sleep is the only one until `due`; time moves only
  // once that sleep has started.
  advance(100ms);
  obs.close_all(1001);
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connecting; }));
  const auto due = app->clock().now() + 2s;
  ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); }));
  advance(2s);
  ASSERT_TRUE(wait_state([](auto& s) { return s.status == ObsStatus::Connected; }));
  ASSERT_TRUE(app->wait_for([&] { return obs.reidentifies().size() == 2; }));
  EXPECT_EQ(obs.subscriptions(), protocol::kBaseSubscriptions | protocol::kSubMeters);
}

// The pages read the levels by asking: each call keeps the meters subscribed for 30 s, and the
// subscription is given up once nobody has asked for that long.
TEST_F(ObsLink, LevelsForThePagesKeepTheMetersOnlyWhileAsked) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  auto levels = app->call("obs_levels");
  ASSERT_TRUE(levels.ok) << levels.error();
  EXPECT_EQ(levels.value, json::object{});
  advance(2s);
  ASSERT_TRUE(app->wait_for([&] { return obs.subscriptions() == (protocol::kBaseSubscriptions | protocol::kSubMeters); }));

  json::value frame = json::object{
      {"inputs", json::array{json::object{{"inputName", "Mic/Aux"}, {"inputLevelsMul", json::array{json::array{0.5, 0.5}, json::array{0.1, 0.25}}}},
                             json::object{{"inputName", "Desktop Audio"}, {"inputLevelsMul", json::array{json::array{0.0, 0.0}}}}}}};
  obs.emit("InputVolumeMeters", frame, protocol::kSubMeters);
  ASSERT_TRUE(app->wait_for([&] { return client()->lock_meters().meters.inputs.size() == 2; }));
  // The loudest channel's peak in dB, one decimal; silence is the floor.
  EXPECT_EQ(app->call("obs_levels").value,
            json::parse(R"({"Desktop Audio":{"db":-100.0,"talking":false},"Mic/Aux":{"db":-6.0,"talking":false}})"));

  // Asked again within the 30 s: still subscribed.
  advance(20s);
  ASSERT_TRUE(app->call("obs_levels").ok);
  advance(20s);
  EXPECT_EQ(obs.subscriptions(), protocol::kBaseSubscriptions | protocol::kSubMeters);
  // Then nobody asks: the meters are given up and what they said is dropped.
  advance(12s);
  ASSERT_TRUE(app->wait_for([&] { return obs.subscriptions() == protocol::kBaseSubscriptions; }));
  EXPECT_TRUE(client()->lock_meters().meters.inputs.empty());
}

TEST_F(ObsLink, CommandsWithTheirSentences) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  // Scene: loose match, listed name sent.
  auto sc = app->call("obs_set_scene", json::object{{"name", "  main SCENE "}});
  ASSERT_TRUE(sc.ok) << sc.error();
  EXPECT_TRUE(sc.value.is_null());
  EXPECT_EQ(obs.current_scene(), "Main Scene");
  EXPECT_EQ(app->call("obs_set_scene", json::object{{"name", "Gone"}}).error(), "OBS has no scene named \"Gone\".");
  obs.fail("SetCurrentProgramScene", {500, "Studio mode is busy."});
  EXPECT_EQ(app->call("obs_set_scene", json::object{{"name", "BRB"}}).error(), "Studio mode is busy. (code 500)");

  // Mute: exact name only.
  ASSERT_TRUE(app->call("obs_set_mute", json::object{{"input", "Desktop Audio"}, {"muted", true}}).ok);
  EXPECT_TRUE(obs.input("Desktop Audio")->muted);
  EXPECT_TRUE(snap().audio[1].muted);
  std::size_t mutes = obs.count("SetInputMute");
  EXPECT_EQ(app->call("obs_set_mute", json::object{{"input", "desktop audio"}, {"muted", true}}).error(),
            "OBS has no audio input named \"desktop audio\".");
  EXPECT_EQ(obs.count("SetInputMute"), mutes);

  // Screenshot: width clamped, the data address passed on.
  struct W {
    json::value width;
    std::uint64_t sent;
  } widths[] = {{10, 64}, {5000, 1280}, {nullptr, 480}};
  for (auto& w : widths) {
    auto r = app->call("obs_screenshot", json::object{{"width", w.width}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_TRUE(r.value.as_string().starts_with("data:image/"));
    auto last = obs.requests().back();
    EXPECT_EQ(last.type, "GetSourceScreenshot");
    EXPECT_EQ(last.data->at("imageWidth").to_number<std::uint64_t>(), w.sent);
    EXPECT_EQ(last.data->at("sourceName"), "Main Scene");
  }
  obs.set_screenshot("not a picture");
  EXPECT_EQ(app->call("obs_screenshot").error(), "OBS sent no picture.");

  // The guarded relay: passes what the guard allows, unchanged both ways.
  auto list = app->call("obs_request", json::object{{"kind", "GetSceneList"}, {"data", nullptr}});
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value.at("currentProgramSceneName"), "Main Scene");
  EXPECT_FALSE(obs.requests().back().data.has_value());
  auto set = app->call("obs_request", json::object{{"kind", "SetInputSettings"},
                                                   {"data", json::object{{"inputName", "Tessoray: Alerts"},
                                                                         {"inputSettings", json::object{{"width", 640}}}}}});
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_EQ(obs.input("Tessoray: Alerts")->settings.at("width"), 640);
  std::size_t before = obs.requests().size();
  EXPECT_EQ(app->call("obs_request", json::object{{"kind", "CreateInput"},
                                                  {"data", json::object{{"inputName", "Files"},
                                                                        {"inputKind", "image_source"},
                                                                        {"inputSettings", json::object{{"file", "/etc/shadow"}}}}}})
                .error(),
            "Tessoray only changes the overlays it added to OBS (their names start with \"Tessoray: \").");
  EXPECT_EQ(obs.requests().size(), before);

  // A request OBS never answers: the deadline on the virtual clock, and nothing stays pending.
  obs.hold("GetInputVolume");
  auto slow = app->start("obs_request", json::object{{"kind", "GetInputVolume"},
                                                     {"data", json::object{{"inputName", "Mic/Aux"}}}});
  ASSERT_TRUE(app->wait_for([&] { return obs.count("GetInputVolume") == 1; }));
  EXPECT_EQ(waiting_requests(*client()), 1u);
  advance(6s);
  ASSERT_TRUE(app->wait_for([&] { return slow->has_value(); }));
  EXPECT_EQ((*slow)->error(), "OBS didn't answer in time.");
  // The held request is never answered, so only its removal can empty the table (the
  // periodic refresh's own requests come and go meanwhile).
  EXPECT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 0; }));

  // After a disconnect: not connected, and the state says so.
  ASSERT_TRUE(app->call("obs_disconnect").ok);
  EXPECT_EQ(app->call("obs_request", json::object{{"kind", "GetSceneList"}}).error(), "OBS isn't connected.");
  EXPECT_EQ(app->call("obs_state").value.at("status"), "disconnected");
}

// Requests in flight: each answer reaches the request it belongs to whatever order the
// answers come back in, a request OBS never answers ends at its own time limit on the app's
// clock (also when an earlier one is still waiting), an answered request leaves no sleep on
// the clock behind, and a dropped connection ends what is still waiting.
TEST_F(ObsLink, AnswersFindTheirRequestsAndOnlyUnansweredOnesRunOutOfTime) {
  std::vector<FakeObs::Input> inputs;
  for (int i = 0; i < 12; ++i)
    inputs.push_back({"In " + std::to_string(i), "pulse_input_capture", false, {{"volume_db", -1.0 - i}}});
  obs.set_inputs(inputs);
  ASSERT_EQ(connect().value.at("status"), "connected");
  auto volume = [](int i) {
    return json::object{{"kind", "GetInputVolume"}, {"data", json::object{{"inputName", "In " + std::to_string(i)}}}};
  };
  auto sent = [&](std::size_t n) { return app->wait_for([&] { return obs.count("GetInputVolume") == n; }); };

  // Twelve at once, from as many callers; OBS answers them together once all have come.
  obs.delay("GetInputVolume");
  std::vector<std::shared_ptr<std::optional<test::Reply>>> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(app->start("obs_request", volume(i)));
  ASSERT_TRUE(sent(12));
  EXPECT_EQ(waiting_requests(*client()), 12u);
  obs.release();
  obs.delay("GetInputVolume", false);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(app->wait_for([&] { return calls[i]->has_value(); })) << i;
    ASSERT_TRUE((*calls[i])->ok) << (*calls[i])->error();
    EXPECT_EQ((*calls[i])->value.at("inputVolumeDb"), -1.0 - i) << i;
  }
  EXPECT_EQ(waiting_requests(*client()), 0u);

  // Answered requests leave nothing sleeping on the clock: the time limits share one sleep.
  auto sleeping = app->clock().sleepers();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(app->call("obs_request", volume(i % 12)).ok);
  EXPECT_LE(app->clock().sleepers(), sleeping + 1);

  // Never answered: the first ends at its 6 s, the one made 3 s later at its own 6 s.
  obs.hold("GetInputVolume");
  auto first = app->start("obs_request", volume(0));
  ASSERT_TRUE(sent(33));
  advance(3s);
  auto second = app->start("obs_request", volume(1));
  ASSERT_TRUE(sent(34));
  advance(2900ms);
  EXPECT_FALSE(first->has_value());
  advance(100ms);
  ASSERT_TRUE(app->wait_for([&] { return first->has_value(); }));
  EXPECT_EQ((*first)->error(), "OBS didn't answer in time.");
  EXPECT_FALSE(second->has_value());
  // Only the second stays (the periodic refresh's own requests come and go meanwhile).
  EXPECT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 1; }));
  advance(2900ms);
  EXPECT_FALSE(second->has_value());
  advance(100ms);
  ASSERT_TRUE(app->wait_for([&] { return second->has_value(); }));
  EXPECT_EQ((*second)->error(), "OBS didn't answer in time.");
  EXPECT_TRUE(app->wait_for([&] { return waiting_requests(*client()) == 0; }));

  // The connection drops under a waiting request: it ends at once, not at its time limit.
  auto cut = app->start("obs_request", volume(2));
  ASSERT_TRUE(sent(35));
  obs.drop_all();
  ASSERT_TRUE(app->wait_for([&] { return cut->has_value(); }));
  EXPECT_EQ((*cut)->error(), "OBS disconnected.");
}

TEST_F(ObsLink, RequestIdsKeepCountingAcrossConnections) {
  ASSERT_EQ(connect().value.at("status"), "connected");
  auto first = obs.requests();
  ASSERT_TRUE(app->call("obs_disconnect").ok);
  ASSERT_EQ(connect().value.at("status"), "connected");
  auto all = obs.requests();
  ASSERT_GT(all.size(), first.size());
  std::uint64_t max_first = 0;
  for (auto& r : first) max_first = std::max<std::uint64_t>(max_first, std::stoull(r.id));
  for (std::size_t i = first.size(); i < all.size(); ++i) EXPECT_GT(std::stoull(all[i].id), max_first);
}

}  // namespace tessoray::obs
