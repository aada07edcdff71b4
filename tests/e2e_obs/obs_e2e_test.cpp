// The OBS screens of the real program with the real pages under its own Xvfb: signed in with
// the cloud stand-in, connected to the fake OBS from the OBS card of "/integrations/" (with a
// password, which goes through the credential store), then "/scenes/" lists the fake's scenes,
// a click on a scene switches the scene on air in the fake, a switch made in OBS reaches the
// page, and the preview shows the fake's picture. On "/obs/", OBS is found on this computer (which
// is measured afresh for the overlays, and again on request), a quick setting is changed in OBS,
// and a scene pack is saved from OBS and put back into it.
// Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "cloud_fake.hpp"
#include "fake_obs.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// A 240×135 PNG of four coloured bars with a white box: the picture the fake OBS hands out,
// small enough to read here and plain to recognise in the screenshot.
const std::string kPicture =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAPAAAACHCAIAAACnEEO8AAACA0lEQVR42u3dQQnAMBREwe8kDgq5x1OhruIgcnrvrQZaF4GFeayEuW+184nbsa64vbPi"
    "do8etwIaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpo"
    "oIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCBBhpooIEGGmiggQYaaKCB"
    "Bjpgn7YENNBAAw000EALaKAFNNBAAw000EADDTTQAhpoAQ000EADDTTQQAMNtIAGWkADDTTQQAMNNNBAAy2ggRbQQAMNNNBAAw000EALaKAFNNBAAw00"
    "0EADDTTQAhpoAQ000EADDTTQQAMNtIAGWkD7WPGxAjTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw00"
    "0EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBAAw000EADDTTQQAMNNNBA"
    "Aw000EADDTTQQAMNNNBAAw000EADDTTQQAMN9P7906/y9L4d31EAAAAASUVORK5CYII=";

const std::vector<std::string> kScenes = {"Starting Soon", "Gameplay", "Just Chatting", "Be Right Back"};

std::string quoted(const std::string& s) { return json::serialize(json::value(s)); }

// Types into the labelled input of the OBS card the way React hears it.
std::string type_into(const std::string& label, const std::string& text) {
  return "const l = [...document.querySelectorAll('.obs-card label')].find(l => l.firstChild && "
         "l.firstChild.textContent.trim() === " + quoted(label) + "); const i = l && l.control;"
         " if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + quoted(text) + ");"
         " i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

// Types into the card the moment it is drawn, before the page has had a turn to run anything
// else (its effects among them): a streamer quicker than a busy page. `window.__typedOnDraw`
// tells when it has typed.
std::string type_on_draw(const std::string& label, const std::string& text) {
  return "window.__typedOnDraw = false; const type = () => { " + type_into(label, text) +
         " }; new MutationObserver((_, o) => { if (type()) { o.disconnect(); window.__typedOnDraw = true; } })"
         ".observe(document.body, {childList: true, subtree: true});";
}

const std::string kSceneButtons = "[...document.querySelectorAll('[role=group][aria-label=Scenes] button')]";
const std::string kPreview = "document.querySelector('img[alt^=\"What OBS shows\"]')";

std::string pressed_scene_is(const std::string& name) {
  return kSceneButtons + ".filter(b => b.getAttribute('aria-pressed') === 'true').map(b => b.textContent.trim())"
                         ".join('|') === " + quoted(name);
}

// The X window that shows the main window's page: the program's visible window of that size.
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

class ObsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    secrets::remove("obs-password");
    use_stand_ins(dir.path(), cloud.origin());

    obs.set_password(std::string("e2e-obs-secret"));
    obs.set_scenes(kScenes, "Starting Soon");
    obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}, {"Desktop Audio", "pulse_output_capture", true, {}}});
    obs.set_special({{"mic1", "Mic/Aux"}, {"desktop1", "Desktop Audio"}});
    obs.set_screenshot(kPicture);
  }
  void TearDown() override {
    forget_sign_in();
    secrets::remove("obs-password");
  }

  void sign_in(Program& app) { test::sign_in(app, dir / "opened.txt"); }


  fakes::CloudFake cloud;
  fakes::FakeObs obs;
  TempDir dir;
};

TEST_F(ObsE2e, ConnectFromTheCardThenScenesSwitchAndPreviewOnTheScenesPage) {
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app));

  // "/integrations/": the OBS card connects with the fake's address, port and password, the
  // port typed as soon as the card shows.
  ASSERT_EQ(app.eval("main", type_on_draw("Port", std::to_string(obs.port())) + follow_sidebar("/integrations/")), true);
  ASSERT_TRUE(app.wait_true("main", "window.__typedOnDraw === true")) << page_text(app);
  ASSERT_EQ(app.eval("main", type_into("Address", "127.0.0.1")), true);
  ASSERT_EQ(app.eval("main", type_into("Password", "e2e-obs-secret")), true);
  ASSERT_EQ(app.eval("main", "document.querySelector('.obs-card button[type=submit]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('.obs-card').innerText.includes('Connected to OBS')"))
      << page_text(app);
  EXPECT_EQ(obs.identified_sessions(), 1u);
  auto saved = app.eval("main", "return await window.tessoray.invoke('obs_state')");
  EXPECT_EQ(saved.at("port"), json::value(obs.port())) << json::serialize(saved);
  EXPECT_EQ(saved.at("hasPassword"), true) << json::serialize(saved);
  EXPECT_EQ(secrets::get("obs-password"), std::optional<std::string>("e2e-obs-secret"));

  // "/scenes/": the fake's scenes in OBS's display order, the one on air pressed.
  ASSERT_EQ(app.eval("main", follow_sidebar("/scenes/")), true);
  ASSERT_TRUE(app.wait_true("main", kSceneButtons + ".length === " + std::to_string(kScenes.size()))) << page_text(app);
  json::array want;
  for (auto& s : kScenes) want.emplace_back(s);
  EXPECT_EQ(app.eval("main", "return " + kSceneButtons + ".map(b => b.textContent.trim())"), json::value(want));
  EXPECT_TRUE(app.wait_true("main", pressed_scene_is("Starting Soon"))) << page_text(app);

  // A click switches the scene on air in OBS, and the page follows OBS's announcement.
  ASSERT_EQ(app.eval("main", "const b = " + kSceneButtons +
                                 ".find(b => b.textContent.trim() === 'Gameplay'); if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", pressed_scene_is("Gameplay"))) << page_text(app);
  EXPECT_EQ(obs.current_scene(), "Gameplay");
  ASSERT_EQ(obs.count("SetCurrentProgramScene"), 1u);
  for (auto& r : obs.requests())
    if (r.type == "SetCurrentProgramScene") {
      ASSERT_TRUE(r.data && r.data->is_object());
      EXPECT_EQ(r.data->as_object().at("sceneName"), "Gameplay");
    }

  // The preview shows the fake's picture of the scene on air, decoded by the page.
  ASSERT_TRUE(app.wait_true("main", "!!" + kPreview + " && " + kPreview + ".complete && " + kPreview +
                                        ".naturalWidth === 240 && " + kPreview + ".alt === 'What OBS shows: Gameplay'"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return " + kPreview + ".src"), json::value(kPicture));
  EXPECT_GE(obs.count("GetSourceScreenshot"), 1u);
  for (auto& r : obs.requests())
    if (r.type == "GetSourceScreenshot" && r.data && r.data->is_object()) {
      auto& name = r.data->as_object().at("sourceName");
      EXPECT_TRUE(name == "Starting Soon" || name == "Gameplay") << name;
    }

  // A switch made in OBS itself reaches the page.
  obs.switch_scene("Just Chatting");
  EXPECT_TRUE(app.wait_true("main", pressed_scene_is("Just Chatting"))) << page_text(app);
  ASSERT_EQ(app.eval("main", "const b = " + kSceneButtons +
                                 ".find(b => b.textContent.trim() === 'Gameplay'); if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", pressed_scene_is("Gameplay") + " && " + kPreview + ".alt === 'What OBS shows: Gameplay'"))
      << page_text(app);
  EXPECT_EQ(obs.current_scene(), "Gameplay");
  EXPECT_TRUE(app.snapshot("main", shot("obs-scenes")));

  // "/widgets/" with OBS connected: Use places the goal into the scene on air as a browser source
  // of its transparent address; "Add to OBS" places it again (here: updates that source).
  ASSERT_EQ(app.eval("main", follow_sidebar("/widgets/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Use"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Use")), true);
  // "Add to OBS" shows once the widget runs, while Use is still placing it in OBS; until that
  // has been answered the button is disabled and a click on it is lost.
  ASSERT_TRUE(app.wait_true("main", "[...document.querySelectorAll('button')].some(b => "
                                    "b.textContent.trim() === 'Add to OBS' && !b.disabled)"))
      << page_text(app);
  auto source = obs.input("Tessoray: Goal");
  ASSERT_TRUE(source.has_value());
  std::string url(source->settings.at("url").as_string());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("&bg=none")) << url;
  EXPECT_EQ(obs.count("CreateInput"), 1u);
  auto updates = obs.count("SetInputSettings");
  ASSERT_EQ(app.eval("main", click_button("Add to OBS")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Added to OBS.')")) << page_text(app);
  EXPECT_EQ(obs.count("SetInputSettings"), updates + 1);
  EXPECT_EQ(obs.count("CreateInput"), 1u);
  EXPECT_TRUE(app.snapshot("main", shot("widgets-obs")));

  EXPECT_EQ(app.close_and_wait(), 0);
}

// "/obs/": OBS found on this computer at the port saved before, a quick setting changed in OBS,
// the scenes saved from OBS as a pack, one scene and its camera lost in OBS and put back from
// the pack.
TEST_F(ObsE2e, ToolsFindOBSChangeASettingSaveAScenePackAndPutItBack) {
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}},
                  {"Camera", "v4l2_input", false, {{"device_id", "/dev/video0"}}},
                  {"Desktop Audio", "pulse_output_capture", true, {}}});
  obs.set_scene_items("Gameplay", {{"Camera", 1, true, {{"positionX", 320.0}, {"positionY", 180.0}, {"scaleX", 0.5}, {"scaleY", 0.5}}},
                                   {"Mic/Aux", 2, false, {}}});
  obs.set_scene_items("Just Chatting", {{"Camera", 1, true, {}}});
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  // Known once, then disconnected: the look finds OBS at the saved port of this computer.
  auto first = app.eval("main", "return await window.tessoray.invoke('obs_connect', {host: '127.0.0.1', port: " +
                                    std::to_string(obs.port()) + ", password: 'e2e-obs-secret'})");
  ASSERT_EQ(first.at("status"), "connected") << json::serialize(first);
  ASSERT_EQ(app.eval("main", "await window.tessoray.invoke('obs_disconnect'); return true;"), true);

  // This computer was measured a minute ago, as "low": young enough for the weekly rule. The
  // frame's own first measurement ends first, so that it doesn't write over this one.
  ASSERT_TRUE(app.wait_true("main", "!!localStorage.getItem('tyx.pcTier')"))
      << page_text(app) << "\nsystem_profile: "
      << json::serialize(app.eval("main", "try { return await window.tessoray.invoke('system_profile', {}); }"
                                          " catch (e) { return {refused: String(e?.message ?? e)}; }"));
  ASSERT_EQ(app.eval("main", "localStorage.setItem('tyx.pcTier', JSON.stringify({tier: 'low', checkedAt: Date.now() - 60000})); return true;"),
            true);
  const std::string tier_at = "JSON.parse(localStorage.getItem('tyx.pcTier')).checkedAt";
  const auto seeded = app.eval("main", "return " + tier_at).to_number<double>();
  ASSERT_EQ(app.eval("main", follow_sidebar("/obs/")), true);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Find OBS"))) << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-obs-tier]').dataset.obsTier"), "low");
  EXPECT_TRUE(app.snapshot("main", shot("obs-tools-without-obs")));
  ASSERT_EQ(app.eval("main", click_button("Find OBS")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('on this PC (port " + std::to_string(obs.port()) +
                                        ") and connected.')"))
      << page_text(app);
  // Looking for OBS measured this computer again with the core's own reading of it.
  ASSERT_TRUE(app.wait_true("main", tier_at + " > " + std::to_string(static_cast<long long>(seeded)))) << page_text(app);
  EXPECT_TRUE(app.wait_true("main", "(document.querySelector('[data-obs-tier]')?.innerText ?? '').includes('Measured just now.')"))
      << page_text(app);
  const auto found = app.eval("main", "return " + tier_at).to_number<double>();
  ASSERT_TRUE(app.wait_true("main", enabled_button("Measure again"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Measure again")), true);
  EXPECT_TRUE(app.wait_true("main", tier_at + " > " + std::to_string(static_cast<long long>(found)))) << page_text(app);

  // Quick settings: OBS's own values, and a frame rate changed in OBS.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.obs-quick select')")) << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('.obs-quick select').value"), "1280x720");
  ASSERT_EQ(app.eval("main", set_labelled("Frames a second", "60")), true);
  ASSERT_EQ(app.eval("main", click_button("Save in OBS")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Saved in OBS.')")) << page_text(app);
  EXPECT_EQ(obs.video_settings().at("fpsNumerator"), 60);
  EXPECT_EQ(obs.profile_parameter("SimpleOutput", "VBitrate"), std::optional<std::string>("2500"));

  // A pack saved from OBS.
  ASSERT_TRUE(app.wait_true("main", enabled_button("Save from OBS…"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Save from OBS…")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input')")) << page_text(app);
  ASSERT_EQ(app.eval("main", set_labelled("Name of the pack", "Show pack")), true);
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=dialog] button[type=submit]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Saved 4 scenes from OBS as Show pack.')"))
      << page_text(app);
  ASSERT_TRUE(app.wait_true("main", enabled_button("Put into OBS"))) << page_text(app);
  auto text = app.eval("main", "return await window.tessoray.invoke('obs_pack_read', {file: 'Show pack.tyxscenes.json'})");
  ASSERT_TRUE(text.is_string()) << json::serialize(text);
  auto pack = json::parse(text.as_string());
  EXPECT_EQ(pack.at("format"), "tessoray-obs-scenes");
  EXPECT_EQ(pack.at("scenes").as_array().size(), 4u);
  EXPECT_TRUE(app.snapshot("main", shot("obs-tools")));

  // OBS loses "Gameplay" and its camera; the pack puts both back, the camera in its place.
  std::vector<std::string> rest;
  for (auto& s : kScenes)
    if (s != "Gameplay") rest.push_back(s);
  obs.set_scenes(rest, "Starting Soon");
  obs.set_scene_items("Gameplay", {});
  obs.set_scene_items("Just Chatting", {});
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}, {"Desktop Audio", "pulse_output_capture", true, {}}});
  ASSERT_EQ(app.eval("main", click_button("Put into OBS")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Added 1 scene to OBS (Gameplay) with 1 new source. "
                                    "OBS already has Starting Soon, Just Chatting, Be Right Back, so they were left as they are. "
                                    "New sources start with OBS\\'s own settings: set up Camera in OBS.')"))
      << page_text(app);
  auto scenes = obs.scenes();
  EXPECT_NE(std::find(scenes.begin(), scenes.end(), "Gameplay"), scenes.end());
  auto camera = obs.input("Camera");
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->kind, "v4l2_input");
  // Made with OBS's own settings: the app passes a new source's settings only for its overlays.
  EXPECT_TRUE(camera->settings.empty()) << json::serialize(camera->settings);
  auto items = obs.scene_items("Gameplay");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].source, "Camera");
  EXPECT_EQ(items[0].transform.at("positionX").to_number<double>(), 320.0);
  EXPECT_EQ(items[1].source, "Mic/Aux");
  EXPECT_FALSE(items[1].enabled);
  // Scenes OBS still had are left alone.
  EXPECT_TRUE(obs.scene_items("Just Chatting").empty());

  // Both sizes of the window, as the streamer sees the screen.
  for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
    const std::string id = main_x_window(app);
    ASSERT_FALSE(id.empty());
    output_of("xdotool windowsize " + id + " " + std::to_string(w) + " " + std::to_string(h));
    ASSERT_TRUE(app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " +
                                          std::to_string(h)));
    EXPECT_TRUE(app.snapshot("main", shot("obs-tools-" + std::to_string(w) + "x" + std::to_string(h))));
  }
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
