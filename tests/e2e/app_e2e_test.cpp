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
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

class AppE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
    use_profile("profile-1");
  }
  void TearDown() override {
    forget_sign_in();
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
// The page's own times: its start's place in the machine's clock, the end of its parsing and
// loading, its first paints, its last script fetched, and now.
constexpr const char* kPageTimes = R"JS(
  const n = performance.getEntriesByType('navigation')[0] || {};
  return {timeOrigin: performance.timeOrigin, parsed: n.domContentLoadedEventEnd, loaded: n.loadEventEnd,
          paints: performance.getEntriesByType('paint').map(p => [p.name, p.startTime]),
          lastFetch: Math.max(0, ...performance.getEntriesByType('resource').map(r => r.responseEnd)),
          now: performance.now(), visibility: document.visibilityState};)JS";

// The end of this page's load event on the machine's clock (ms); the pages of one web process
// read the same clock, to within this slack.
constexpr const char* kLoadedAt = R"JS(
  const n = performance.getEntriesByType('navigation')[0];
  return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0;)JS";
constexpr double kClockSlackMs = 5;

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
    // When the splash's page had finished loading, on the machine's clock (ms).
    const double splash_loaded = app.eval("splash", kLoadedAt).to_number<double>();
    ASSERT_GT(splash_loaded, 0) << "the splash's page has no load time";
    auto main_then = app.window_info("main");
    ASSERT_TRUE(main_then.is_object());
    EXPECT_EQ(main_then.at("visible"), false) << "the main window showed before the pages were ready";
    EXPECT_TRUE(app.snapshot("splash", shot("splash")));

    // After app_ready the splash goes and the main window shows the sign-in screen.
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
    ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray")));
    EXPECT_TRUE(app.wait_true("main", "document.visibilityState === 'visible'"));
    EXPECT_EQ(app.window_info("main").at("visible"), true);
    // The splash is closed just after the main window is shown, so it may still be going.
    bool splash_gone = app.window_info("splash").is_null();
    for (int i = 0; i < 200 && !splash_gone; ++i) {  // polled every 100 ms, inside the page
      (void)app.eval("main", "await new Promise(r => setTimeout(r, 100)); return true;");
      splash_gone = app.window_info("splash").is_null();
    }
    EXPECT_TRUE(splash_gone) << "the splash stayed after the main window showed";
    EXPECT_TRUE(app.snapshot("main", shot("sign-in")));
    // The hidden window's page began its load only once the splash's page had loaded: a
    // hidden page loading when the shared web process began the splash's was sometimes frozen
    // until the window was shown.
    const auto main_times = app.eval("main", kPageTimes);
    EXPECT_GE(main_times.at("timeOrigin").to_number<double>(), splash_loaded - kClockSlackMs)
        << "the main page began before the splash's had loaded: " << json::serialize(main_times);
    // The window was shown because the page reported ready, not after the core gave up waiting;
    // when it wasn't, how far the page had got and when (ms from its start) says where it waited.
    EXPECT_EQ(read_text(log).find(kNotReady), std::string::npos)
        << read_text(log) << "\nthe page's times: " << json::serialize(app.eval("main", kPageTimes));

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
    EXPECT_EQ(read_text(log).find(kNotReady), std::string::npos)
        << read_text(log) << "\nthe page's times: " << json::serialize(app.eval("main", kPageTimes));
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
  // The pin is a drawing of its own (no emoji font is needed): an SVG with no text, and pixels
  // of it in the screenshot.
  const std::string pin = "button[aria-label=\"Keep on top\"]";
  EXPECT_EQ(app.eval("chat-popout", "const b = document.querySelector('" + pin + "'); return !!b.querySelector('svg') && b.textContent === ''"),
            true);
  Rect pin_box = element_rect(app, "chat-popout", pin);
  ASSERT_TRUE(app.snapshot("chat-popout", shot("chat-popout-pin")));
  EXPECT_GT(drawn_pixels(shot("chat-popout-pin"), pin_box), 20) << "no pin drawn at " << pin_box.x << "," << pin_box.y;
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

// Types into an input the way React hears it.
std::string type_into(const std::string& selector, const std::string& text) {
  return "const i = document.querySelector(" + json::serialize(json::value(selector)) + "); if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
         json::serialize(json::value(text)) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

const std::string kLinkBox = "input[aria-label=\"Stream link or video id\"]";

void follow(Program& app, const std::string& link) {
  ASSERT_EQ(app.eval("main", type_into(kLinkBox, link)), true);
  ASSERT_TRUE(app.wait_true("main", "![...document.querySelectorAll('button')].find(b => b.textContent === 'Follow').disabled"));
  ASSERT_EQ(app.eval("main", click_button("Follow")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + std::string("input[aria-label=\"Stream link or video id\"]") + "').value === ''"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
}

// Two followed streams of two channels, chatting at once: each line says which stream it came
// from; a link YouTube doesn't know is said under the link box, with a way to let it go; and
// "Stop all" asks first.
TEST_F(AppE2e, DashboardTagsTheChatOfTwoStreamsAndSaysWhichLinkFailed) {
  fakes::FakeYoutube youtube;
  setenv("TESSORAY_YOUTUBE_ORIGIN", youtube.origin().c_str(), 1);
  const std::string a = "e2eStreamAa", b = "e2eStreamBb";
  youtube.set_watch(a, "live");
  std::string other = fakes::youtube_fixture("watch_live.html");
  for (auto [from, to] : {std::pair<std::string, std::string>{"{{VIDEO_ID}}", b}, {"{{CONTINUATION}}", "chat." + b + ".0"},
                          {"River Synths", "Night Owl Radio"}})
    for (size_t at = other.find(from); at != std::string::npos; at = other.find(from, at + to.size())) other.replace(at, from.size(), to);
  youtube.set_watch(b, other);
  youtube.queue_chat(a, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                            a, {fakes::FakeYoutube::text_item("a-1", "first from the synth stream", 1767225600000000),
                                fakes::FakeYoutube::text_item("a-2", "that filter sweep!", 1767225602000000)}, 1)));
  youtube.queue_chat(b, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                            b, {fakes::FakeYoutube::text_item("b-1", "hello from the radio stream", 1767225601000000),
                                fakes::FakeYoutube::text_item("b-2", "night owls unite", 1767225603000000)}, 1)));

  const auto log = dir / "program.log";
  Program app({}, log.string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/dashboard/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + std::string("input[aria-label=\"Stream link or video id\"]") + "')"));
  ASSERT_NO_FATAL_FAILURE(follow(app, "https://www.youtube.com/watch?v=" + a));
  ASSERT_NO_FATAL_FAILURE(follow(app, "https://www.youtube.com/watch?v=" + b));

  const std::string chat = "document.querySelector('ol[aria-label=\"Chat\"]')";
  const std::string tag_of = "(id) => { const e = " + chat + ".querySelector('[data-id=\"' + id + '\"] .stream-tag'); return e ? e.textContent : null; }";
  ASSERT_TRUE(app.wait_true("main", "(" + tag_of + ")('a-2') === 'River Synths' && (" + tag_of + ")('b-2') === 'Night Owl Radio'"))
      << json::serialize(app.eval("main", "return " + chat + ".innerText"));
  auto colours = app.eval("main", "const c = (id) => getComputedStyle(" + chat +
                                      ".querySelector('[data-id=\"' + id + '\"] .stream-tag')).backgroundColor; return [c('a-1'), c('a-2'), c('b-1')];");
  ASSERT_TRUE(colours.is_array());
  EXPECT_EQ(colours.at(0), colours.at(1));
  EXPECT_NE(colours.at(0), colours.at(2));
  EXPECT_TRUE(app.snapshot("main", shot("dashboard-two-streams")));

  // A video YouTube doesn't know: its sentence where the link was pasted, not a card among the streams.
  ASSERT_NO_FATAL_FAILURE(follow(app, "https://www.youtube.com/watch?v=noSuchVid01"));
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('form [data-problem=\"noSuchVid01\"]') || {}).innerText?.includes(\"YouTube couldn't find that.\")"))
      << json::serialize(app.eval("main", "return document.body.innerText")) << read_text(log)
      << json::serialize(app.eval("main", "return await window.tessoray.invoke('live_snapshot')"));
  EXPECT_FALSE(app.eval("main", "return !!document.querySelector('.streams [data-stream=\"noSuchVid01\"]')").as_bool());
  EXPECT_TRUE(app.snapshot("main", shot("dashboard-link-not-found")));
  ASSERT_EQ(app.eval("main", "document.querySelector('[data-problem=\"noSuchVid01\"] button').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!document.querySelector('[data-problem]')"));
  auto followed = app.eval("main", "return (await window.tessoray.invoke('live_snapshot')).states.map(s => s.videoId).sort()");
  EXPECT_EQ(followed, json::parse("[\"" + a + "\", \"" + b + "\"]"));

  // "Stop all" asks; Cancel keeps both streams.
  ASSERT_EQ(app.eval("main", click_button("Stop all")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=alertdialog]')"));
  ASSERT_EQ(app.eval("main", click_button("Cancel")), true);
  ASSERT_TRUE(app.wait_true("main", "!document.querySelector('[role=alertdialog]')"));
  EXPECT_EQ(app.eval("main", "return (await window.tessoray.invoke('live_snapshot')).states.length"), 2);
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The widgets screen: the preview is the overlay host page from the overlay server, drawn in the
// screen; Copy puts the browser-source address on the X clipboard with a real click.
TEST_F(AppE2e, WidgetsPreviewAndCopyingTheAddress) {
  Program app;
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/widgets/\"]').click(); return true;"), true);
  const std::string frame = "iframe[title=\"Preview of the Goal widget\"]";
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('" + frame + "') || {}).src?.startsWith('http://127.0.0.1:')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  // The host page draws the goal's title and count in white over the preview's dark squares.
  Rect box = element_rect(app, "main", ".preview-box");
  ASSERT_GT(box.width, 0);
  int drawn = 0;
  for (int i = 0; i < 50 && drawn < 100; i++) {
    app.eval("main", "await new Promise(r => setTimeout(r, 100)); return true;");
    ASSERT_TRUE(app.snapshot("main", shot("widgets-preview")));
    drawn = drawn_pixels(shot("widgets-preview"), box);
  }
  EXPECT_GE(drawn, 100) << "the preview stayed empty";

  ASSERT_EQ(app.eval("main", click_button("Use")), true);
  const std::string address = "input[aria-label=\"Browser source address\"]";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + address + "')"));
  std::string shown(app.eval("main", "return document.querySelector('" + address + "').value").as_string());
  ASSERT_TRUE(shown.starts_with("http://127.0.0.1:") && shown.find("/overlay-host/?t=") != std::string::npos) << shown;
  // The button says "Copied" for 2 s of the page's own time, then "Copy" again: on a busy machine
  // the click's round trip can outlast that, so the page itself notes the word when it appears.
  ASSERT_EQ(app.eval("main", R"JS(
    const box = document.querySelector('[data-copyable="widget-address"]');
    window.copiedShown = false;
    new MutationObserver(() => { if (box.querySelector('button').textContent === 'Copied') window.copiedShown = true; })
      .observe(box, {subtree: true, childList: true, characterData: true});
    return true;)JS"),
            true);
  ASSERT_TRUE(real_click(app, "main", "[data-copyable=\"widget-address\"] button"));
  ASSERT_TRUE(app.wait_true("main", "window.copiedShown === true"))
      << json::serialize(app.eval("main", "return document.querySelector('[data-copyable]').innerText"));
  EXPECT_EQ(clipboard_text(), shown);
  app.eval("main", "document.querySelector('h1').scrollIntoView(); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("widgets")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
