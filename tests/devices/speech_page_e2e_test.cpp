// Live captions in the real program with the real pages, under the test's own Xvfb and sound
// server: switched on in "/autopilot/", a flite sentence said into the pipe source shows on the
// captions card and in the captions widget, loaded from the overlay server by headless Chromium
// as OBS would; "/devices/" shows the speech status and stops all listening. The screenshots go
// to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "browser.hpp"
#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "speech_audio.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

// One user's path runs through two browsers: the program's own window, driven by scripts clicking
// its controls, and Chromium showing the overlay. The helpers below build those scripts as
// strings, and each step waits for the page to reach a state before the next click. Order matters:
// the overlay must be open and recording its captions, and the switch on, before the sentence is
// said.
class SpeechPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  fakes::CloudFake cloud;
  TempDir dir;
};

// A JSON string is also a valid JavaScript literal, so quotes inside a selector or label are
// escaped and can't end the script's string early.
std::string q(const std::string& s) { return json::serialize(json::value(s)); }
// A missing element gives null, so a comparison with the expected text fails rather than the
// script throwing.
std::string text_of(const std::string& selector) {
  return "return document.querySelector(" + q(selector) + ")?.textContent ?? null";
}
// Gives an expression without "return", so it can be waited on with "!!" or built into click_text.
// The scope is written twice because a comma separates whole selectors: ".widgets-page button,
// [role=tab]" would match tabs anywhere on the page. A scope with a comma of its own would break
// this. Disabled buttons count as not found.
std::string find_text(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll(" + q(scope + " button, " + scope + " [role=tab]") +
         ")].find(b => b.textContent.trim() === " + q(text) + " && !b.disabled)";
}
// Looks once and doesn't wait: the script returns false when the button isn't there, so callers
// wait for find_text first.
std::string click_text(const std::string& scope, const std::string& text) {
  return "const b = " + find_text(scope, text) + "; if (!b) return false; b.click(); return true;";
}
// The path goes into the selector unescaped, so it must hold no quotes.
std::string go(const std::string& path) {
  return "document.querySelector('nav.sidebar a[href=\"" + path + "\"]').click(); return true;";
}

TEST_F(SpeechPageE2e, CaptionsOnTheAutopilotCardAndTheStatusOnDevices) {
  // The pipe source is made before the program starts, so it is already the default source when
  // captions begin to listen.
  PipeMic mic(dir);
  const auto sentence = speech_of(dir, "Welcome back to the stream. Today we are going to play a new game.");
  Browser chromium;
  if (!chromium.ready()) GTEST_SKIP() << "no headless Chromium: " << chromium.why();
  Program app({}, (dir / "program.log").string());
  // A fatal failure inside a helper only returns from that helper; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto page = [&] { return json::serialize(app.eval("main", "return document.body.innerText")); };

  // The captions widget in use, and its overlay page in Chromium, which keeps every caption it
  // draws: the card and the overlay show the same words, each for as long as the caption stays.
  ASSERT_EQ(app.eval("main", go("/widgets/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!" + find_text(".widgets-page", "Captions"))) << page();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Captions")), true);
  // The address is checked along with the button, so the "Use" that gets clicked belongs to the
  // captions widget and not to one shown before it.
  ASSERT_TRUE(app.wait_true("main", "location.search === '?w=captions' && !!" + find_text(".widgets-page", "Use"))) << page();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Use")), true);
  // The fallbacks make this undefined while the key or the widget's entry is missing, so it can be
  // polled without throwing.
  const std::string runtime = "JSON.parse(localStorage.getItem('tyx.runtime.v1') ?? '{}').overlays?.['widget:captions']";
  ASSERT_TRUE(app.wait_true("main", runtime + "?.running === true")) << page();
  auto base = app.eval("main", "return (await window.tessoray.invoke('overlay_server')).base");
  auto token = app.eval("main", "return " + runtime + ".token");
  ASSERT_TRUE(base.is_string() && token.is_string()) << json::serialize(base) << json::serialize(token);
  ASSERT_EQ(chromium.open("captions", std::string(base.as_string()) + "/overlay-host/?t=" + std::string(token.as_string()), 1280, 160).at("ok"),
            true);
  ASSERT_TRUE(chromium.wait_true("captions", "document.querySelector('.ov-host')?.dataset.status === 'open' && "
                                             "!!document.querySelector('.ov-captions')"));
  EXPECT_EQ(chromium.eval("captions", "return document.querySelector('.ov-captions').textContent"), "");
  // A caption may be replaced or gone before the test looks, so the page itself checks every 20 ms
  // and keeps each new text: "welcome", "welcome", "welcome back" is kept as two entries.
  ASSERT_EQ(chromium.eval("captions", "window.shown = []; setInterval(() => { const t = document.querySelector('.ov-captions')"
                                      "?.textContent; if (t && window.shown.at(-1) !== t) window.shown.push(t); }, 20); return true"),
            true);

  ASSERT_EQ(app.eval("main", go("/autopilot/")), true);
  const std::string toggle = "document.querySelector('[data-card=captions] [role=switch]')";
  // A click on a disabled switch does nothing, so it has to be enabled first.
  ASSERT_TRUE(app.wait_true("main", "!!" + toggle + " && !" + toggle + ".disabled")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-caption]")), "Captions are off.");
  ASSERT_EQ(app.eval("main", toggle + ".click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", toggle + ".checked === true")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-caption]")), "Listening…");

  mic.say(sentence);
  // Only the opening words are compared, which holds for a hypothesis as well as for the final
  // text, however the rest is heard.
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[data-caption]')?.textContent ?? '')"
                                    ".startsWith('welcome back to the stream')"))
      << page();
  EXPECT_EQ(app.eval("main", "document.querySelector('[data-card=captions]').scrollIntoView(); return true;"), true);
  EXPECT_TRUE(app.snapshot("main", shot("autopilot-captions")));
  // Searches the recorded texts, not the current one, since the caption may already have left the
  // overlay.
  ASSERT_TRUE(chromium.wait_true("captions", "window.shown.some(t => t.startsWith('welcome back to the stream'))"))
      << json::serialize(chromium.eval("captions", "return window.shown"));
  chromium.eval("captions", "document.documentElement.style.background = '#1e1e25'; return true");
  EXPECT_TRUE(chromium.shot("captions", shot("overlay-captions")));
  EXPECT_EQ(chromium.problems(), json::array()) << "the overlay page had errors";

  ASSERT_EQ(app.eval("main", go("/devices/")), true);
  // Only this row is waited for; the others are read straight after it.
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-speech=captions]')?.textContent === 'On'")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-speech=listening]")), "Yes");
  // The caption switch is listed among the plugins under this name.
  EXPECT_EQ(app.eval("main", text_of("[data-speech=plugins]")), "Live captions");
  EXPECT_EQ(app.eval("main", text_of("[data-speech=language]")), "en-US");
  EXPECT_EQ(app.eval("main", "document.querySelector('[data-card=speech]').scrollIntoView(); return true;"), true);
  EXPECT_TRUE(app.snapshot("main", shot("devices-speech")));

  ASSERT_EQ(app.eval("main", "const b = [...document.querySelectorAll('[data-card=speech] button')]"
                             ".find(b => b.textContent === 'Stop all listening'); if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-speech=captions]')?.textContent === 'Off'")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-speech=plugins]")), "Nobody");
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
