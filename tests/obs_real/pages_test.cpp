// The pages' OBS screens in the real program (its window under the test's own X screen, signed
// in with the cloud stand-in) against the real OBS Studio of the test packages: what a streamer
// does with OBS, each result read back from OBS by obs-websocket-js as well as from the page.
// Connections' OBS card (OBS not running, a wrong password, the right one), the Home preview,
// the scenes in OBS's order and a switch, a mute, a widget placed into the scene on air (again
// after it was removed, and said so where this OBS can't show overlays), and OBS Tools (find
// OBS, a quick setting, a scene pack saved and put back). Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "real_obs.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return json::serialize(json::value(s)); }

// The show: three scenes, a microphone and a media source with sound, a red colour source that
// fills the picture, and a caption that only "Scene B" shows.
RealObs::Options show(bool browser_stand_in) {
  fs::path root = std::getenv("TESSORAY_TEST_ROOT") ? std::getenv("TESSORAY_TEST_ROOT") : "/tmp";
  auto media = root / "obs-pages-media.wav";
  run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", media.string(), "synth", "1", "sine", "330", "vol", "0.01"});
  RealObs::Options o;
  std::vector<std::string> scripts;
  if (browser_stand_in) scripts.push_back(TESSORAY_OBS_BROWSER_STAND_IN);
  o.collection = collection_json(
      {{"Scene A", {"Pic", "Media"}}, {"Scene B", {"Pic", "Caption"}}, {"Scene C", {}}}, "Scene A",
      {{"Pic", "color_source_v3", R"({"color":4278190335,"width":320,"height":180})"},
       {"Caption", "text_ft2_source_v2", R"({"text":"Back soon","font":{"face":"Sans","size":24}})"},
       {"Media", "ffmpeg_source", json::serialize(json::object{{"local_file", media.string()}, {"looping", true},
                                                               {"is_local_file", true}})}},
      ObsInput{"Voice", "pulse_input_capture", R"({"device_id":"default"})"}, scripts);
  return o;
}

// What obs-websocket-js reads from OBS: one request's data, or a test failure and null.
json::value truth(const RealObs& obs, const std::string& type, json::object data = {}) {
  auto r = peer(obs, {{type, std::move(data)}});
  if (r.at(0).at("ok") != true) {
    ADD_FAILURE() << type << ": " << json::serialize(r);
    return nullptr;
  }
  return r.at(0).at("data");
}

// OBS's scene names top first, as its scene list shows them (it numbers them bottom first).
std::vector<std::string> obs_scenes(const RealObs& obs) {
  auto d = truth(obs, "GetSceneList");
  std::vector<std::pair<std::int64_t, std::string>> by_index;
  if (d.is_object())
    for (auto& s : d.at("scenes").as_array())
      by_index.emplace_back(s.at("sceneIndex").to_number<std::int64_t>(), std::string(s.at("sceneName").as_string()));
  std::sort(by_index.rbegin(), by_index.rend());
  std::vector<std::string> names;
  for (auto& [i, n] : by_index) names.push_back(n);
  return names;
}

std::vector<std::string> obs_items(const RealObs& obs, const std::string& scene) {
  auto d = truth(obs, "GetSceneItemList", {{"sceneName", scene}});
  std::vector<std::string> names;
  if (d.is_object())
    for (auto& it : d.at("sceneItems").as_array()) names.emplace_back(it.at("sourceName").as_string());
  return names;
}

std::string program_scene(const RealObs& obs) {
  auto d = truth(obs, "GetCurrentProgramScene");
  return d.is_object() ? std::string(d.at("currentProgramSceneName").as_string()) : std::string();
}

bool obs_muted(const RealObs& obs, const std::string& input) {
  auto d = truth(obs, "GetInputMute", {{"inputName", input}});
  return d.is_object() && d.at("inputMuted").as_bool();
}

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (auto& s : v) a.emplace_back(s);
  return a;
}

// Types into the labelled input of the OBS card the way React hears it.
std::string type_into(const std::string& label, const std::string& text) {
  return "const l = [...document.querySelectorAll('.obs-card label')].find(l => l.firstChild && "
         "l.firstChild.textContent.trim() === " + quoted(label) + "); const i = l && l.control;"
         " if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + quoted(text) + ");"
         " i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

// Sets a form control (found by its label's text) the way React hears it.
std::string set_labelled(const std::string& label, const std::string& value) {
  return "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === " + quoted(label) +
         "); const c = l && document.getElementById(l.htmlFor); if (!c) return false;"
         " const proto = c instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
         " Object.getOwnPropertyDescriptor(proto, 'value').set.call(c, " + quoted(value) + ");"
         " c.dispatchEvent(new Event(c instanceof HTMLSelectElement ? 'change' : 'input', {bubbles: true})); return true;";
}

std::string enabled_button(const std::string& text) {
  return "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === " + quoted(text) + " && !b.disabled)";
}

std::string body_has(const std::string& text) { return "document.body.innerText.includes(" + quoted(text) + ")"; }

const std::string kSceneButtons = "[...document.querySelectorAll('[role=group][aria-label=Scenes] button')]";
const std::string kPreview = "document.querySelector('img[alt^=\"What OBS shows\"]')";

std::string pressed_scene_is(const std::string& name) {
  return kSceneButtons + ".filter(b => b.getAttribute('aria-pressed') === 'true').map(b => b.textContent.trim())"
                         ".join('|') === " + quoted(name);
}

// The preview shows the picture of `scene` once its alt names it and the middle of the picture
// OBS sent has the colour `rgb` (each channel within 40 of it: the picture is a JPEG).
std::string preview_shows(const std::string& scene, int r, int g, int b) {
  return "(() => { const i = " + kPreview + "; if (!i || !i.complete || !i.naturalWidth || i.alt !== " +
         quoted("What OBS shows: " + scene) +
         ") return false; const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = "
         "i.naturalHeight; const x = c.getContext('2d'); x.drawImage(i, 0, 0); const p = x.getImageData(c.width >> 1, "
         "c.height >> 1, 1, 1).data; return Math.abs(p[0] - " + std::to_string(r) + ") < 40 && Math.abs(p[1] - " +
         std::to_string(g) + ") < 40 && Math.abs(p[2] - " + std::to_string(b) + ") < 40; })()";
}

std::string click_scene(const std::string& name) {
  return "const b = " + kSceneButtons + ".find(b => b.textContent.trim() === " + quoted(name) +
         "); if (!b) return false; b.click(); return true;";
}

std::string mute_switch(const std::string& input) {
  return "document.querySelector('[role=switch][aria-label=" + quoted("Mute " + input) + "]')";
}

class RealObsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = RealObs::unavailable()) GTEST_SKIP() << *why;
    TESSORAY_SKIP_WITHOUT_PAGES();
    secrets::remove("obs-password");
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override {
    forget_sign_in();
    secrets::remove("obs-password");
  }
  // OBS with the show, started (or the test fails with OBS's own words).
  void start_obs(bool browser_stand_in) {
    obs = std::make_unique<RealObs>(show(browser_stand_in));
    auto failed = obs->start();
    ASSERT_FALSE(failed) << *failed;
    if (!browser_stand_in) return;
    // OBS runs a collection's scripts while it loads it, which can end after its server is up
    // on a loaded machine: the test begins once OBS has the kind.
    bool has_kind = false;
    for (int i = 0; i < 200 && !has_kind; ++i) {
      auto kinds = truth(*obs, "GetInputKindList");
      if (kinds.is_object())
        for (auto& k : kinds.at("inputKinds").as_array()) has_kind = has_kind || k == "browser_source";
    }
    ASSERT_TRUE(has_kind) << "OBS never had the stand-in browser source. Its log ends:\n" << obs->log_tail();
  }
  void connect_quietly(Program& app) {
    auto r = app.eval("main", "return await window.tessoray.invoke('obs_connect', {host: '127.0.0.1', port: " +
                                  std::to_string(obs->port()) + ", password: " + quoted(obs->password()) + "})");
    ASSERT_EQ(r.at("status"), "connected") << json::serialize(r);
  }
  void shots(Program& app, const std::string& name) {
    for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
      ASSERT_TRUE(resize_main(app, w, h));
      EXPECT_TRUE(app.snapshot("main", shot(name + "-" + std::to_string(w) + "x" + std::to_string(h))));
    }
  }

  fakes::CloudFake cloud;
  TempDir dir;
  std::unique_ptr<RealObs> obs;
};

}  // namespace

// Connections' OBS card: with OBS not running the card says to check that it runs; with a
// wrong password, that OBS refused it; with the right one it is connected to this OBS.
// Then Home's preview, the scene list in OBS's order, a switch, a mute, and what a change
// made by another client does to the page. This OBS has no browser source: "Use" of a widget
// says so in the streamer's words and places nothing.
TEST_F(RealObsPages, ConnectFromTheCardThenHomeScenesAndAudioFollowOBS) {
  obs = std::make_unique<RealObs>(show(false));
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/integrations/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.obs-card form')")) << page_text(app);
  const std::string card = "document.querySelector('.obs-card').innerText";
  auto connect = [&](const std::string& password) {
    ASSERT_EQ(app.eval("main", type_into("Address", "127.0.0.1")), true);
    ASSERT_EQ(app.eval("main", type_into("Port", std::to_string(obs->port()))), true);
    ASSERT_EQ(app.eval("main", type_into("Password", password)), true);
    ASSERT_TRUE(app.wait_true("main", enabled_button("Connect") + " || " + enabled_button("Reconnect")));
    ASSERT_EQ(app.eval("main", "document.querySelector('.obs-card button[type=submit]').click(); return true;"), true);
  };

  // OBS isn't running yet.
  ASSERT_NO_FATAL_FAILURE(connect(obs->password()));
  EXPECT_TRUE(app.wait_true("main", card + ".includes('Couldn\\'t reach OBS at 127.0.0.1:" + std::to_string(obs->port()) +
                                        ". Check that OBS is running')"))
      << page_text(app);

  // OBS runs; a wrong password.
  auto failed = obs->start();
  ASSERT_FALSE(failed) << *failed;
  ASSERT_NO_FATAL_FAILURE(connect("not-the-password"));
  EXPECT_TRUE(app.wait_true("main", card + ".includes(\"OBS didn't accept the password.\")" + " && !" + card +
                                        ".includes('Couldn\\'t reach')"))
      << page_text(app);
  // Refused, the password is not kept and not tried again.
  auto refused = app.eval("main", "return await window.tessoray.invoke('obs_state')");
  EXPECT_EQ(refused.at("status"), "error") << json::serialize(refused);
  EXPECT_EQ(refused.at("hasPassword"), false) << json::serialize(refused);
  EXPECT_EQ(refused.at("autoConnect"), false) << json::serialize(refused);
  // The address and the port side by side, their boxes on one line.
  EXPECT_EQ(app.eval("main", "const top = t => [...document.querySelectorAll('.obs-card label')].find(l => l.firstChild && "
                             "l.firstChild.textContent.trim() === t).control.getBoundingClientRect().top;"
                             " return top('Address') === top('Port');"),
            true);
  EXPECT_TRUE(app.snapshot("main", shot("real-obs-card-refused")));

  // The right one.
  ASSERT_NO_FATAL_FAILURE(connect(obs->password()));
  auto version = truth(*obs, "GetVersion");
  ASSERT_TRUE(version.is_object());
  std::string obs_version(version.at("obsVersion").as_string());
  ASSERT_TRUE(app.wait_true("main", card + ".includes(" + quoted("Connected to OBS " + obs_version) + ")")) << page_text(app);
  EXPECT_EQ(secrets::get("obs-password"), std::optional<std::string>(obs->password()));
  shots(app, "real-obs-card");

  // Home: the preview of the scene on air, the red of "Pic".
  ASSERT_EQ(app.eval("main", follow_sidebar("/")), true);
  EXPECT_TRUE(app.wait_true("main", preview_shows("Scene A", 255, 0, 0))) << page_text(app);
  ASSERT_EQ(app.eval("main", "document.querySelector('.obs-preview').scrollIntoView({block: 'center'}); return true;"), true);
  shots(app, "real-obs-home");

  // "/scenes/": OBS's scenes in its order, the one on air pressed.
  ASSERT_EQ(app.eval("main", follow_sidebar("/scenes/")), true);
  ASSERT_TRUE(app.wait_true("main", kSceneButtons + ".length === 3")) << page_text(app);
  auto page_scenes = [&] { return app.eval("main", "return " + kSceneButtons + ".map(b => b.textContent.trim())"); };
  EXPECT_EQ(page_scenes(), json::value(strings(obs_scenes(*obs))));
  EXPECT_EQ(page_scenes(), json::value(strings({"Scene A", "Scene B", "Scene C"})));
  EXPECT_TRUE(app.wait_true("main", pressed_scene_is("Scene A"))) << page_text(app);

  // A click puts "Scene C" (nothing in it: black) on air in OBS.
  ASSERT_EQ(app.eval("main", click_scene("Scene C")), true);
  ASSERT_TRUE(app.wait_true("main", pressed_scene_is("Scene C"))) << page_text(app);
  EXPECT_EQ(program_scene(*obs), "Scene C");
  EXPECT_TRUE(app.wait_true("main", preview_shows("Scene C", 0, 0, 0))) << page_text(app);

  // Another client adds a scene and renames one: the page keeps OBS's order.
  peer(*obs, {{"CreateScene", {{"sceneName", "Scene D"}}}, {"SetSceneName", {{"sceneName", "Scene B"}, {"newSceneName", "Break"}}}});
  ASSERT_TRUE(app.wait_true("main", kSceneButtons + ".length === 4 && " + kSceneButtons + ".some(b => b.textContent.trim() === 'Break')"))
      << page_text(app);
  auto order = obs_scenes(*obs);
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(page_scenes(), json::value(strings(order)));

  // A switch made by the other client reaches the page.
  peer(*obs, {{"SetCurrentProgramScene", {{"sceneName", "Break"}}}});
  EXPECT_TRUE(app.wait_true("main", pressed_scene_is("Break") + " && " + preview_shows("Break", 255, 0, 0))) << page_text(app);

  // The audio inputs: the microphone and the media source with sound; the colour source has none.
  ASSERT_TRUE(app.wait_true("main", "!!" + mute_switch("Media") + " && !!" + mute_switch("Microphone"))) << page_text(app);
  EXPECT_EQ(app.eval("main", "return !!" + mute_switch("Pic")), false);
  ASSERT_EQ(app.eval("main", mute_switch("Media") + ".click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", mute_switch("Media") + ".checked && " +
                                        mute_switch("Media") + ".closest('.row').innerText.includes('Muted')"))
      << page_text(app);
  EXPECT_TRUE(obs_muted(*obs, "Media"));
  EXPECT_FALSE(obs_muted(*obs, "Voice"));
  // Unmuted in OBS by the other client: the page follows.
  peer(*obs, {{"SetInputMute", {{"inputName", "Media"}, {"inputMuted", false}}}});
  EXPECT_TRUE(app.wait_true("main", "!" + mute_switch("Media") + ".checked && " +
                                        mute_switch("Media") + ".closest('.row').innerText.includes('You\\'re heard')"))
      << page_text(app);
  ASSERT_EQ(app.eval("main", mute_switch("Microphone") + ".click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", mute_switch("Microphone") + ".checked")) << page_text(app);
  EXPECT_TRUE(obs_muted(*obs, "Voice"));
  shots(app, "real-obs-scenes");

  // A widget: this OBS has no browser source.
  ASSERT_TRUE(resize_main(app, 1360, 840));
  ASSERT_EQ(app.eval("main", follow_sidebar("/widgets/")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Use"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Use")), true);
  EXPECT_TRUE(app.wait_true("main", "[...document.querySelectorAll('[role=alert]')].some(e => e.innerText.includes("
                                    "'This OBS has no Browser source, which Tessoray\\'s overlays need'))"))
      << page_text(app);
  auto inputs = truth(*obs, "GetInputList");
  ASSERT_TRUE(inputs.is_object());
  for (auto& in : inputs.at("inputs").as_array())
    EXPECT_FALSE(in.at("inputName").as_string().starts_with("Tessoray: ")) << in;
  EXPECT_TRUE(app.snapshot("main", shot("real-obs-widget-no-browser")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// "Use" places the goal into the scene on air, as OBS's own scene list shows; once stopped it
// is removed, and "Use" with another scene on air places it there, where OBS still holds the
// removed one (it removes a source only when its scene is shown next). "Add to OBS" then
// updates the one placed. The browser source is a stand-in (tests/obs_real/obs) for the kind
// Debian's OBS lacks.
TEST_F(RealObsPages, AWidgetIsPlacedIntoTheSceneOnAirAgainAfterItWasRemoved) {
  ASSERT_NO_FATAL_FAILURE(start_obs(true));
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(connect_quietly(app));
  auto ours = [&](const std::string& scene) {
    std::vector<std::string> names;
    for (auto& n : obs_items(*obs, scene))
      if (n.starts_with("Tessoray: ")) names.push_back(n);
    return names;
  };

  ASSERT_EQ(app.eval("main", follow_sidebar("/widgets/")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Use"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Use")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Add to OBS"))) << page_text(app);
  EXPECT_EQ(app.eval("main", "return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText).join('|')"), "");
  EXPECT_EQ(ours("Scene A"), std::vector<std::string>{"Tessoray: Goal"});
  auto settings = truth(*obs, "GetInputSettings", {{"inputName", "Tessoray: Goal"}});
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.at("inputKind"), "browser_source");
  std::string url(settings.at("inputSettings").at("url").as_string());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("&bg=none")) << url;

  // Another scene on air, the widget stopped: OBS is asked to remove it.
  peer(*obs, {{"SetCurrentProgramScene", {{"sceneName", "Scene B"}}}});
  ASSERT_TRUE(app.wait_true("main", "window.tessoray.invoke('obs_state').then(s => window.__scene = s.currentScene), "
                                    "window.__scene === 'Scene B'"));
  ASSERT_EQ(app.eval("main", click_button("Stop")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Use"))) << page_text(app);
  // OBS still holds it where it was, with its scene off air: it goes when that scene is shown.
  auto pending = truth(*obs, "GetInputSettings", {{"inputName", "Tessoray: Goal"}});
  EXPECT_TRUE(pending.is_object());

  // Used again: in the scene on air now, once.
  ASSERT_EQ(app.eval("main", click_button("Use")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Add to OBS"))) << page_text(app);
  EXPECT_EQ(app.eval("main", "return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText).join('|')"), "");
  auto placed = ours("Scene B");
  ASSERT_EQ(placed.size(), 1u) << ::testing::PrintToString(obs_items(*obs, "Scene B"));
  auto again = truth(*obs, "GetInputSettings", {{"inputName", placed[0]}});
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.at("inputKind"), "browser_source");

  // "Add to OBS" updates the one in the scene on air.
  ASSERT_EQ(app.eval("main", click_button("Add to OBS")), true);
  ASSERT_TRUE(app.wait_true("main", body_has("Added to OBS."))) << page_text(app);
  EXPECT_EQ(ours("Scene B"), placed);
  shots(app, "real-obs-widget-placed");

  // With "Scene A" on air again OBS lets the removed one go; the running one stays in "Scene B".
  peer(*obs, {{"SetCurrentProgramScene", {{"sceneName", "Scene A"}}}});
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) gone = ours("Scene A").empty();
  EXPECT_TRUE(gone) << ::testing::PrintToString(ours("Scene A"));
  EXPECT_EQ(ours("Scene B"), placed);
  EXPECT_EQ(app.close_and_wait(), 0);
}

// "/obs/": OBS found on this computer at the port saved before, a quick setting changed and read
// back from OBS, the scenes saved from OBS as a pack, and a scene with its caption removed in
// OBS put back from the pack.
TEST_F(RealObsPages, ToolsFindOBSChangeASettingSaveAScenePackAndPutItBack) {
  ASSERT_NO_FATAL_FAILURE(start_obs(false));
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // Known once, then disconnected: the look finds OBS at the saved port of this computer. (What
  // the page hears of OBS's state is kept for a failure's message: a "connected" once came after
  // the "disconnected" and stayed.)
  ASSERT_EQ(app.eval("main", "window.__heard = []; await window.tessoray.listen('obs://state', e => "
                             "window.__heard.push(e.payload.status + ' ' + e.payload.scenes.length + ' ' + (e.payload.error || ''))); return true;"),
            true);
  ASSERT_NO_FATAL_FAILURE(connect_quietly(app));
  ASSERT_EQ(app.eval("main", "await window.tessoray.invoke('obs_disconnect'); return true;"), true);

  ASSERT_EQ(app.eval("main", follow_sidebar("/obs/")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Find OBS")))
      << page_text(app) << "\nheard: " << json::serialize(app.eval("main", "return window.__heard"))
      << "\ncore: " << json::serialize(app.eval("main", "return await window.tessoray.invoke('obs_state')"));
  ASSERT_EQ(app.eval("main", click_button("Find OBS")), true);
  ASSERT_TRUE(app.wait_true("main", body_has("Found OBS 29.0.2 on this PC (port " + std::to_string(obs->port()) +
                                             ") and connected.")))
      << page_text(app);

  // Quick settings: OBS's own values, and a frame rate changed in OBS.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.obs-quick select')")) << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('.obs-quick select').value"), "320x180");
  ASSERT_EQ(app.eval("main", set_labelled("Frames a second", "60")), true);
  ASSERT_EQ(app.eval("main", click_button("Save in OBS")), true);
  ASSERT_TRUE(app.wait_true("main", body_has("Saved in OBS.") + " || !!document.querySelector('.obs-quick [role=alert], "
                                                                 ".obs-quick .error-text')"))
      << page_text(app);
  EXPECT_TRUE(app.wait_true("main", body_has("Saved in OBS."))) << page_text(app);
  auto video = truth(*obs, "GetVideoSettings");
  ASSERT_TRUE(video.is_object());
  EXPECT_EQ(video.at("fpsNumerator"), 60);
  EXPECT_EQ(video.at("fpsDenominator"), 1);
  EXPECT_EQ(video.at("outputWidth"), 320);
  // Read back from OBS by the page after the save.
  EXPECT_TRUE(app.wait_true("main", "(() => { const l = [...document.querySelectorAll('label')].find(l => "
                                    "l.textContent.trim() === 'Frames a second'); const c = l && "
                                    "document.getElementById(l.htmlFor); return !!c && c.value === '60'; })()"));

  // A pack saved from OBS.
  ASSERT_TRUE(app.wait_true("main", enabled_button("Save from OBS…"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Save from OBS…")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input')")) << page_text(app);
  ASSERT_EQ(app.eval("main", set_labelled("Name of the pack", "Show pack")), true);
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=dialog] button[type=submit]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", body_has("Saved 3 scenes from OBS as Show pack."))) << page_text(app);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Put into OBS"))) << page_text(app);
  shots(app, "real-obs-tools");

  // OBS loses "Scene B" and its caption; the pack puts both back.
  auto removed = peer(*obs, {{"RemoveInput", {{"inputName", "Caption"}}}, {"RemoveScene", {{"sceneName", "Scene B"}}}});
  ASSERT_TRUE(removed.at(0).at("ok").as_bool() && removed.at(1).at("ok").as_bool()) << json::serialize(removed);
  ASSERT_TRUE(app.wait_true("main", "window.tessoray.invoke('obs_state').then(s => window.__scenes = s.scenes.join('|')), "
                                    "window.__scenes === 'Scene A|Scene C'"));
  ASSERT_EQ(app.eval("main", click_button("Put into OBS")), true);
  ASSERT_TRUE(app.wait_true("main", body_has("Added 1 scene to OBS (Scene B) with 1 new source.") + " || " +
                                        body_has("Couldn")))
      << page_text(app);
  EXPECT_TRUE(app.wait_true("main", body_has("Added 1 scene to OBS (Scene B) with 1 new source. OBS already has Scene A, "
                                             "Scene C, so they were left as they are. New sources start with OBS's own "
                                             "settings: set up Caption in OBS.")))
      << page_text(app);
  EXPECT_EQ(obs_scenes(*obs), (std::vector<std::string>{"Scene A", "Scene C", "Scene B"}));
  EXPECT_EQ(obs_items(*obs, "Scene B"), (std::vector<std::string>{"Pic", "Caption"}));
  auto caption = truth(*obs, "GetInputSettings", {{"inputName", "Caption"}});
  ASSERT_TRUE(caption.is_object());
  EXPECT_EQ(caption.at("inputKind"), "text_ft2_source_v2");
  EXPECT_EQ(obs_items(*obs, "Scene A"), (std::vector<std::string>{"Pic", "Media"}));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace tessoray::test
