// Calls between running plugins over the bus, through the real manager: answered, failing,
// answered by the wrong plugin (ignored) and never answered (timed out on the virtual clock).
#include "fixture.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

struct BusCalls : ManagerFixture {
  void enable(const std::string& id, const std::string& main_lua) {
    write_plugin(id, main_lua, {{"permissions", json::array{"bus"}}});
    mgr->rescan_plugins();
    ASSERT_TRUE(mgr->set_plugin_enabled(id, true, std::vector<std::string>{"bus"}));
    ASSERT_TRUE(mgr->wait_loaded(id, 10s));
  }
  bool wait_line(const std::string& id, const std::string& line) {
    return platform->wait_emitted([&](auto&) {
      for (auto& m : console_of(id))
        if (m == line) return true;
      return false;
    });
  }
};

TEST_F(BusCalls, CallsAreAnsweredFailOrTimeOut) {
  enable("adder", R"LUA(
bus.handle("add", function(args, from) return args[1] + args[2] + (from == "asker" and 0 or 1000) end)
bus.handle("boom", function() error("no adding today", 0) end)
)LUA");
  // Answers the asker's third call in the target's stead.
  enable("imposter", R"LUA(
bus.on("poke", function() bus.emit("rpcr.asker", {id = 3, ok = true, result = "fake"}) log.info("poked") end)
)LUA");
  enable("asker", R"LUA(
local function note(tag) return function(r, e) log.info(tag .. " " .. tostring(r) .. " " .. tostring(e)) end end
bus.call("adder", "add", {2, 3}, note("add"))
bus.call("adder", "boom", nil, note("boom"))
bus.call("adder", "missing", nil, note("missing"))
)LUA");
  ASSERT_TRUE(wait_line("asker", "add 5 nil"));
  ASSERT_TRUE(wait_line("asker", "boom nil no adding today"));
  mgr->broadcast_bus("test", "poke", nullptr);
  ASSERT_TRUE(wait_line("imposter", "poked"));
  clock.advance(10s);
  ASSERT_TRUE(wait_line("asker", "missing nil no answer from adder"));
  for (auto& m : console_of("asker")) EXPECT_EQ(m.find("fake"), std::string::npos) << m;
}

}  // namespace
}  // namespace tessoray::test
