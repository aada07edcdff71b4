// The real program with the real pages and the cloud stand-in under its own Xvfb: the splash
// and its boot steps, the sign-in road through the browser and the app link, the frame, a
// session restored at the next start, local-storage values copied back into a wiped web-view
// profile, and a backup made and restored from the settings page. Screenshots go to the build
// folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

class AppE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSORAY_HAVE_PAGES
    GTEST_SKIP() << "web/dist was missing when the build was configured: the program carries only its built-in "
                    "pages. Build the pages (cd web && npm ci && npm run build) and configure again.";
#endif
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
    setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    setenv("TESSORAY_OPENER", ("record:" + opened().string()).c_str(), 1);
    setenv("TESSORAY_APP_DATA", (dir / "data").c_str(), 1);
    use_profile("profile-1");
    // The web processes may outlive the program for a moment; with no shader cache they
    // write nothing into the test's folders while those are removed.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  void TearDown() override {
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
  }

  fs::path opened() { return dir / "opened.txt"; }
  // A web-view profile folder of its own: a new name is a wiped profile.
  void use_profile(const std::string& name) { setenv("TESSORAY_WEBVIEW_DATA", (dir / name).c_str(), 1); }

  // Signs in from the sign-in screen: the button, the stand-in's page, the app link in a second start.
  void sign_in(Program& app) { test::sign_in(app, opened()); }

  fakes::CloudFake cloud;
  TempDir dir;
};

// The core's line when it shows the main window without the page's `app_ready`.
constexpr const char* kNotReady = "did not report ready";

TEST_F(AppE2e, SplashSignInFrameRestartAndCopyBack) {
  const auto log = dir / "program.log";
  {
    Program app({}, log.string());
    // The splash shows the boot steps while the main window stays hidden.
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "splash"}}).at("ok"), true);
    ASSERT_TRUE(app.wait_true("splash",
                              "document.getElementById('message').textContent === 'Opening Tessoray…' && "
                              "document.querySelector('#steps li.active') && document.querySelector('#steps li.done')"))
        << json::serialize(app.eval("splash", "return document.body.innerText"));
    auto main_then = app.window_info("main");
    ASSERT_TRUE(main_then.is_object());
    EXPECT_EQ(main_then.at("visible"), false) << "the main window showed before the pages were ready";
    EXPECT_TRUE(app.snapshot("splash", shot("splash")));

    // After app_ready the splash goes and the main window shows the sign-in screen.
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
    ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray")));
    EXPECT_TRUE(app.wait_true("main", "document.visibilityState === 'visible'"));
    EXPECT_EQ(app.window_info("main").at("visible"), true);
    EXPECT_TRUE(app.window_info("splash").is_null()) << "the splash stayed after the main window showed";
    EXPECT_TRUE(app.snapshot("main", shot("sign-in")));
    // The window was shown because the page reported ready, not after the core gave up waiting.
    EXPECT_EQ(read_text(log).find(kNotReady), std::string::npos) << read_text(log);

    // "Sign in with Tessoray": the opener gets the stand-in's page, the browser's redirect
    // gives the app link, a second start hands it over, and the frame appears.
    ASSERT_EQ(app.eval("main", click_button("Sign in with Tessoray")), true);
    ASSERT_TRUE(app.wait_true("main", has_button("Cancel"))) << "no waiting screen after the click";
    std::string url = read_text(opened());
    ASSERT_FALSE(url.empty());
    url.pop_back();  // the recorder's line end
    ASSERT_TRUE(url.starts_with(cloud.origin() + "/desktop/authorize?")) << url;
    std::string link = browser_follows(url);
    ASSERT_TRUE(link.starts_with("tessoray://auth/callback?")) << link;
    EXPECT_EQ(Program::run_once({link}), 0);
    expect_frame(app);
    EXPECT_EQ(cloud.grants("authorization_code"), 1);
    EXPECT_TRUE(app.snapshot("main", shot("frame")));

    // A value a page writes reaches the core's store through the mirror.
    app.eval("main", "localStorage.setItem('tyx.e2e.note', 'kept across profiles'); return true;");
    ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('data_read_all'))['tyx.e2e.note'] === 'kept across profiles'", 150))
        << "the mirror did not store the page's value";
    EXPECT_EQ(app.close_and_wait(), 0);
  }

  // The next start restores the session straight into the frame, in a wiped web-view profile
  // that gets the stored values copied back.
  use_profile("profile-2");
  {
    SCOPED_TRACE("after the restart");
    Program app({}, log.string());
    expect_frame(app);
    EXPECT_TRUE(app.wait_true("main", "document.visibilityState === 'visible'"));
    EXPECT_EQ(read_text(log).find(kNotReady), std::string::npos) << read_text(log);
    EXPECT_FALSE(app.eval("main", "return " + has_button("Sign in with Tessoray")).as_bool());
    auto auth = app.eval("main", "return await window.tessoray.invoke('auth_state')");
    EXPECT_EQ(auth.at("status"), "signed_in") << json::serialize(auth);
    EXPECT_EQ(cloud.grants("authorization_code"), 1) << "the restart signed in again instead of restoring";
    EXPECT_GE(cloud.grants("refresh_token"), 1);
    EXPECT_TRUE(app.wait_true("main", "localStorage.getItem('tyx.e2e.note') === 'kept across profiles'"));
    auto marker = app.eval("main", "return JSON.parse(localStorage.getItem('tyx.device.v1'))");
    ASSERT_TRUE(marker.is_object()) << json::serialize(marker);
    EXPECT_GE(marker.at("restored").to_number<int>(), 1);
    EXPECT_EQ(app.close_and_wait(), 0);
  }
}

TEST_F(AppE2e, BackUpNowAndRestoreFromTheSettingsPage) {
  const auto log = dir / "program.log";
  {
    Program app({}, log.string());
    ASSERT_NO_FATAL_FAILURE(sign_in(app));

    app.eval("main", "localStorage.setItem('tyx.e2e.value', 'before'); return true;");
    ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('data_read_all'))['tyx.e2e.value'] === 'before'", 150));

    // Settings, "On this PC": "Back up now".
    ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/settings/\"]').click(); return true;"), true);
    ASSERT_TRUE(app.wait_true("main", has_button("On this PC")));
    ASSERT_EQ(app.eval("main", click_button("On this PC")), true);
    ASSERT_TRUE(app.wait_true("main", has_button("Back up now")));
    ASSERT_EQ(app.eval("main", click_button("Back up now")), true);
    ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Backed up.') && "
                                      "[...document.querySelectorAll('[data-backup]')].some(r => r.innerText.includes('Made by you'))"))
        << json::serialize(app.eval("main", "return document.body.innerText"));
    app.eval("main", "document.querySelector('[data-backup]').scrollIntoView({block: 'center'}); return true;");
    EXPECT_TRUE(app.snapshot("main", shot("settings")));
    auto backups = app.eval("main", "return await window.tessoray.invoke('data_backups')");
    ASSERT_TRUE(backups.is_array() && !backups.as_array().empty()) << json::serialize(backups);

    // The value changes; Restore (asked twice) brings the backed-up one back and reloads.
    app.eval("main", "localStorage.setItem('tyx.e2e.value', 'after'); return true;");
    ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('data_read_all'))['tyx.e2e.value'] === 'after'", 150));
    const std::string restore_button =
        "const row = [...document.querySelectorAll('[data-backup]')].find(r => r.innerText.includes('Made by you'));"
        " const b = row && row.querySelector('button'); if (!b) return ''; const t = b.textContent; b.click(); return t;";
    EXPECT_EQ(app.eval("main", restore_button), "Restore");
    EXPECT_EQ(app.eval("main", restore_button), "Replace what's here now");
    ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Restored. Tessoray is reloading…')"));
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
    ASSERT_TRUE(app.wait_true("main", kFrame + " && localStorage.getItem('tyx.e2e.value') === 'before'"))
        << json::serialize(app.eval("main", "return localStorage.getItem('tyx.e2e.value')"));
    EXPECT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('data_read_all'))['tyx.e2e.value'] === 'before'"));

    // The settings page's restart (after the graphics switch) starts the program again in the same
    // process; the session comes back straight into the frame.
    // (a moment later, so that this script's answer leaves before the process image is replaced)
    ASSERT_EQ(app.eval("main", "window.__beforeRestart = true; setTimeout(() => "
                               "window.tessoray.invoke('plugin:process|restart', {}), 300); return true;"),
              true);
    ASSERT_TRUE(app.wait_true("main", "!window.__beforeRestart && " + kFrame)) << read_text(log);
    EXPECT_EQ(cloud.grants("authorization_code"), 1);
    EXPECT_EQ(app.close_and_wait(), 0);
  }
}

// A paid message in euros, as YouTube's chat sends it.
const char* kPaidItem = R"({"liveChatPaidMessageRenderer": {
  "id": "paid-1", "timestampUsec": "1767225605000000",
  "authorExternalChannelId": "UCzzzzzzzzzzzzzzzzzzzzzz",
  "authorName": {"simpleText": "Lena"},
  "purchaseAmountText": {"simpleText": "5,00\u00a0\u20ac"},
  "headerBackgroundColor": 4280191205, "headerTextColor": 4294967295,
  "bodyBackgroundColor": 4280191205,
  "message": {"runs": [{"text": "Danke für den Stream!"}]}}})";

TEST_F(AppE2e, DashboardShowsAFollowedStreamsChatWithAPaidMessageAndThePopOut) {
  const std::string video = "e2eStream01";
  fakes::FakeYoutube youtube;
  setenv("TESSORAY_YOUTUBE_ORIGIN", youtube.origin().c_str(), 1);
  youtube.set_watch(video, "live");
  youtube.queue_chat(video, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                                video, {fakes::FakeYoutube::text_item("t-1", "hello from the fake chat", 1767225600000000), kPaidItem}, 1)));

  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/dashboard/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('input[aria-label=\"Stream link or video id\"]')"));
  // Types the link the way React hears it, then follows it.
  ASSERT_EQ(app.eval("main",
                     "const i = document.querySelector('input[aria-label=\"Stream link or video id\"]');"
                     " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, "
                     "'https://www.youtube.com/watch?v=" + video + "');"
                     " i.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "![...document.querySelectorAll('button')].find(b => b.textContent === 'Follow').disabled"));
  ASSERT_EQ(app.eval("main", click_button("Follow")), true);

  const std::string card = "document.querySelector('ol[aria-label=\"Chat\"] [data-kind=\"superChat\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-stream=\"" + video + "\"]') && !!" + card +
                                        " && document.querySelector('ol[aria-label=\"Chat\"]').innerText.includes('hello from the fake chat')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  auto text = app.eval("main", "return " + card + ".innerText");
  EXPECT_NE(std::string(text.as_string()).find("Super Chat 5,00"), std::string::npos) << text;
  EXPECT_NE(std::string(text.as_string()).find("Danke für den Stream!"), std::string::npos) << text;
  EXPECT_TRUE(app.eval("main", "return !!document.querySelector('ol[aria-label=\"Highlights\"] [data-id=\"paid-1\"]')").as_bool());
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-stream=\"" + video + "\"] .phase').textContent"), "Live");
  EXPECT_TRUE(app.snapshot("main", shot("dashboard")));

  // The pop-out opens with the same chat, and the dashboard hears that it is open and then closed.
  ASSERT_EQ(app.eval("main", click_button("Pop out chat")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Close chat window")));
  ASSERT_TRUE(app.window_info("chat-popout").is_object());
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "chat-popout"}}).at("ok"), true);
  EXPECT_TRUE(app.wait_true("chat-popout", "!!document.querySelector('[data-kind=\"superChat\"][data-id=\"paid-1\"]')"));
  EXPECT_TRUE(app.wait_true("chat-popout", "document.title.startsWith('Chat') "));
  EXPECT_TRUE(app.snapshot("chat-popout", shot("chat-popout")));
  // The pin goes through the shell's always-on-top command with the arguments the pages send.
  ASSERT_EQ(app.eval("chat-popout", "document.querySelector('button[aria-label=\"Keep on top\"]').click(); return true;"), true);
  EXPECT_TRUE(app.wait_true("chat-popout", "document.querySelector('button[aria-pressed=\"true\"]') !== null"));
  EXPECT_EQ(app.eval("chat-popout", "return await window.tessoray.invoke('plugin:window|is_always_on_top', {label: 'chat-popout'})"),
            true);
  ASSERT_EQ(app.eval("main", click_button("Close chat window")), true);
  EXPECT_TRUE(app.wait_true("main", has_button("Pop out chat")));
  EXPECT_TRUE(app.window_info("chat-popout").is_null());

  // Home: the channel found by its handle, with its streams; the followed one is marked.
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('input[aria-label=\"Channel handle or link\"]')"));
  ASSERT_EQ(app.eval("main",
                     "const i = document.querySelector('input[aria-label=\"Channel handle or link\"]');"
                     " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '@riversynths');"
                     " i.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "!" + std::string("[...document.querySelectorAll('button')].find(b => b.textContent === 'Find').disabled")));
  ASSERT_EQ(app.eval("main", click_button("Find")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('[data-channel] [data-video]').length > 0"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_TRUE(app.eval("main", "return !!document.querySelector('[data-stream=\"" + video + "\"]')").as_bool())
      << "the followed stream is missing from the overview";
  EXPECT_TRUE(app.snapshot("main", shot("home")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
