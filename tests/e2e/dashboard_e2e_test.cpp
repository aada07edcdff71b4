// The Dashboard's own tools in the real program with the real pages, signed in through the cloud
// stand-in and following a stream on the fake YouTube server: a chat message written on the
// Dashboard goes through the cloud to the live stream and comes back in the followed chat; one
// the cloud refuses (not live) says why and stays written; a poll is started and ended with its
// votes; the live stream's own figures are shown; a viewer is banned from their chat line and
// unbanned; in developer mode the diagnostics show the stream's link, its reading, the stream
// health and the day's allowance. Screenshots at the window's usual and smallest sizes go to the build
// folder's "screens".
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using fakes::FakeYoutube;
using fakes::Response;

const std::string kVideo = "dashE2eVid1";
const std::string kChannel = "UCstreamerstreamerstrea1";
const std::string kTroll = "UCtrolltrolltrolltroll01";
// YouTube marks the channel's own lines with the owner's badge.
const json::object kOwnerBadge{{"authorBadges", json::array{json::object{{"liveChatAuthorBadgeRenderer",
                                                                          json::object{{"icon", json::object{{"iconType", "OWNER"}}}}}}}}};
const std::uint64_t kT0 = 1'767'225'600'000;

std::string js(const std::string& s) { return json::serialize(json::value(s)); }

std::string screen_shot(const std::string& name) {
  fs::create_directories(TESSORAY_SCREENS);
  return (fs::path(TESSORAY_SCREENS) / (name + ".png")).string();
}

// The X window of the main window's page: the program's visible window of the page's size.
// Types into the field labelled `label` inside `scope` the way React hears it.
std::string type_into(const std::string& scope, const std::string& label, const std::string& text) {
  return "const l = [...document.querySelectorAll(" + js(scope + " label") + ")].find(l => l.textContent === " + js(label) +
         "); const i = l && document.getElementById(l.htmlFor); if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(text) + ");"
         " i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}
std::string value_of(const std::string& scope, const std::string& label) {
  return "const l = [...document.querySelectorAll(" + js(scope + " label") + ")].find(l => l.textContent === " + js(label) +
         "); return l ? document.getElementById(l.htmlFor).value : null;";
}

const std::string kChatForm = "form[aria-label=\"Send a chat message\"]";
const std::string kPoll = "[data-card=\"poll\"]";
const std::string kDiag = "[data-card=\"diagnostics\"]";
const std::string kOwn = "[data-card=\"own-stream\"]";
const std::string kBans = "[data-card=\"bans\"]";
std::string text_of(const std::string& selector) { return "(document.querySelector(" + js(selector) + ")?.innerText ?? '')"; }

class DashboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
  }
  void TearDown() override {
    cloud.on_youtube_chat(nullptr);  // before the fake YouTube server it feeds goes
    forget_sign_in();
  }
  std::vector<fakes::CloudFake::YoutubeCall> calls(const std::string& method, const std::string& path) {
    std::vector<fakes::CloudFake::YoutubeCall> out;
    for (auto& c : cloud.youtube_calls())
      if (c.method == method && c.path == "/api/v1/youtube/" + path) out.push_back(c);
    return out;
  }

  fakes::CloudFake cloud;
  FakeYoutube youtube;
  TempDir dir;
  std::atomic<int> posted{0};
};

TEST_F(DashboardE2e, AChatMessageComesBackInTheFollowedChatAndAPollRunsUntilEnded) {
  youtube.set_watch(kVideo, "live");
  // A viewer's line in the chat, to ban from its row.
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo, {FakeYoutube::viewer_item("liveChatTextMessageRenderer", "troll-1", kTroll, "@Troll", kT0,
                                                                   "first!!!", {})},
                                 1, 500)));
  // What the channel sends through the cloud shows up in its stream's chat, as on YouTube.
  cloud.set_youtube_live(kVideo, "Boss run");
  cloud.on_youtube_chat([this](const std::string& video, const std::string& id, const std::string& text) {
    int n = ++posted;
    youtube.queue_chat(video, Response::json(FakeYoutube::chat_answer(
                                  video, {FakeYoutube::viewer_item("liveChatTextMessageRenderer", id, kChannel, "@Streamer",
                                                                   kT0 + n, text, kOwnerBadge)},
                                  100 + n, 500)));
  });

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {{"tyx.dev", R"({"state":{"on":true},"version":1})"}}));
  ASSERT_EQ(app.eval("main", follow_sidebar("/dashboard/")), true);
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kVideo));
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-stream=\"" + kVideo + "\"]') && !!document.querySelector(" +
                                        js(kChatForm) + ")"))
      << page_text(app);

  // A message: sent once through the cloud, back in the followed chat, the field empty again.
  const std::string hello = "Hello from the Dashboard!";
  ASSERT_EQ(app.eval("main", type_into(kChatForm, "Message to your live chat", hello)), true);
  ASSERT_EQ(app.eval("main", click_button("Send")), true);
  ASSERT_TRUE(app.wait_true("main", text_of("ol.chat") + ".includes(" + js(hello) + ") && " + text_of("ol.chat") +
                                        ".includes('@Streamer')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", value_of(kChatForm, "Message to your live chat")), "");
  auto chat = calls("POST", "chat");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].body, (json::object{{"text", hello}}));

  // Not live any more: the cloud's sentence, and the message is still there to send later.
  cloud.set_youtube_live("");
  ASSERT_EQ(app.eval("main", type_into(kChatForm, "Message to your live chat", "Back in five")), true);
  ASSERT_EQ(app.eval("main", click_button("Send")), true);
  ASSERT_TRUE(app.wait_true("main", text_of(kChatForm + " [role=\"alert\"]") + " === \"You're not live right now.\""))
      << page_text(app);
  EXPECT_EQ(app.eval("main", value_of(kChatForm, "Message to your live chat")), "Back in five");
  cloud.set_youtube_live(kVideo, "Boss run");

  // A poll, started and ended.
  ASSERT_EQ(app.eval("main", type_into(kPoll, "Question", "Which boss next?")), true);
  ASSERT_EQ(app.eval("main", type_into(kPoll, "Answer 1", "The dragon")), true);
  ASSERT_EQ(app.eval("main", type_into(kPoll, "Answer 2", "The golem")), true);
  ASSERT_EQ(app.eval("main", click_button("Start poll")), true);
  ASSERT_TRUE(app.wait_true("main", text_of(kPoll) + ".includes('Running in your live chat') && " + has_button("End poll")))
      << page_text(app);
  auto started = calls("POST", "polls");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].body, (json::object{{"question", "Which boss next?"}, {"options", json::array{"The dragon", "The golem"}}}));

  // The live stream's own figures, as the cloud reads them from YouTube for the live broadcast.
  ASSERT_TRUE(app.wait_true("main", text_of(kOwn) + ".includes('Boss run') && document.querySelector(" + js(kOwn + " [data-figure=\"watching\"]") +
                                        ")?.textContent === '42'"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector(" + js(kOwn + " [data-figure=\"likes\"]") + ").textContent"), "7");
  ASSERT_FALSE(calls("GET", "stats").empty());
  EXPECT_EQ(calls("GET", "stats")[0].query, "video=" + kVideo);

  // A viewer banned from their line of the chat, after a question; the bans list them.
  ASSERT_TRUE(app.wait_true("main", text_of(kBans) + ".includes('No one is banned.')")) << page_text(app);
  const std::string ban_button = "[aria-label=\"Ban @Troll from your chat\"]";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector(" + js(ban_button) + ")")) << page_text(app);
  // The channel's own line has none.
  EXPECT_EQ(app.eval("main", "return document.querySelectorAll('.chat-ban').length"), 1);
  ASSERT_EQ(app.eval("main", "document.querySelector(" + js(ban_button) + ").click(); return true;"), true);
  const std::string confirm_ban =
      "const d = document.querySelector('[role=alertdialog]'); const b = d && [...d.querySelectorAll('button')].find(b => "
      "b.textContent === 'Ban'); if (!b) return false; b.click(); return true;";
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=alertdialog]')?.innerText ?? '').includes('Ban @Troll from your live chat?')"));
  EXPECT_TRUE(calls("POST", "bans").empty());
  ASSERT_EQ(app.eval("main", confirm_ban), true);
  ASSERT_TRUE(app.wait_true("main", "!document.querySelector('[role=alertdialog]') && " + text_of(kBans) + ".includes('@Troll')"))
      << page_text(app);
  auto bans = calls("POST", "bans");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].body, (json::object{{"channelId", kTroll}, {"name", "@Troll"}}));

  // The screens with all of it at the window's usual size and its smallest.
  for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
    const std::string id = main_x_window(app);
    ASSERT_FALSE(id.empty());
    output_of("xdotool windowsize " + id + " " + std::to_string(w) + " " + std::to_string(h));
    ASSERT_TRUE(app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " + std::to_string(h)));
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    app.eval("main", "document.querySelector('ol.chat').scrollIntoView({block: 'start'}); return true;");
    EXPECT_TRUE(app.snapshot("main", screen_shot("dashboard-chat-poll-" + size)));
    app.eval("main", "document.querySelector(" + js(kOwn) + ").scrollIntoView({block: 'center'}); return true;");
    EXPECT_TRUE(app.snapshot("main", screen_shot("dashboard-own-channel-" + size)));
    app.eval("main", "document.querySelector(" + js(kDiag) + ").scrollIntoView({block: 'start'}); return true;");
    EXPECT_TRUE(app.snapshot("main", screen_shot("dashboard-diagnostics-" + size)));
  }

  ASSERT_EQ(app.eval("main", click_button("End poll")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-poll-result]') && " + has_button("Start poll"))) << page_text(app);
  auto ended = calls("POST", "polls/end");
  ASSERT_EQ(ended.size(), 1u);
  // Ended by the id the cloud gave it, which the result is shown under.
  const auto shown = app.eval("main", "return document.querySelector('[data-poll-result]').dataset.pollResult");
  ASSERT_TRUE(shown.is_string() && shown.as_string().starts_with("poll-")) << json::serialize(shown);
  EXPECT_EQ(ended[0].body, (json::object{{"id", shown}}));
  EXPECT_TRUE(app.eval("main", "return " + text_of("[data-poll-result]") + ".includes('The golem')").as_bool());

  // The ban lifted by the id the cloud gave it.
  const auto ban_id = app.eval("main", "return document.querySelector(" + js(kBans + " [data-ban]") + ").dataset.ban");
  ASSERT_TRUE(ban_id.is_string()) << json::serialize(ban_id);
  ASSERT_EQ(app.eval("main", "document.querySelector('[aria-label=\"Unban @Troll\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", text_of(kBans) + ".includes('No one is banned.')")) << page_text(app);
  ASSERT_EQ(calls("DELETE", "bans/" + std::string(ban_id.as_string())).size(), 1u);

  // Developer mode: the followed stream's link and reading, the stream health and the allowance.
  ASSERT_TRUE(app.wait_true("main", text_of(kDiag) + ".includes('Tessoray stream key') && " + text_of(kDiag) +
                                        ".includes('YouTube allowance today')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-diag=\"" + kVideo + "\"] input').value"),
            json::value("https://www.youtube.com/watch?v=" + kVideo));
  EXPECT_TRUE(app.wait_true("main", "Number(document.querySelector('[data-diag=\"" + kVideo +
                                        "\"] [data-diag-number=\"requests\"]').textContent) > 0"));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
