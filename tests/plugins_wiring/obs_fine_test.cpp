// OBS fine control from a plugin in the whole core, against the fake obs-websocket server:
// each function reaches OBS as its request and its callback gets the converted answer; the
// levels and talk detection follow the meters OBS sends.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/state.hpp"
#include "fake_obs.hpp"
#include "obs/protocol.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeObs;

// Writes each answer as "<tag> <value as JSON or its text> <error>".
const char* kFinePlugin = R"LUA(
function report(tag)
  return function(v, err)
    local shown = type(v) == "table" and json.encode(v) or tostring(v)
    log.info(tag .. " " .. shown .. " " .. tostring(err))
  end
end
)LUA";

class ObsFineControl : public ::testing::Test {
 protected:
  void SetUp() override {
    obs.set_scenes({"Main", "BRB"}, "Main");
    obs.set_inputs({{"Mic", "pulse_input_capture", false, {}}, {"Music", "ffmpeg_source", false, {}}});
    obs.set_scene_items("Main", {{"Camera", 7, true, {{"positionX", 0.0}, {"rotation", 0.0}}}});
    obs.set_screenshot("data:image/jpeg;base64,AAAA");
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{{"fine", {"obs"}, kFinePlugin}});
    auto r = w->app->call("obs_connect", json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
    EXPECT_EQ(r.value.at("status"), "connected") << json::serialize(r.value);
  }
  std::string eval(const std::string& code) { return w->eval("fine", code); }
  bool answered(const std::string& line) {
    if (w->wait_line("fine", line)) return true;
    for (auto& l : w->lines("fine")) ADD_FAILURE() << "fine wrote: " << l;
    return false;
  }
  json::value last_data(const std::string& type) {
    auto all = obs.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->type == type) return it->data ? *it->data : json::value(nullptr);
    ADD_FAILURE() << "OBS never got " << type;
    return nullptr;
  }
  FakeObs obs;
  std::unique_ptr<PoweredApp> w;
};

TEST_F(ObsFineControl, RequestsReachOBSAndCallbacksGetTheConvertedAnswers) {
  eval("obs.set_volume('Mic', -6, report('set'))");
  ASSERT_TRUE(answered("set true nil"));
  EXPECT_EQ(last_data("SetInputVolume"), json::parse(R"({"inputName":"Mic","inputVolumeDb":-6.0})"));
  eval("obs.get_volume('Mic', report('get'))");
  ASSERT_TRUE(answered("get -6.0 nil"));

  eval("obs.transform('Main', 'Camera', {x = 100, scale = 2, rotation = 45}, report('move'))");
  ASSERT_TRUE(answered("move true nil"));
  auto item = obs.scene_item("Main", "Camera");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->transform.at("positionX"), 100.0);
  EXPECT_EQ(item->transform.at("scaleX"), 2.0);
  EXPECT_EQ(item->transform.at("scaleY"), 2.0);
  EXPECT_EQ(item->transform.at("rotation"), 45.0);
  eval("obs.get_transform('Main', 'Camera', function(t) log.info('at ' .. t.x .. ' ' .. t.rotation .. ' ' .. t.scale_y) end)");
  ASSERT_TRUE(answered("at 100.0 45.0 2.0"));

  // Without a source: the scene on air.
  eval("obs.screenshot(nil, {width = 5000}, report('shot'))");
  ASSERT_TRUE(answered("shot data:image/jpeg;base64,AAAA nil"));
  EXPECT_EQ(last_data("GetSourceScreenshot"),
            json::parse(R"({"sourceName":"Main","imageFormat":"jpg","imageWidth":1920,"imageCompressionQuality":70})"));

  obs.answer("GetSourceFilterList",
             json::parse(R"({"filters":[{"filterName":"Blur","filterEnabled":true,"filterKind":"blur_filter","filterIndex":0}]})"));
  eval("obs.filters('Camera', function(list) log.info('filters ' .. #list .. ' ' .. list[1].name .. ' ' .. "
       "tostring(list[1].enabled) .. ' ' .. list[1].kind) end)");
  ASSERT_TRUE(answered("filters 1 Blur true blur_filter"));
  EXPECT_EQ(last_data("GetSourceFilterList"), json::parse(R"({"sourceName":"Camera"})"));

  obs.answer("TriggerMediaInputAction", json::object{});
  eval("obs.media('Music', 'restart', report('media'))");
  ASSERT_TRUE(answered("media true nil"));
  EXPECT_EQ(last_data("TriggerMediaInputAction"),
            json::parse(R"({"inputName":"Music","mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART"})"));

  // The replay buffer is off: OBS's refusal in words; then on.
  eval("obs.save_replay(report('replay'))");
  ASSERT_TRUE(answered("replay nil Turn on OBS's replay buffer first (Start Replay Buffer in OBS)."));
  obs.set_replay_buffer(true);
  eval("obs.save_replay(report('replay on'))");
  ASSERT_TRUE(answered("replay on true nil"));
}

TEST_F(ObsFineControl, LevelsAndTalkingFollowTheMeters) {
  // The first read asks for the meters, which OBS starts sending at the next tick.
  EXPECT_EQ(eval("next(obs.levels()) == nil"), "true");
  EXPECT_EQ(eval("obs.talking()"), "false");
  w->app->advance(2s, 2s);
  ASSERT_TRUE(w->app->wait_for([&] { return obs.reidentifies().size() == 1; }));
  auto level = [](double mic, double music) {
    auto input = [](const char* name, double mul) {
      return json::object{{"inputName", name}, {"inputLevelsMul", json::array{json::array{mul, mul}}}};
    };
    return json::object{{"inputs", json::array{input("Mic", mic), input("Music", music)}}};
  };
  for (int i = 0; i < 3; ++i) obs.emit("InputVolumeMeters", level(0.0, 0.5), obs::protocol::kSubMeters);
  // (The meters reach the link on its own thread: ask until they are in.)
  std::string talking;
  for (int i = 0; i < 500 && talking != "true"; ++i) {
    talking = eval("obs.talking('Music')");
    if (talking != "true") w->app->wait_for([] { return false; }, 10ms);
  }
  ASSERT_EQ(talking, "true");
  EXPECT_EQ(eval("obs.levels().Music.db"), "-6");
  EXPECT_EQ(eval("obs.levels().Mic.db .. ' ' .. tostring(obs.levels().Mic.talking)"), "-100.0 false");
  EXPECT_EQ(eval("obs.talking('Mic')"), "false");
  // OBS's inputs here have no microphone kind, so any talking input counts.
  EXPECT_EQ(eval("obs.talking()"), "true");
}

}  // namespace
}  // namespace tessoray::test
