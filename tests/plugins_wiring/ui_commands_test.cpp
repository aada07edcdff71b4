// The pages' commands for plugin interfaces through the runner: the snapshot's order, the
// interface event's limits, plugin_window_ready's refusals, and the answers to requests.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// Installs small Lua plugins in a temporary data folder, feeds the runner a fixed list of JSON
// lines, and checks what comes back. Each request carries an id, and its answer is looked up by
// that id once the run has ended. Waits for time or events are lines of the same script, placed so
// that a request meets the state an earlier step produced. What a handler did inside its plugin is
// read from the log events.
std::string cmd(int id, const std::string& name, json::object args) {
  return json::serialize(json::object{{"id", id}, {"cmd", name}, {"args", std::move(args)}});
}

TEST(PluginUiCommands, SnapshotOrderEventLimitsAndWindowReady) {
  TempDir dir;
  // zeta is listed first so that alpha leading the snapshot can't come from install order. The
  // button logs a string only as its length, such as #5 for five bytes, which keeps the huge value
  // below readable.
  install_enabled_plugins(dir / "data", {{"zeta", {"ui.dashboard"}, R"LUA(
dashboard.section({ id = "p", content = ui.button("go", function(v) log.info("clicked " .. (v == nil and "nil" or type(v) == "string" and ("#" .. #v) or json.encode(v))) end) })
plugin.settings({})
)LUA"},
                                         {"alpha", {"ui.dashboard"}, "plugin.settings({ title = 'A' })"}});

  // Two numbers stand for real names: target 7 is panel:p and handler 2 is h1. Other numbers are
  // lengths of filler text, so ev(2, 100, 2, ...) sends a target of 100 letters with the real
  // handler.
  auto ev = [](int id, std::size_t target, std::size_t handler, std::optional<std::size_t> value_chars) {
    json::object a{{"plugin", "zeta"},
                   {"target", target == 7 ? std::string("panel:p") : std::string(target, 't')},
                   {"handler", handler == 2 ? std::string("h1") : std::string(handler, 'h')}};
    if (value_chars) a["value"] = std::string(*value_chars, 'v');  // its JSON has 2 bytes more
    return cmd(id, "plugin_ui_event", std::move(a));
  };
  // Requests 2 to 7 go in pairs, at a limit and one past it: 100 and 101 bytes for the target, the
  // same for the handler, then values whose JSON takes 65,536 and 65,537 bytes. The last wait lets
  // the clicks reach the log before the run ends.
  auto r = run_runner({"--app-data", (dir / "data").string(), "--virtual-clock"},
                      {R"({"wait_ms":1500})", cmd(1, "plugin_ui_snapshot", {}),
                       ev(2, 100, 2, std::nullopt), ev(3, 101, 2, std::nullopt), ev(4, 7, 100, std::nullopt),
                       ev(5, 7, 101, std::nullopt), ev(6, 7, 2, 65534), ev(7, 7, 2, 65535),
                       // Whitespace in the page's JSON doesn't count, and no value is null.
                       R"({"id":8,"cmd":"plugin_ui_event","args":{"plugin":"zeta","target":"panel:p","handler":"h1","value":{ "a" :   1 }}})",
                       ev(9, 7, 2, std::nullopt),
                       cmd(10, "plugin_ui_event", {{"plugin", "nobody"}, {"target", "x"}, {"handler", "h1"}}),
                       cmd(11, "plugin_window_ready", {{"label", "main"}}),
                       cmd(12, "plugin_window_ready", {{"label", "plugin_"}}),
                       cmd(13, "plugin_window_ready", {{"label", "plugin__zeta__nope"}}),
                       R"({"wait_ms":500})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  auto snap = r.answer(1);
  ASSERT_TRUE(snap);
  std::vector<std::string> order;
  for (auto& s : snap->at("result").as_array())
    order.push_back(std::string(s.at("plugin").as_string()) + " " + std::string(s.at("target").as_string()));
  EXPECT_EQ(order, (std::vector<std::string>{"alpha settings", "zeta panel:p", "zeta settings"}));
  // The whole object is compared, so an extra member fails too. alpha gave only the title;
  // pluginName was added to it.
  EXPECT_EQ(snap->at("result").at(0).at("meta"), (json::object{{"title", "A"}, {"pluginName", "alpha"}}));

  struct Outcome {
    int id;
    json::value result;
  };
  // A null result doesn't mean that something was found: request 10 names a plugin that isn't
  // installed and still gets null.
  const Outcome outcomes[] = {
      {2, nullptr}, {3, "That isn't a valid interface event."}, {4, nullptr}, {5, "That isn't a valid interface event."},
      {6, nullptr}, {7, "That value is too big."},              {8, nullptr}, {9, nullptr},
      {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr},
  };
  for (auto& o : outcomes) {
    auto a = r.answer(o.id);
    ASSERT_TRUE(a) << o.id;
    // A JSON null under result still gives a non-null pointer, so accepted requests don't fall
    // through to the error member.
    auto* got = a->if_contains("result");
    if (!got) got = a->if_contains("error");
    ASSERT_TRUE(got) << json::serialize(*a);
    EXPECT_EQ(*got, o.result) << o.id << " " << json::serialize(*a);
  }
  std::vector<std::string> clicks;
  for (auto& e : r.events("plugin://log")) {
    auto* entry = e.at("payload").as_object().if_contains("entry");
    auto* msg = entry && entry->is_object() ? entry->as_object().if_contains("message") : nullptr;
    if (msg && msg->is_string() && msg->as_string().starts_with("clicked ")) {
      clicks.emplace_back(msg->as_string());
    }
  }
  // The 100-byte handler and target were sent but name no handler; the value of 65,534
  // characters arrived whole.
  EXPECT_EQ(clicks, (std::vector<std::string>{"clicked #65534", "clicked {\"a\":1}", "clicked nil"}));
}

// Pages that start after a plugin published its overlay values read them once: the running
// plugins' last sets, none for a plugin that took its values away or stopped.
TEST(PluginUiCommands, OverlayValuesOfTheRunningPlugins) {
  TempDir dir;
  install_enabled_plugins(dir / "data", {{"keeper", {"overlay"}, "overlay.set('score', 3) overlay.set('leader', 'Ann')"},
                                         {"quiet", {"overlay"}, "overlay.set('x', 1) overlay.set('x', nil)"}});
  auto events = [](int n) {
    return json::serialize(json::object{{"await_event", "plugin://overlay"}, {"count", n}});
  };
  // The counts are running totals: two events from each plugin make 4, turning keeper off makes 5,
  // and its two sets on the next start make 7. Without these waits a request could be answered
  // before the change it is meant to see.
  auto r = run_runner({"--app-data", (dir / "data").string(), "--virtual-clock"},
                      {events(4), cmd(1, "plugin_overlay_values", {}),
                       cmd(2, "plugin_set_enabled", {{"id", "keeper"}, {"enabled", false}}), R"({"await":2})",
                       events(5), cmd(3, "plugin_overlay_values", {}),
                       cmd(4, "plugin_set_enabled", {{"id", "keeper"}, {"enabled", true}}), events(7),
                       cmd(5, "plugin_overlay_values", {})});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // quiet has no member here, not even an empty object, since it took back its only value.
  const json::value keeper = json::object{{"keeper", json::object{{"score", 3}, {"leader", "Ann"}}}};
  struct Case {
    int id;
    json::value values;
  } cases[] = {{1, keeper}, {3, json::object{}}, {5, keeper}};
  for (auto& c : cases) {
    auto a = r.answer(c.id);
    ASSERT_TRUE(a) << c.id;
    EXPECT_EQ(a->at("result"), c.values) << c.id << " " << json::serialize(*a);
  }
  // A plugin window sees no other plugin's values.
  auto w = run_runner({"--app-data", (dir / "data").string(), "--virtual-clock"},
                      {events(4), json::serialize(json::object{{"id", 1},
                                                               {"cmd", "plugin_overlay_values"},
                                                               {"args", json::object{}},
                                                               {"window", "plugin__quiet__w"}})});
  // This second run uses the same data folder. It reaches four events only because request 4 of
  // the first run left keeper enabled.
  auto a = w.answer(1);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("error")) << json::serialize(*a);
}

}  // namespace
}  // namespace tessoray::test
