// Live captions in the real program with the real pages, under the test's own Xvfb and sound
// server: switched on in "/autopilot/", a flite sentence said into the pipe source shows on the
// captions card; "/devices/" shows the speech status and stops all listening. The screenshots go
// to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "speech_audio.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

class SpeechPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  fakes::CloudFake cloud;
  TempDir dir;
};

std::string q(const std::string& s) { return json::serialize(json::value(s)); }
std::string text_of(const std::string& selector) {
  return "return document.querySelector(" + q(selector) + ")?.textContent ?? null";
}
std::string go(const std::string& path) {
  return "document.querySelector('nav.sidebar a[href=\"" + path + "\"]').click(); return true;";
}

TEST_F(SpeechPageE2e, CaptionsOnTheAutopilotCardAndTheStatusOnDevices) {
  PipeMic mic(dir);
  const auto sentence = speech_of(dir, "Welcome back to the stream. Today we are going to play a new game.");
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto page = [&] { return json::serialize(app.eval("main", "return document.body.innerText")); };

  ASSERT_EQ(app.eval("main", go("/autopilot/")), true);
  const std::string toggle = "document.querySelector('[data-card=captions] [role=switch]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + toggle + " && !" + toggle + ".disabled")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-caption]")), "Captions are off.");
  ASSERT_EQ(app.eval("main", toggle + ".click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", toggle + ".checked === true")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-caption]")), "Listening…");

  mic.say(sentence);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[data-caption]')?.textContent ?? '')"
                                    ".startsWith('welcome back to the stream')"))
      << page();
  EXPECT_EQ(app.eval("main", "document.querySelector('[data-card=captions]').scrollIntoView(); return true;"), true);
  EXPECT_TRUE(app.snapshot("main", shot("autopilot-captions")));

  ASSERT_EQ(app.eval("main", go("/devices/")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-speech=captions]')?.textContent === 'On'")) << page();
  EXPECT_EQ(app.eval("main", text_of("[data-speech=listening]")), "Yes");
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
