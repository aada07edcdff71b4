// Feedback in the real program with the real pages, signed in through the cloud stand-in: the
// streamer writes to the makers under Settings, About; the stand-in keeps what it got, with the
// app's version, and the field empties with a thank-you. Screenshots of the form at the window's
// usual and smallest size go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

const std::string kForm = "form[aria-label=\"Send feedback\"]";

// Types into the form's text box the way React hears it.
std::string type_feedback(const std::string& text) {
  return "const t = document.querySelector(" + q(kForm + " textarea") + "); if (!t) return false;"
         " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, " + q(text) + ");"
         " t.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

class FeedbackE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override { forget_sign_in(); }

  fakes::CloudFake cloud;
  TempDir dir;
};

TEST_F(FeedbackE2e, WrittenUnderAboutAndKeptByTheCloudWithTheVersion) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/settings/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/settings/' && !!document.querySelector('[role=tab]')")) << page_text(app);
  ASSERT_EQ(app.eval("main", "const t = [...document.querySelectorAll('[role=tab]')].find(b => b.textContent.trim() === 'About');"
                             " if (!t) return false; t.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector(" + q(kForm) + ")")) << page_text(app);

  const std::string text = "The poll card is great. Could the chat show emotes bigger?";
  ASSERT_EQ(app.eval("main", type_feedback(text)), true);
  ASSERT_TRUE(app.wait_true("main", "!document.querySelector(" + q(kForm + " button[type=submit]") + ").disabled"));
  app.eval("main", "document.querySelector('[data-card=feedback]').scrollIntoView({block: 'center'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("settings-feedback-1360x840")));
  ASSERT_TRUE(resize_main(app, 1100, 700));
  app.eval("main", "document.querySelector('[data-card=feedback]').scrollIntoView({block: 'center'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("settings-feedback-1100x700")));

  ASSERT_EQ(app.eval("main", "document.querySelector(" + q(kForm + " button[type=submit]") + ").click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector(" + q(kForm + " [role=status]") +
                                        ")?.textContent ?? '') === 'Thank you: your feedback was sent.'"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector(" + q(kForm + " textarea") + ").value"), "");
  EXPECT_TRUE(app.snapshot("main", shot("settings-feedback-sent-1100x700")));

  const auto version = app.eval("main", "return (await window.tessoray.invoke('app_info', {})).version");
  ASSERT_TRUE(version.is_string()) << json::serialize(version);
  auto got = cloud.feedback();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json::object{{"message", text}, {"version", version}}));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
