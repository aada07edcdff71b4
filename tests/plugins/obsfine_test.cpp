// OBS fine control on the plugin's side: the checks of each function before anything is
// queued, the requests it builds, the waiting limit shared with pings and device requests,
// the answer converters, and the levels and talk detection read from the platform's meters.
#include "harness.hpp"
#include "plugins/api/obsfine.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
namespace hostapi = plugins::hostapi;

// A plain struct that each test creates for itself, so a test can first do work that needs no
// plugin. Its constructor uses EXPECT because a fatal ASSERT can't be used in a constructor.
struct ObsHarness : PluginHarness {
  ObsHarness() {
    platform->hold_requests(true);
    // keep(tag) makes a callback that stores its value and error under got[tag], so one test can
    // tell several answers apart. The system permission is there for the pings that share the
    // waiting limit.
    start_main("got = {}\nfunction keep(tag) return function(v, e) got[tag] = {v = v, e = e} end end",
               json::object{{"permissions", json::array{"obs", "system"}}});
    EXPECT_TRUE(wait_loaded());
  }
  std::string raised(const std::string& call) { return eval("select(2, pcall(" + call + "))"); }
};

TEST(ObsFine, ChecksRefuseBeforeAnythingIsQueued) {
  ObsHarness h;
  // Each value lies just outside its range or is NaN, which has to be refused although it compares
  // false with both bounds. Names of spaces or tabs count as empty, and 201 characters is too
  // long. When several fields are wrong the order of the checks decides the message: with rotation
  // = 400 and x = 20000 it is x that is named. A string inside the transform table isn't taken as
  // a number, so {x = '100'} counts as no field given.
  struct Case {
    std::string call, message;
  } cases[] = {
      {"obs.set_volume, 'Mic', 26.5", "a volume is between -100 dB (silent) and 26 dB"},
      {"obs.set_volume, 'Mic', -100.5", "a volume is between -100 dB (silent) and 26 dB"},
      {"obs.set_volume, 'Mic', 0/0", "a volume is between -100 dB (silent) and 26 dB"},
      {"obs.set_volume, 'Mic', math.huge", "a volume is between -100 dB (silent) and 26 dB"},
      {"obs.set_volume, '   ', -10", "give the name of an audio input in OBS"},
      {"obs.set_volume, string.rep('m', 201), -10", "give the name of an audio input in OBS"},
      {"obs.get_volume, '', print", "give the name of an audio input in OBS"},
      {"obs.set_text, 'Title', string.rep('\\u{e9}', 2001)", "a text source's text may be up to 2000 characters"},
      {"obs.set_text, '\\t', 'x'", "give the name of a text source in OBS"},
      {"obs.media, 'Clip', 'Play'", "the action is play, pause, stop, restart, next or previous"},
      {"obs.media, ' ', 'play'", "give the name of a media source in OBS"},
      {"obs.get_transform, '', 'Cam', print", "give the name of a scene in OBS"},
      {"obs.get_transform, 'Scene', '', print", "give the name of a source in OBS"},
      {"obs.transform, 'Scene', 'Cam', {x = '100'}", "give x, y, scale, scale_x, scale_y or rotation"},
      {"obs.transform, 'Scene', 'Cam', {}", "give x, y, scale, scale_x, scale_y or rotation"},
      {"obs.transform, 'Scene', 'Cam', {rotation = 400, x = 20000}", "x must be between -10000 and 10000"},
      {"obs.transform, 'Scene', 'Cam', {y = -10001}", "y must be between -10000 and 10000"},
      {"obs.transform, 'Scene', 'Cam', {scale_x = 0.001}", "scale_x must be between 0.01 and 20"},
      {"obs.transform, 'Scene', 'Cam', {scale_y = 21}", "scale_y must be between 0.01 and 20"},
      {"obs.transform, 'Scene', 'Cam', {rotation = -361}", "rotation must be between -360 and 360"},
      {"obs.transform, 'Scene', 'Cam', {scale = 0/0}", "scale must be between 0.01 and 20"},
      {"obs.transform, 'Scene', 'Cam', {x = 0/0}", "x must be between -10000 and 10000"},
      {"obs.filter, 'Cam', '  ', true", "give the name of a filter in OBS"},
      {"obs.filters, '', print", "give the name of a source in OBS"},
      {"obs.screenshot, ''", "give the name of a source or scene in OBS"},
      // Not connected: no scene on air for a screenshot without a source.
      {"obs.screenshot, nil, {width = 100}", "OBS has no scene on air"},
      // Arguments are read first.
      {"obs.get_volume, 'Mic'", "bad argument #2: error converting Lua nil to function"},
      {"obs.filters, 'Cam', 5", "bad argument #2: error converting Lua integer to function"},
      {"obs.get_transform, 'Scene', 'Cam'", "bad argument #3: error converting Lua nil to function"},
      {"obs.transform, 'Scene', 'Cam'", "bad argument #3: error converting Lua nil to table"},
      {"obs.set_volume, 'Mic', 'loud'",
       "bad argument #2: error converting Lua string to number (expected number or string coercible to number)"},
      {"obs.screenshot, nil, 5", "bad argument #2: error converting Lua integer to table"},
  };
  for (auto& c : cases) EXPECT_EQ(h.raised(c.call), c.message) << c.call;
  // Even after every refusal above the device queue is untouched, so a check that fails leaves no
  // half-made request behind.
  EXPECT_EQ(h.platform->held_count(), 0u);
  // No id was taken: the first request is number 1.
  EXPECT_EQ(h.eval("obs.save_replay()"), "1");
}

TEST(ObsFine, EachFunctionSendsItsRequest) {
  ObsHarness h;
  h.platform->set_pc_info("x", nullptr);
  // The blank check on a name doesn't alter it: ' Mic ' is sent with its spaces. scale sets both
  // axes and wins over scale_x, and unknown fields such as label are dropped. In Lua 0 is true, so
  // filter(..., 0) enables, while leaving the argument out disables. A screenshot's width loses
  // its fraction and is held to 64 to 1920, with 640 as the default: 10.9 gives 64 and 1000.9
  // gives 1000. A format other than exactly 'png' becomes jpg.
  struct Case {
    std::string call, type;
    std::string data;  // JSON
  } cases[] = {
      {"obs.set_volume('Mic', 26)", "SetInputVolume", R"({"inputName":"Mic","inputVolumeDb":26.0})"},
      {"obs.set_volume(' Mic ', '-6', keep('v'))", "SetInputVolume", R"({"inputName":" Mic ","inputVolumeDb":-6.0})"},
      {"obs.get_volume('Mic', keep('gv'))", "GetInputVolume", R"({"inputName":"Mic"})"},
      {"obs.set_text('Title', 'Round 2')", "tyx:set_text", R"({"source":"Title","text":"Round 2"})"},
      {"obs.media('Clip', 'previous')", "TriggerMediaInputAction",
       R"({"inputName":"Clip","mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PREVIOUS"})"},
      {"obs.get_transform('Scene', 'Cam', print)", "tyx:get_transform", R"({"scene":"Scene","source":"Cam"})"},
      {"obs.transform('Scene', 'Cam', {x = 100, scale = 2, scale_x = 3})", "tyx:transform",
       R"({"scene":"Scene","source":"Cam","transform":{"positionX":100.0,"scaleX":2.0,"scaleY":2.0}})"},
      {"obs.transform('Scene', 'Cam', {rotation = -360, y = 10000, label = 'x'})", "tyx:transform",
       R"({"scene":"Scene","source":"Cam","transform":{"positionY":10000.0,"rotation":-360.0}})"},
      {"obs.filter('Cam', 'Blur', 0)", "SetSourceFilterEnabled",
       R"({"sourceName":"Cam","filterName":"Blur","filterEnabled":true})"},
      {"obs.filter('Cam', 'Blur')", "SetSourceFilterEnabled",
       R"({"sourceName":"Cam","filterName":"Blur","filterEnabled":false})"},
      {"obs.filters('Cam', print)", "GetSourceFilterList", R"({"sourceName":"Cam"})"},
      {"obs.screenshot('Cam', {width = 5000, format = 'PNG'})", "GetSourceScreenshot",
       R"({"sourceName":"Cam","imageFormat":"jpg","imageWidth":1920,"imageCompressionQuality":70})"},
      {"obs.screenshot('Cam', {width = 10.9, format = 'png'})", "GetSourceScreenshot",
       R"({"sourceName":"Cam","imageFormat":"png","imageWidth":64,"imageCompressionQuality":70})"},
      {"obs.screenshot('Cam', {width = 1000.9})", "GetSourceScreenshot",
       R"({"sourceName":"Cam","imageFormat":"jpg","imageWidth":1000,"imageCompressionQuality":70})"},
      {"obs.screenshot('Cam')", "GetSourceScreenshot",
       R"({"sourceName":"Cam","imageFormat":"jpg","imageWidth":640,"imageCompressionQuality":70})"},
      {"obs.save_replay()", "SaveReplayBuffer", R"({})"},
  };
  int id = 0;
  for (auto& c : cases) {
    // The function returns the number of its request, counting up by one from 1 across the
    // different functions.
    EXPECT_EQ(h.eval(c.call), std::to_string(++id)) << c.call;
    // Taken and answered within each pass, so the requests don't pile up towards the waiting
    // limit.
    auto held = h.platform->take_held();
    ASSERT_EQ(held.size(), 1u) << c.call;
    EXPECT_EQ(held[0].kind, "obs");
    EXPECT_EQ(held[0].name, c.type) << c.call;
    // Number kinds matter in this comparison: Boost.JSON holds 26.0 and 26 to be different, so
    // decibels and transforms are sent as doubles and widths as integers.
    EXPECT_EQ(held[0].args, json::parse(c.data)) << c.call;
    held[0].reply(std::unexpected(std::string("gone")));
  }
  // A copy of the counters, which operator[] needs, since it may insert a missing name. The four
  // screenshot cases are counted under the name the plugin calls, not under the OBS request type.
  auto counts = h.run->shared().stats_snapshot().api_calls;
  EXPECT_EQ(counts["obs.screenshot"], 4u);
}

TEST(ObsFine, AnswersAreConvertedForTheCallbacks) {
  // The converters are plain functions on JSON and need no plugin. They tolerate answers of an
  // unexpected shape: a volume without its field becomes null, a transform keeps the known fields
  // that are present and leaves out others such as cropTop, and a filters value that isn't a list
  // becomes an empty one. convert_done gives true whatever the answer holds.
  struct Case {
    hostapi::ObsConverter convert;
    const char* answer;
    const char* want;
  } cases[] = {
      {hostapi::convert_done, R"({"anything":1})", "true"},
      {hostapi::convert_done, "null", "true"},
      {hostapi::convert_volume, R"({"inputVolumeDb":-6.5,"inputVolumeMul":0.4})", "-6.5"},
      {hostapi::convert_volume, R"({"inputVolumeMul":0.4})", "null"},
      {hostapi::convert_volume, "[1]", "null"},
      {hostapi::convert_transform,
       R"({"sceneItemTransform":{"positionX":1,"positionY":2,"scaleX":0.5,"scaleY":0.25,"rotation":90,"width":640,"height":360,"cropTop":0}})",
       R"({"x":1,"y":2,"scale_x":0.5,"scale_y":0.25,"rotation":90,"width":640,"height":360})"},
      {hostapi::convert_transform, R"({"sceneItemTransform":{"positionX":5}})", R"({"x":5})"},
      {hostapi::convert_transform, R"({})", R"({})"},
      {hostapi::convert_filters,
       R"({"filters":[{"filterName":"Blur","filterEnabled":true,"filterKind":"blur","filterIndex":0},{"filterName":"Mask"}]})",
       R"([{"name":"Blur","enabled":true,"kind":"blur"},{"name":"Mask"}])"},
      {hostapi::convert_filters, R"({"filters":"none"})", "[]"},
      {hostapi::convert_filters, R"({})", "[]"},
      {hostapi::convert_image, R"({"imageData":"data:image/jpeg;base64,AAA"})", R"("data:image/jpeg;base64,AAA")"},
  };
  for (auto& c : cases) EXPECT_EQ(c.convert(json::parse(c.answer)), json::parse(c.want)) << c.answer;

  // Through a plugin: the converted value, or nil and OBS's text unchanged.
  ObsHarness h;
  h.eval("obs.get_volume('Mic', keep('vol'))");
  h.eval("obs.filters('Cam', keep('filters'))");
  h.eval("obs.get_transform('S', 'Cam', keep('t'))");
  h.eval("obs.set_volume('Mic', -3, keep('set'))");
  // Requests are held in the order they were made, so held[0] to held[3] belong to the tags vol,
  // filters, t and set.
  auto held = h.platform->take_held();
  ASSERT_EQ(held.size(), 4u);
  held[0].reply(json::parse(R"({"inputVolumeDb":-12.0})"));
  held[1].reply(json::parse(R"({"filters":[{"filterName":"Blur","filterEnabled":false,"filterKind":"blur"}]})"));
  held[2].reply(json::parse(R"({"sceneItemTransform":{"positionX":3,"rotation":45}})"));
  // An error skips the converter: the callback gets nil and the text, not the true that
  // convert_done would give.
  held[3].reply(std::unexpected(std::string("OBS isn't connected.")));
  EXPECT_EQ(h.eval("got.vol.v"), "-12");
  EXPECT_EQ(h.eval("got.filters.v[1].name .. ' ' .. tostring(got.filters.v[1].enabled) .. ' ' .. #got.filters.v"),
            "Blur false 1");
  // A field missing from OBS's answer is nil for the plugin, not 0.
  EXPECT_EQ(h.eval("got.t.v.x .. ' ' .. got.t.v.rotation .. ' ' .. tostring(got.t.v.width)"), "3 45 nil");
  EXPECT_EQ(h.eval("tostring(got.set.v) .. ' ' .. got.set.e"), "nil OBS isn't connected.");
}

TEST(ObsFine, WaitingLimitCountsPingsAndDeviceRequests) {
  ObsHarness h;
  // A ping passes while 24 wait (its own bound is the 48); the next OBS request doesn't.
  EXPECT_EQ(h.eval("for i = 1, 12 do system.ping('google', print) end return 'ok'"), "ok");
  // Twelve pings and twelve volume changes make 24 waiting, the limit for a further OBS request.
  EXPECT_EQ(h.eval("for i = 1, 12 do obs.set_volume('Mic', -1) end return 'ok'"), "ok");
  // The returned 25 also shows that pings and OBS requests are numbered by one shared counter.
  EXPECT_EQ(h.eval("system.ping('twitch', print)"), "25");
  EXPECT_EQ(h.raised("obs.save_replay"), "too many requests are waiting for OBS");
  EXPECT_EQ(h.raised("obs.set_volume, 'Mic', -1"), "too many requests are waiting for OBS");
  auto held = h.platform->take_held();
  ASSERT_EQ(held.size(), 25u);
  // An answer (without a callback here) frees a place.
  held[13].reply(json::parse(R"({})"));
  // Erased once answered, so that the loop at the end doesn't reply to it a second time.
  held.erase(held.begin() + 13);
  EXPECT_EQ(h.raised("obs.set_volume, 'Mic', -1"), "too many requests are waiting for OBS");
  // Answers a ping, even with an error, and brings the count to 23, which leaves room for one OBS
  // request.
  held[0].reply(std::unexpected(std::string("gone")));
  held.erase(held.begin());
  // Lets the run's queue empty before the next request is tried, so the test doesn't race the
  // answer just given.
  ASSERT_TRUE(h.run->queue().wait_idle(10s));
  // Number 26 follows the ping's 25 directly: the refused requests in between used up no numbers.
  EXPECT_EQ(h.eval("obs.save_replay()"), "26");
  for (auto& x : held) x.reply(std::unexpected(std::string("gone")));
  // The replay request was made after held was taken, so it has to be collected and answered on
  // its own.
  for (auto& x : h.platform->take_held()) x.reply(std::unexpected(std::string("gone")));
}

TEST(ObsFine, LevelsAndTalkingReadTheMeters) {
  ObsHarness h;
  // Before any meters arrive, levels gives nil instead of an empty table, and talking gives a
  // plain false.
  EXPECT_EQ(h.eval("obs.levels()"), "nil");
  EXPECT_EQ(h.eval("obs.talking()"), "false");
  // These meters stay the same for all the cases below: Music is talking and Mic is not. What
  // changes is the OBS state, which says which inputs are microphones.
  h.platform->set_obs_meters(json::parse(R"({"Mic":{"db":-12.5,"talking":false},"Music":{"db":-3,"talking":true}})"));
  EXPECT_EQ(h.eval("obs.levels().Mic.db .. ' ' .. tostring(obs.levels().Music.talking)"), "-12.5 true");
  // With Mic listed as the microphone, Music's sound is ignored and the answer is false; with
  // Music listed as one it is true. An entry whose name isn't a string doesn't count as a
  // microphone, so the any-input rule applies again. A name given to talking reads that input's
  // meter directly, whatever its kind, and an unknown name gives false.
  struct Case {
    const char* state;  // obs_state
    const char* call;
    const char* want;
  } cases[] = {
      // No microphone in OBS's inputs: any talking input counts.
      {R"({"connected":true})", "obs.talking()", "true"},
      {R"({"audio":[]})", "obs.talking()", "true"},
      // With a microphone, only microphones count.
      {R"({"audio":[{"name":"Mic","kind":"mic"},{"name":"Music","kind":"desktop"}]})", "obs.talking()", "false"},
      {R"({"audio":[{"name":"Music","kind":"mic"}]})", "obs.talking()", "true"},
      {R"({"audio":[{"name":5,"kind":"mic"}]})", "obs.talking()", "true"},
      {R"({})", "obs.talking('Music')", "true"},
      {R"({})", "obs.talking('Mic')", "false"},
      {R"({})", "obs.talking('Nope')", "false"},
  };
  for (auto& c : cases) {
    // Set anew before each call, so a case doesn't depend on the inputs listed by the one before
    // it.
    h.platform->set_obs_state(json::parse(c.state));
    EXPECT_EQ(h.eval(c.call), c.want) << c.state << " " << c.call;
  }
}

}  // namespace
}  // namespace tessoray::test
