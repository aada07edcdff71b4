// The program started the way `make run` starts it (tools/run-app.sh with the build folder),
// under its own Xvfb without a desktop session: the cloud stand-in it brings along, the
// browser's app link handed over by xdg-open through the registered desktop entry, and the
// next start signed in by the stand-in's kept tokens, with no browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kKeyringLine = "the system keyring will ask for a password";

// The program's command line, one element per argument.
std::vector<std::string> command_line(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    forget_sign_in();
    // The origin comes from the stand-in that the start script brings along.
    unsetenv("TESSORAY_CLOUD_ORIGIN");
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("DESKTOP_SESSION");
    setenv("TESSORAY_OPENER", ("record:" + opened().string()).c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  void TearDown() override {
    forget_sign_in();
  }
  fs::path opened() { return dir / "opened.txt"; }

  TempDir dir;
};

TEST_F(StartE2e, XdgOpenHandsTheLinkOverAndTheNextStartIsSignedInWithoutABrowser) {
  const fs::path store = fs::path(std::getenv("XDG_DATA_HOME")) / "tessoray-cloud-standin" / "state.json";
  {
    const auto log = dir / "run-1.log";
    Program app(Program::run_app(log.string()));
    ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true) << read_text(log);
    // The script hands the program no argument of its own.
    EXPECT_EQ(command_line(app.pid()), std::vector<std::string>{TESSORAY_APP});
    ASSERT_TRUE(app.wait_true("main", has_button("Sign in with Tessoray")));
    ASSERT_EQ(app.eval("main", click_button("Sign in with Tessoray")), true);
    ASSERT_TRUE(app.wait_true("main", has_button("Cancel")));
    std::string url = read_text(opened());
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    url.pop_back();  // the recorder's line end
    const std::string link = browser_follows(url);
    ASSERT_TRUE(link.starts_with("tessoray://auth/callback?")) << link;

    // The desktop's part, without a desktop session: xdg-open finds the registered handler,
    // whose second start hands the link to this process.
    std::string out;
    EXPECT_EQ(run_command({"xdg-open", link}, &out), 0) << out;
    expect_frame(app);
    EXPECT_EQ(app.close_and_wait(), 0);
    const std::string said = read_text(log);
    EXPECT_EQ(count(said, kKeyringLine), 1u) << said;
  }

  // The stand-in kept the account and its tokens, readable by the user only.
  ASSERT_TRUE(fs::exists(store));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kept = json::parse(read_text(store));
  EXPECT_FALSE(kept.at("refreshTokens").as_array().empty()) << kept;

  {
    SCOPED_TRACE("the next start");
    const auto log = dir / "run-2.log";
    // A desktop session says nothing of the keyring.
    setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
    Program app(Program::run_app(log.string()));
    expect_frame(app);
    auto auth = app.eval("main", "return await window.tessoray.invoke('auth_state')");
    EXPECT_EQ(auth.at("status"), "signed_in") << json::serialize(auth);
    EXPECT_NE(auth.at("offline"), true) << json::serialize(auth);
    EXPECT_EQ(count(read_text(opened()), "\n"), 1u) << "the browser was opened again: " << read_text(opened());
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_EQ(count(read_text(log), kKeyringLine), 0u) << read_text(log);
  }
}

}  // namespace
}  // namespace tessoray::test
