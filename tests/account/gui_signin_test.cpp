// The real program under its own Xvfb: the sign-in link, given to a second start of the
// program, completes the sign-in in the first process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "cloud_fake.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

// The program with the shell's automation channel on two pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args = {}) : args_(std::move(args)) {
    int to[2], from[2];
    EXPECT_EQ(pipe(to), 0);
    EXPECT_EQ(pipe(from), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      std::string fds = std::to_string(to[0]) + "," + std::to_string(from[1]);
      setenv("TESSORAY_AUTOMATION_FDS", fds.c_str(), 1);
      exec();
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Program() {
    if (!exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }
  // Closes the windows the way a user would, so the web processes end with the program.
  int close_and_wait() {
    request({{"op", "close"}, {"window", "splash"}});
    request({{"op", "close"}, {"window", "main"}});
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static int run_once(std::vector<std::string> args) {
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
  json::value request(json::object req) {
    req["id"] = ++next_;
    std::string line = json::serialize(req) + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto m = read_message();
      if (m.is_null()) return json::value{{"ok", false}, {"error", "no answer"}};
      if (m.as_object().contains("id") && m.at("id") == json::value(next_)) return m;
    }
  }
  json::value eval(const std::string& script) {
    auto r = request({{"op", "eval"}, {"window", "main"}, {"script", script}});
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    return r.as_object().contains("value") ? r.at("value") : json::value(nullptr);
  }

 private:
  [[noreturn]] void exec() {
    std::vector<char*> argv{const_cast<char*>(TESSORAY_APP)};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TESSORAY_APP, argv.data());
    _exit(127);
  }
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
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
  bool exited_ = false;
  std::string buf_;
};

TEST(AccountGui, SecondStartWithTheLinkSignsInTheFirstProcess) {
  secrets::remove("refresh-token");
  secrets::remove("pending-sign-in");
  fakes::CloudFake cloud;
  TempDir dir;
  auto record = dir / "opened.txt";
  setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
  setenv("TESSORAY_OPENER", ("record:" + record.string()).c_str(), 1);
  // The web processes may outlive the program for a moment; with no shader cache they
  // write nothing into the test's folders while those are removed.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  Program app;
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  auto begin = app.eval("return await window.tessoray.invoke('auth_begin')");
  ASSERT_TRUE(begin.is_object()) << json::serialize(begin);
  ASSERT_EQ(begin.at("status"), "signing_in");
  std::string url(begin.at("url").get_string());
  EXPECT_EQ(read_text(record), url + "\n");

  // The browser's part: the sign-in page answers with a redirect to the app's link.
  util::Runtime rt(1, 1);
  util::HttpClientOptions o;
  o.max_redirects = 0;
  auto client = util::HttpClient::create(o);
  ASSERT_TRUE(client);
  util::HttpRequest req;
  req.url = url;
  auto r = boost::asio::co_spawn(rt.executor(), (*client)->send(req), boost::asio::use_future).get();
  ASSERT_TRUE(r);
  std::string link = r->header("location").value_or("");
  ASSERT_TRUE(link.starts_with("tessoray://auth/callback?")) << link;
  rt.stop();

  // The desktop hands the link to a second start, which passes it on and ends.
  EXPECT_EQ(Program::run_once({link}), 0);
  auto state = app.eval(
      "for (let i = 0; i < 300; i++) { const s = await window.tessoray.invoke('auth_state');"
      " if (s.status === 'signed_in') return s; await new Promise(r => setTimeout(r, 50)); }"
      " return await window.tessoray.invoke('auth_state')");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("status"), "signed_in");
  EXPECT_EQ(state.at("user").at("name"), "Ada");
  EXPECT_TRUE(secrets::get("refresh-token").has_value());
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
