// The program on real windows under its own Xvfb: the configured windows, the bridge's
// calls, refusals, events, raw-byte calls, a screenshot, the single-instance hand-over,
// the end of the process with the main window, the window-state file and local storage.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "appdata.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// One running program with the automation channel on two pipes.
class RunningApp {
 public:
  explicit RunningApp(std::vector<std::string> args = {}) {
    int to_app[2], from_app[2];
    EXPECT_EQ(pipe(to_app), 0);
    EXPECT_EQ(pipe(from_app), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(to_app[1]);
      close(from_app[0]);
      std::string fds = std::to_string(to_app[0]) + "," + std::to_string(from_app[1]);
      setenv("TESSORAY_AUTOMATION_FDS", fds.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(TESSORAY_APP)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TESSORAY_APP, argv.data());
      _exit(127);
    }
    close(to_app[0]);
    close(from_app[1]);
    in_ = to_app[1];
    out_ = from_app[0];
  }
  ~RunningApp() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }

  // Sends one request and waits (up to 60 s) for its answer; notices are kept.
  json::value request(json::object req) {
    req["id"] = ++next_;
    std::string line = json::serialize(req) + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto m = read_message();
      if (m.is_null()) return json::value{{"ok", false}, {"error", "no answer"}};
      if (m.as_object().contains("id") && m.at("id") == json::value(next_)) return m;
      notices.push_back(m);
    }
  }
  json::value eval(const std::string& window, const std::string& script) {
    auto r = request({{"op", "eval"}, {"window", window}, {"script", script}});
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    return r.as_object().contains("value") ? r.at("value") : json::value(nullptr);
  }
  // Waits for a notice with this event name.
  json::value notice(const std::string& event) {
    for (;;) {
      for (auto& n : notices)
        if (n.as_object().contains("event") && n.at("event") == json::value(event)) return n;
      auto m = read_message();
      if (m.is_null()) return nullptr;
      notices.push_back(m);
    }
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<json::value> notices;

 private:
  json::value read_message() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0) return nullptr;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_ = 0;
  bool exited_ = false;
  std::string buf_;
};

int run_once(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(TESSORAY_APP)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TESSORAY_APP, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShellGui, WindowsBridgeEventsSecondStartAndEnd) {
  RunningApp app;
  auto windows = app.request({{"op", "windows"}});
  ASSERT_EQ(windows.at("ok"), true);
  std::map<std::string, json::object> by_label;
  for (auto& w : windows.at("value").as_array()) by_label[std::string(w.at("label").as_string())] = w.as_object();
  ASSERT_TRUE(by_label.contains("splash") && by_label.contains("main"));
  EXPECT_EQ(by_label["splash"]["visible"], true);
  EXPECT_EQ(by_label["splash"]["decorated"], false);
  EXPECT_EQ(by_label["splash"]["resizable"], false);
  EXPECT_EQ(by_label["splash"]["skipTaskbar"], true);
  EXPECT_EQ(by_label["main"]["decorated"], false);
  EXPECT_EQ(by_label["main"]["width"], 1360);

  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "splash"}}).at("ok"), true);
  EXPECT_EQ(app.eval("main", "return window.tessoray.label"), "main");
  auto info = app.eval("main", "return await window.tessoray.invoke('app_info')");
  EXPECT_EQ(info.at("platform"), "linux");
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invoke('no_such_command'); } catch (e) { return e; }"),
            "Command no_such_command not found");
  EXPECT_EQ(app.eval("splash", "try { await window.tessoray.invoke('plugin:window|close'); } catch (e) { return e; }"),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invoke('plugin:opener|open_url', {url: 'http://example.com/'});"
                             " } catch (e) { return e; }"),
            "Not allowed to open url http://example.com/");
  // Events: a listener in main gets what the splash emits to it; after unlisten, nothing.
  app.eval("main", "window.__got = []; window.__un = await window.tessoray.listen('t-ev', e => window.__got.push(e.payload)); return 1");
  app.eval("splash", "await window.tessoray.invoke('plugin:event|emit_to', {target: 'main', event: 't-ev', payload: {n: 1}}); return 1");
  EXPECT_EQ(app.eval("main", "for (let i = 0; i < 100 && window.__got.length < 1; i++) await new Promise(r => setTimeout(r, 20));"
                             " return window.__got"),
            json::parse(R"([{"n":1}])"));
  // Raw bytes travel to the dispatcher over the ipc scheme and come back as its answer.
  EXPECT_EQ(app.eval("main", "try { await window.tessoray.invokeRaw('no_raw_command', new Uint8Array([1,2,3])); }"
                             " catch (e) { return e; }"),
            "Command no_raw_command not found");

  fs::path shots = fs::path(TESSORAY_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  auto shot = app.request({{"op", "snapshot"}, {"window", "splash"}, {"path", (shots / "splash.png").string()}});
  ASSERT_EQ(shot.at("ok"), true) << json::serialize(shot);
  EXPECT_GT(fs::file_size(shots / "splash.png"), 100u);

  // A second start hands its link to this process and ends.
  EXPECT_EQ(run_once({"tessoray://auth/callback?code=abc"}), 0);
  auto second = app.notice("second-start");
  ASSERT_TRUE(second.is_object());
  ASSERT_EQ(second.at("args").as_array().size(), 2u);
  EXPECT_EQ(second.at("args").as_array()[1], "tessoray://auth/callback?code=abc");

  // Without the splash, closing the main window from its page ends the process.
  app.request({{"op", "close"}, {"window", "splash"}});
  app.eval("main", "window.tessoray.invoke('plugin:window|close'); return 1");
  EXPECT_EQ(app.wait_exit(), 0);
  auto state = json::parse(tessoray::read_file(tessoray::resolve_app_data_dir() / ".window-state.json").value());
  EXPECT_TRUE(state.as_object().contains("main"));
  EXPECT_FALSE(state.as_object().contains("splash"));
  EXPECT_EQ(state.at("main").as_object().size(), 10u);
}

TEST(ShellGui, LocalStorageSurvivesARestart) {
  {
    RunningApp app;
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
    app.eval("main", "localStorage.setItem('kept', 'value-1'); return 1");
    app.request({{"op", "close"}, {"window", "splash"}});
    app.request({{"op", "close"}, {"window", "main"}});
    EXPECT_EQ(app.wait_exit(), 0);
  }
  RunningApp again;
  ASSERT_EQ(again.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  EXPECT_EQ(again.eval("main", "return localStorage.getItem('kept')"), "value-1");
}

}  // namespace
