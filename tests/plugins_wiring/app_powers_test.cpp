// The powers that need the whole app: links opened through the shell's opener in the guard's
// normal form, bus messages between running plugins (never back to the sender), and stream
// history pushed by the pages.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

const char* kSender = R"LUA(
bus.on("scores.update", function(m) log.info("heard " .. m.from .. " " .. json.encode(m.data)) end)
)LUA";
const char* kListener = R"LUA(
bus.on("scores.update", function(m) log.info("heard " .. m.from .. " " .. json.encode(m.data)) end)
history.on("history.recorded", function(s) log.info("recorded " .. s.id) end)
)LUA";

TEST(AppPowers, LinksBusAndHistory) {
  PoweredApp w({{"sender", {"bus", "app.open_url"}, kSender},
                {"listener", {"bus", "history"}, kListener},
                {"deaf", {}, ""}});
  // The opener gets the guard's normal form; refusals open nothing.
  EXPECT_EQ(w.eval("sender", "select('#', app.open_url('HTTPS://Example.COM'))"), "0");
  EXPECT_EQ(w.raised("sender", "app.open_url, 'http://example.com'"), "only https:// addresses are allowed");
  EXPECT_EQ(w.raised("sender", "app.open_url, 'https://192.168.1.1/admin'"),
            "addresses on this computer or the local network aren't allowed");
  EXPECT_EQ(w.app->shell().opened_urls(), (std::vector<std::string>{"https://example.com/"}));
  EXPECT_EQ(w.eval("sender", "app.info().platform .. ' ' .. app.info().api"), "linux 1");

  // A message reaches the other listener, never the sender.
  w.eval("sender", "bus.emit('scores.update', {score = 3})");
  w.eval("sender", "bus.emit('scores.update')");
  ASSERT_TRUE(w.wait_line("listener", "heard sender {\"score\":3}"));
  ASSERT_TRUE(w.wait_line("listener", "heard sender null"));
  EXPECT_TRUE(w.lines("sender", "heard").empty());

  // History: what the pages pushed, and a new newest stream raises "history.recorded".
  auto push = [&](json::array streams) {
    auto r = w.app->call("plugin_set_history", json::object{{"history", json::object{{"streams", streams}}}});
    EXPECT_TRUE(r.ok) << r.error();
  };
  push(json::array{json::object{{"id", "a"}, {"title", "First"}}});
  EXPECT_EQ(w.eval("listener", "history.streams()[1].title"), "First");
  push(json::array{json::object{{"id", "b"}, {"title", "Second"}}, json::object{{"id", "a"}, {"title", "First"}}});
  ASSERT_TRUE(w.wait_line("listener", "recorded b"));
  EXPECT_EQ(w.eval("listener", "history.stream('b').title .. ' ' .. #history.streams()"), "Second 2");
}

}  // namespace
}  // namespace tessoray::test
