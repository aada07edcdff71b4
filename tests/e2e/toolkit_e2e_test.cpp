// The toolkit's stream widgets and points games in the real program with the real pages, signed
// in through the cloud stand-in and following a stream on the fake YouTube server: a fixture
// plugin's "deaths" counter goes up on a moderator's "!deaths +" in the stream's chat, in its
// Dashboard box and in an overlay text that headless Chromium shows from the program's overlay
// server, and its reply goes through the cloud stand-in into the stream's chat; "!redeem" takes a viewer's points and a failing redeem gives them
// back; a prediction bet on in chat and resolved with its box's Winner button pays the winner,
// and one left open is refunded when the plugin is disabled. Screenshots go to the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

extern char** environ;

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using fakes::FakeYoutube;
using fakes::Response;

const std::string kVideo = "kitE2eVideo";
const std::string kMo = "UCmomomomomomomomomomom1";
const std::string kAnn = "UCannannannannannannann1";
const std::string kBob = "UCbobbobbobbobbobbobbob1";
const std::string kCy = "UCcycycycycycycycycycyc1";
const std::string kChannel = "UCstreamerstreamerstrea1";
const std::uint64_t kT0 = 1'767'225'600'000;
// An overlay token as the pages make them: 32 characters of the URL alphabet.
const std::string kToken = "toolkitE2eOverlayToken0123456789";

std::string line(const std::string& id, const std::string& channel, const std::string& name, std::uint64_t ts_ms,
                 const std::string& text, bool moderator = false) {
  json::object extra;
  if (moderator)
    extra["authorBadges"] = json::array{
        json::object{{"liveChatAuthorBadgeRenderer",
                      json::object{{"icon", json::object{{"iconType", "MODERATOR"}}}, {"tooltip", "Moderator"}}}}};
  return FakeYoutube::viewer_item("liveChatTextMessageRenderer", id, channel, name, ts_ms, text, extra);
}

// A death counter with a chat command, a redeem that works and one that fails, a prediction
// started at once and a moderators' command that starts another.
constexpr const char* kPlugin = R"LUA(
counter.create("deaths", {command = "deaths", title = "Deaths"})
redeems.add({name = "hydrate", cost = 50, description = "Drink some water", on_redeem = function() end})
redeems.add({name = "broken", cost = 30, on_redeem = function() return false end})
predictions.start({question = "Boss down?", outcomes = {"Yes", "No"}})
commands.add("rain", {who = "mods"}, function() predictions.start({question = "Rain today?"}) end)
)LUA";

// Headless Chromium on an overlay address (tests/e2e/overlay_watch.mjs): its "saw <text>" lines
// as each text shows, and its exit status once it has photographed the page.
class OverlayWatch {
 public:
  OverlayWatch(const std::string& address, const std::string& png, const std::vector<std::string>& texts) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> args{TESSORAY_NODE, std::string(TESSORAY_SOURCE_DIR) + "/tests/e2e/overlay_watch.mjs",
                                  std::string(TESSORAY_SOURCE_DIR) + "/web", address, png};
    args.insert(args.end(), texts.begin(), texts.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~OverlayWatch() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Waits (up to 90 s) for the line "saw <text>".
  bool saw(const std::string& text) {
    const std::string want = "saw " + text;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l == want) return true;
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, 90'000) <= 0) return false;
      char chunk[512];
      auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Its exit status (it ends by itself after its screenshot, or within a minute of a text not showing).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

std::string section(const std::string& id) {
  return "document.querySelector('[data-plugin-section=\"stream-kit/" + id + "\"]')";
}
std::string section_says(const std::string& id, const std::string& text) {
  return "(" + section(id) + "?.innerText ?? '').includes(" + json::serialize(json::value(text)) + ")";
}

class ToolkitE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
    const auto data = dir / "data";
    install_enabled_plugins(data, {{"stream-kit",
                                    {"chat.read", "ui.dashboard", "youtube.chat", "overlay", "points"},
                                    kPlugin,
                                    {{"name", "Stream kit"}, {"main", "main.lua"}}}});
    // Any free port: test runs side by side never collide.
    write_text(data / "overlay-server.json", "{\"port\": 0}");
  }
  void TearDown() override {
    cloud.on_youtube_chat(nullptr);  // before the fake YouTube server it feeds goes
    forget_sign_in();
  }
  // A viewer's balance in the points book, read as the Points page reads it.
  json::value balance(Program& app, const std::string& id, const std::string& name) {
    return app.eval("main", "return (await window.tessoray.invoke('points_get', {id: '" + id + "', name: '" + name +
                                "'})).points");
  }
  void give(Program& app, const std::string& id, const std::string& name, int n) {
    ASSERT_EQ(app.eval("main", "return (await window.tessoray.invoke('points_change', {id: '" + id + "', name: '" +
                                   name + "', amount: " + std::to_string(n) + ", set: true, reason: 'test'})) !== undefined"),
              true);
  }

  fakes::CloudFake cloud;
  FakeYoutube youtube;
  TempDir dir;
  std::atomic<int> sent{0};
};

TEST_F(ToolkitE2e, ACounterRedeemsAndPredictionsPlayedFromTheStreamsChat) {
  youtube.set_watch(kVideo, "live");
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(kVideo, {}, 1, 500)));
  // What the channel sends through the cloud shows up in its stream's chat, as on YouTube.
  cloud.set_youtube_live(kVideo, "Boss run");
  cloud.on_youtube_chat([this](const std::string& video, const std::string& id, const std::string& text) {
    int n = ++sent;
    youtube.queue_chat(video, Response::json(FakeYoutube::chat_answer(
                                  video, {line(id, kChannel, "@Streamer", kT0 + 100'000 + n, text)}, 100 + n, 500)));
  });

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));

  // An overlay in use with a text of the plugin's value: the pages keep it running across the
  // reload, so the live data (with the plugins' values) flows to it.
  const json::value runtime = json::object{
      {"overlays", json::object{{"kit-text", json::object{{"name", "Kit text"}, {"token", kToken}, {"running", true}}}}}};
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {{"tyx.runtime.v1", json::serialize(runtime)}}));
  const json::value doc = json::object{
      {"canvas", json::object{{"width", 800}, {"height", 200}}},
      {"layers", json::array{json::object{{"id", "deaths"},
                                          {"type", "text"},
                                          {"text", "Deaths so far: {{plugin.stream-kit.deaths}}"},
                                          {"x", 20},
                                          {"y", 40},
                                          {"style", json::object{{"fontSize", 40}, {"color", "#1e1e25"}}}}}}};
  auto base = app.eval("main", "const s = await window.tessoray.invoke('overlay_server'); "
                               "await window.tessoray.invoke('overlay_publish', {token: '" + kToken + "', payload: "
                               "{v: 1, name: 'Kit text', doc: " + json::serialize(doc) + ", values: {}, images: {}, "
                               "sounds: {}, since: Date.now()}}); return s.base;");
  ASSERT_TRUE(base.is_string()) << json::serialize(base);
  OverlayWatch overlay(std::string(base.as_string()) + "/overlay-host/?t=" + kToken + "&bg=none",
                       shot("toolkit-overlay-text"), {"Deaths so far: 0", "Deaths so far: 1"});
  // The value the counter published at its start, before the page loaded, is there at once.
  ASSERT_TRUE(overlay.saw("Deaths so far: 0"));

  for (auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{kAnn, "@Ann"}, {kBob, "@Bob"}, {kCy, "@Cy"}})
    ASSERT_NO_FATAL_FAILURE(give(app, id, name, 500));
  ASSERT_EQ(app.eval("main", follow_sidebar("/dashboard/")), true);
  ASSERT_TRUE(app.wait_true("main", section_says("counter-deaths", "0") + " && " +
                                        section_says("prediction", "Boss down?")))
      << page_text(app);
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kVideo));

  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo,
                                 {line("k1", kMo, "@Mo", kT0 + 1000, "!deaths +", true),
                                  line("k2", kAnn, "@Ann", kT0 + 2000, "!redeem hydrate"),
                                  line("k3", kAnn, "@Ann", kT0 + 3000, "!redeem broken"),
                                  line("k4", kAnn, "@Ann", kT0 + 4000, "!bet 1 100"),
                                  line("k5", kBob, "@Bob", kT0 + 5000, "!bet 2 300")},
                                 2, 500)));

  // The counter: its box, the overlay text, and the reply in the stream's chat.
  ASSERT_TRUE(app.wait_true("main", "(" + section(std::string("counter-deaths")) + "?.querySelector('h3')?.textContent) === '1'", 600))
      << page_text(app);
  EXPECT_TRUE(overlay.saw("Deaths so far: 1"));
  EXPECT_EQ(overlay.wait(), 0);
  EXPECT_TRUE(app.wait_true("main", "document.body.innerText.includes('@Streamer') && "
                                    "document.body.innerText.includes('Deaths: 1')", 600))
      << page_text(app);
  std::vector<std::string> said;
  for (auto& c : cloud.youtube_calls())
    if (c.method == "POST" && c.path.ends_with("/chat")) said.emplace_back(c.body.at("text").as_string());
  // The pages send each reply as it comes, so the cloud may take them in any order.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"@Ann has 100 on Yes", "@Bob has 300 on No", "Deaths: 1"}));

  // The bets are in the prediction's box; the redeem that failed gave its points back.
  ASSERT_TRUE(app.wait_true("main", section_says("prediction", "1. Yes  \u00b7  100 (1)") + " && " +
                                        section_says("prediction", "2. No  \u00b7  300 (1)")))
      << json::serialize(app.eval("main", "return " + section("prediction") + "?.innerText"));
  EXPECT_EQ(balance(app, kAnn, "@Ann"), 350);  // 50 for the water, the broken one back, 100 bet
  EXPECT_EQ(balance(app, kBob, "@Bob"), 200);
  app.eval("main", section("counter-deaths") + ".scrollIntoView({block: 'start'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("toolkit-dashboard")));

  // Yes wins: the whole pot of 400 goes to its one better.
  ASSERT_EQ(app.eval("main", "const b = [..." + section("prediction") +
                                 ".querySelectorAll('button')].find(b => b.textContent.trim() === 'Winner');"
                                 " if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", section_says("prediction", "Winner: Yes"))) << page_text(app);
  EXPECT_EQ(balance(app, kAnn, "@Ann"), 750);
  EXPECT_EQ(balance(app, kBob, "@Bob"), 200);
  app.eval("main", section("prediction") + ".scrollIntoView({block: 'center'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("toolkit-prediction-resolved")));

  // The plugin's redeems on the Points page.
  ASSERT_EQ(app.eval("main", follow_sidebar("/points/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/points/' && " + has_button("Redeems"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_button("Redeems")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('tr[data-redeem=\"hydrate\"]') && "
                                    "!!document.querySelector('tr[data-redeem=\"broken\"]')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return document.querySelector('tr[data-redeem=\"hydrate\"]').innerText"),
            "hydrate\t50\tDrink some water\tnone");
  EXPECT_TRUE(app.snapshot("main", shot("toolkit-redeems")));
  ASSERT_EQ(app.eval("main", follow_sidebar("/dashboard/")), true);

  // A second prediction, bet on and left open: disabling the plugin refunds it.
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo,
                                 {line("k6", kMo, "@Mo", kT0 + 6000, "!rain", true),
                                  line("k7", kCy, "@Cy", kT0 + 7000, "!bet 1 150")},
                                 3, 500)));
  ASSERT_TRUE(app.wait_true("main", section_says("prediction", "Rain today?") + " && " +
                                        section_says("prediction", "1. Yes  \u00b7  150 (1)"), 600))
      << page_text(app);
  EXPECT_EQ(balance(app, kCy, "@Cy"), 350);
  auto off = app.eval("main", "return (await window.tessoray.invoke('plugin_set_enabled', {id: 'stream-kit', enabled: false})).enabled");
  EXPECT_EQ(off, false);
  ASSERT_TRUE(app.wait_true("main", "!" + section("prediction"))) << page_text(app);
  EXPECT_EQ(balance(app, kCy, "@Cy"), 500);
  EXPECT_EQ(balance(app, kAnn, "@Ann"), 750);
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
