// Connections in the real program with the real pages under its own Xvfb, against the cloud
// stand-in, as a streamer uses it: YouTube linked through the browser and one of the Google
// account's two channels chosen; Spotify connected through its sign-in attempt (the page finds it
// finished by asking about the attempt, with no link back from the browser) and disconnected
// again; the Discord bot added to the streamer's server. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

// A script that clicks the button with this text inside the first element matching `scope`.
std::string click_in(const std::string& scope, const std::string& text) {
  return "const s = document.querySelector(" + q(scope) + "); if (!s) return false;"
         " const b = [...s.querySelectorAll('button')].find(b => b.textContent.trim() === " + q(text) + ");"
         " if (!b || b.disabled) return false; b.click(); return true;";
}

class ConnectionsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override { forget_sign_in(); }

  // The last address the program asked the opener to show.
  std::string last_opened() {
    std::istringstream lines(read_text(dir / "opened.txt"));
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    return last;
  }
  // The browser's part: the stand-in's page, which answers with the app's link.
  std::string browser_at_last_opened() {
    const std::string url = last_opened();
    EXPECT_TRUE(url.starts_with(cloud.origin() + "/connect/")) << url;
    return browser_follows(url);
  }

  fakes::CloudFake cloud;
  TempDir dir;
};

TEST_F(ConnectionsE2e, YoutubeServicesAndDiscordAsAStreamerLinksThem) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/integrations/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Link YouTube"))) << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.body.innerText.includes(\"isn't available in this version\")"), false);

  // YouTube: the Google sign-in in the browser, back through the app's link, one of two channels.
  ASSERT_EQ(app.eval("main", click_in("[data-card=youtube]", "Link YouTube")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=youtube]').innerText.includes('Finish signing in with Google')"));
  std::string link = browser_at_last_opened();
  ASSERT_EQ(link, "tessoray://youtube/connected");
  EXPECT_EQ(Program::run_once({link}), 0);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('[data-card=youtube] [data-yt-channel]').length === 2")) << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("connections-choose-channel")));
  ASSERT_EQ(app.eval("main", click_in("[data-yt-channel=UCstandinAdaClips000002]", "Use this channel")), true);
  ASSERT_TRUE(app.wait_true("main", "(() => { const rows = [...document.querySelectorAll('[data-card=youtube] [data-yt-channel]')];"
                                    " return rows.length === 1 && rows[0].innerText.includes('Ada Clips') && rows[0].innerText.includes('@adaclips'); })()"))
      << page_text(app);
  EXPECT_EQ(cloud.youtube_channel(), "UCstandinAdaClips000002");

  // Spotify: the sign-in finishes in the browser only; the page sees it by asking about the attempt.
  const std::string spotify = "[data-service=spotify]";
  ASSERT_EQ(app.eval("main", click_in(spotify, "Connect")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + spotify + "').innerText.includes('Finish signing in in your browser.')"));
  EXPECT_FALSE(cloud.service_connected("spotify"));
  EXPECT_EQ(browser_at_last_opened(), "tessoray://spotify/connected");
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + spotify + "').dataset.connected === 'yes'")) << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('" + spotify + "').innerText.includes('Connected as Ada on Spotify')"), true);
  EXPECT_TRUE(cloud.service_connected("spotify"));
  ASSERT_EQ(app.eval("main", click_in(spotify, "Disconnect")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=alertdialog]')"));
  ASSERT_EQ(app.eval("main", click_in("[role=alertdialog]", "Disconnect")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('" + spotify + "').dataset.connected === 'no'")) << page_text(app);
  EXPECT_FALSE(cloud.service_connected("spotify"));

  // Discord: the bot added in the browser, back through the app's link.
  ASSERT_EQ(app.eval("main", click_in("[data-card=discord]", "Add the bot")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=discord]').innerText.includes('Finish adding the bot')"));
  link = browser_at_last_opened();
  ASSERT_EQ(link, "tessoray://discord/connected");
  EXPECT_EQ(Program::run_once({link}), 0);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[data-discord-guild]')?.innerText ?? '') === 'The bot is in Stream crew, in #general, #clips.'"))
      << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("connections-linked")));
  for (const char* size : {"1360x840", "1100x700"}) {
    if (std::string(size) == "1100x700") {
      ASSERT_TRUE(resize_main(app, 1100, 700));
    }
    for (const char* c : {"services", "discord"}) {
      app.eval("main", std::string("document.querySelector('[data-card=") + c + "]').scrollIntoView(); return true;");
      EXPECT_TRUE(app.snapshot("main", shot(std::string("connections-") + c + "-" + size)));
    }
  }
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
