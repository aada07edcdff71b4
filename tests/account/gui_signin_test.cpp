// The real program under its own Xvfb: the sign-in link, given to a second start of the
// program, completes the sign-in in the first process.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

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
  auto begin = app.eval("main", "return await window.tessoray.invoke('auth_begin')");
  ASSERT_TRUE(begin.is_object()) << json::serialize(begin);
  ASSERT_EQ(begin.at("status"), "signing_in");
  std::string url(begin.at("url").get_string());
  EXPECT_EQ(read_text(record), url + "\n");

  // The browser's part: the sign-in page answers with a redirect to the app's link.
  std::string link = browser_follows(url);
  ASSERT_TRUE(link.starts_with("tessoray://auth/callback?")) << link;

  // The desktop hands the link to a second start, which passes it on and ends.
  EXPECT_EQ(Program::run_once({link}), 0);
  auto state = app.eval(
      "main",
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
