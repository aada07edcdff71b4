// The main window of the real program with the real pages under its own Xvfb, signed in
// through the cloud stand-in: its title bar on every screen; what a page that was left still
// does can't act through the new page; a page whose web process is
// killed comes back signed in and following the same stream, and one that keeps stopping ends
// with a plain message; on Xvfb's software renderer the graphics switch's "on" runs on demand
// and the settings page says so; "Restart now" keeps the program's name and leaves no defunct
// web process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProcInfo {
  int pid = 0;
  std::string comm;
  char state = 0;
  int parent = 0;
};

std::optional<ProcInfo> proc_info(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  rest >> p.state >> p.parent;
  return p;
}

std::vector<ProcInfo> children_of(int parent) {
  std::vector<ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = proc_info(std::stoi(name)); p && p->parent == parent) out.push_back(*p);
  }
  return out;
}

// Kills the program's page processes the way a crash in the graphics stack ends them.
int kill_web_processes(int app) {
  int n = 0;
  for (auto& c : children_of(app))
    if (c.comm.starts_with("WebKitWebProces") && c.state != 'Z') n += ::kill(c.pid, SIGKILL) == 0;
  return n;
}

// Polls a condition for up to `limit` of real time.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WindowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override {
    forget_sign_in();
  }
  void go(Program& app, const std::string& route) {
    ASSERT_EQ(app.eval("main", follow_sidebar(route)), true);
  }

  fakes::CloudFake cloud;
  TempDir dir;
  const fs::path log = dir / "program.log";
};

const std::string kTitleBar =
    "['Minimize', 'Maximize', 'Close'].every(l => document.querySelector('header.titlebar[data-drag-region] "
    "button[aria-label=\"' + l + '\"]'))";

TEST_F(WindowE2e, EveryScreenHasTheTitleBarAndItsCloseEndsTheProgram) {
  Program app({}, log.string());
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray") + " && " + kTitleBar))
      << json::serialize(app.eval("main", "return document.body.innerHTML"));
  ASSERT_TRUE(app.wait_true("main", "document.visibilityState === 'visible'"));
  EXPECT_TRUE(app.snapshot("main", shot("sign-in-title-bar")));
  // The waiting screen, and the signed-out screen after a cancel.
  ASSERT_EQ(app.eval("main", click_button("Sign in with Tessoray")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Cancel") + " && " + kTitleBar));
  ASSERT_EQ(app.eval("main", click_button("Cancel")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray") + " && " + kTitleBar));
  // The title bar's close button closes the window, which ends the program.
  app.eval("main", "setTimeout(() => document.querySelector('header.titlebar button[aria-label=\"Close\"]').click(), 50);"
                   " return true;");
  EXPECT_EQ(app.wait_exit(), 0);
}

// Work of a page that was left (a reload with calls under way) goes on once their answers come,
// and reaches the window's new page through `window`. Here that world is an inner frame's: its
// handler must never hear the page's events beside the page's own (each plugin call was
// carried out twice so), nor may its calls go out; the page's own work is untouched.
TEST_F(WindowE2e, WorkOfAPageThatWasLeftCantActThroughTheNewPage) {
  Program app({}, log.string());
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  ASSERT_TRUE(app.wait_true("main", "!!window.tessoray"));
  auto tried = app.eval("main", R"JS(
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const left = frame.contentWindow;
    const heard = (window.__heard = { own: 0, left: [] });
    // A function of that world (the pages' rules allow no code from text): its push, bound.
    const leftHandler = left.Array.prototype.push.bind(heard.left);
    const outcome = async (p) => { try { await p; return 'done'; } catch (e) { return String(e); } };
    const listen = await outcome(window.tessoray.listen('e2e://ping', leftHandler));
    const invoke = await outcome(window.tessoray.invoke('app_info', new left.Object()));
    const raw = await outcome(window.tessoray.invokeRaw('app_info', new left.Uint8Array(1), {}));
    frame.remove();
    await window.tessoray.listen('e2e://ping', () => { heard.own++; });
    const own = typeof (await window.tessoray.invoke('app_info', {}));
    await window.tessoray.invoke('plugin:event|emit', { event: 'e2e://ping', payload: 1 });
    return { listen, invoke, raw, own };
  )JS");
  const std::string left = "This page was left, so it can't use the app any more.";
  EXPECT_EQ(tried, (json::value{{"listen", left}, {"invoke", left}, {"raw", left}, {"own", "object"}}))
      << json::serialize(tried);
  // One dispatch calls every handler of the event: once the page's own has heard it, the other
  // one would have too.
  ASSERT_TRUE(app.wait_true("main", "window.__heard.own === 1"));
  EXPECT_EQ(app.eval("main", "return window.__heard.left.length"), 0);
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST_F(WindowE2e, AKilledPageComesBackSignedInAndOneThatKeepsStoppingEndsWithAMessage) {
  const std::string video = "stopStream1";
  fakes::FakeYoutube youtube;
  setenv("TESSORAY_YOUTUBE_ORIGIN", youtube.origin().c_str(), 1);
  youtube.set_watch(video, "live");
  youtube.queue_chat(video, fakes::Response::json(fakes::FakeYoutube::chat_answer(
                                video, {fakes::FakeYoutube::text_item("t-1", "before the crash", 1767225600000000)}, 1)));
  Program app({}, log.string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto added = app.eval("main", "return await window.tessoray.invoke('live_add', {input: '" + video + "'})");
  ASSERT_TRUE(added.is_object()) << json::serialize(added);
  ASSERT_NO_FATAL_FAILURE(go(app, "/dashboard/"));
  const std::string card = "!!document.querySelector('[data-stream=\"" + video + "\"]')";
  ASSERT_TRUE(app.wait_true("main", card));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("stop " + std::to_string(round));
    app.eval("main", "window.__beforeStop = true; return true;");
    ASSERT_GT(kill_web_processes(app.pid()), 0);
    ASSERT_TRUE(app.wait_true("main", "!window.__beforeStop && " + kFrame + " && " + card))
        << read_text(log);
    auto auth = app.eval("main", "return await window.tessoray.invoke('auth_state')");
    EXPECT_EQ(auth.at("status"), "signed_in") << json::serialize(auth);
  }
  EXPECT_EQ(count(read_text(log), "the page of the window \"main\" stopped (its process crashed or was killed); "
                                  "loading it again"),
            2u)
      << read_text(log);

  // The third stop within the minute: no more reloading, a plain message whose Quit ends it.
  ASSERT_GT(kill_web_processes(app.pid()), 0);
  auto failure = app.notice("page-failure");
  ASSERT_TRUE(failure.is_object()) << read_text(log);
  EXPECT_EQ(failure.at("window"), "main");
  EXPECT_NE(std::string(failure.at("text").as_string()).find("three times within a minute"), std::string::npos);
  EXPECT_NE(read_text(log).find("the third time within a minute; not loading it again"), std::string::npos);
  auto quit = app.request({{"op", "dialog"}, {"button", "Quit"}});
  ASSERT_EQ(quit.at("ok"), true) << json::serialize(quit);
  EXPECT_EQ(app.wait_exit(), 1);
}

TEST_F(WindowE2e, SoftwareGraphicsRunOnDemandAndRestartNowKeepsTheNameAndReapsTheOldPages) {
  Program app({}, log.string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // Xvfb's GL is Mesa's software renderer: "on" is held back to WebKit's on-demand policy, or to
  // none where this WebKit has no on-demand policy.
  const json::value graphics = app.window_info("main").at("graphics");
  EXPECT_TRUE(graphics == "on-demand" || graphics == "never") << graphics;
  EXPECT_NE(read_text(log).find("software renderer"), std::string::npos) << read_text(log);
  ASSERT_NO_FATAL_FAILURE(go(app, "/settings/"));
  ASSERT_TRUE(app.wait_true("main", has_button("On this PC")));
  ASSERT_EQ(app.eval("main", click_button("On this PC")), true);
  const std::string gpu_switch = "document.querySelector('[role=\"switch\"][aria-label=\"Use the graphics card\"]')";
  // Drawn in software, the switch is off and can't be moved, with the reason beside it.
  ASSERT_TRUE(app.wait_true("main", "!!" + gpu_switch + " && !" + gpu_switch + ".checked && " + gpu_switch + ".disabled && "
                                    "document.querySelector('[data-row=\"gpu\"]').innerText.includes('draws its graphics in software')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  // The saved setting is still on.
  auto settings = app.eval("main", "return await window.tessoray.invoke('settings_get')");
  EXPECT_NE(settings.at("gpu"), false) << json::serialize(settings);

  // Saved as off (as on a computer with a graphics card), "Restart now" starts the program again
  // in the same process.
  ASSERT_EQ(app.eval("main", "await window.tessoray.invoke('settings_set', {patch: {gpu: false}}); return true;"), true);
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {}));
  ASSERT_NO_FATAL_FAILURE(go(app, "/settings/"));
  ASSERT_TRUE(app.wait_true("main", has_button("On this PC")));
  ASSERT_EQ(app.eval("main", click_button("On this PC")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Restart now") + " && !!" + gpu_switch + " && !" + gpu_switch + ".disabled"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  std::vector<int> old_pages;
  for (auto& c : children_of(app.pid()))
    if (c.comm.starts_with("WebKit")) old_pages.push_back(c.pid);
  ASSERT_FALSE(old_pages.empty());
  ASSERT_EQ(app.eval("main", "window.__beforeRestart = true; setTimeout(() => { " +
                                 click_button("Restart now") + " }, 300); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "!window.__beforeRestart && " + kFrame)) << read_text(log);
  EXPECT_EQ(proc_info(app.pid())->comm, "tessoray");
  EXPECT_EQ(app.window_info("main").at("graphics"), "never");
  auto info = app.eval("main", "return await window.tessoray.invoke('cache_info')");
  EXPECT_EQ(info.at("gpuNow"), false);
  EXPECT_EQ(info.at("gpuSoftware"), false) << "the switch is off, nothing is held back";
  // The web processes of the image before end on their own; each is reaped, none stays defunct.
  for (int pid : old_pages) {
    EXPECT_TRUE(eventually([&] {
      auto p = proc_info(pid);
      return !p || p->parent != app.pid();
    })) << "page process " << pid << " stayed behind as " << proc_info(pid)->state;
  }
  for (auto& c : children_of(app.pid())) EXPECT_NE(c.state, 'Z') << c.comm << " " << c.pid;
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
