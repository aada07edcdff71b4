// The start-up steps in the whole core: plugins folder, scan, SDK refresh, enabled plugins
// started with their console reachable, and the watcher thread.
#include <gtest/gtest.h>

#include "plugins/manager/manager.hpp"
#include "plugins/manager/scaffold.hpp"
#include "core/state.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PluginSetup, StartUpScansRefreshesAndStartsEnabledPlugins) {
  TempDir dir;
  auto folder = dir / "plugins" / "boot-plugin";
  fs::create_directories(folder / ".tessoray");
  write_text(folder / "plugin.json", R"({"id": "boot-plugin", "name": "Boot", "version": "1.0.0"})");
  write_text(folder / "main.lua", "log.info('booted')");
  write_text(folder / ".tessoray" / "plugin.schema.json", "stale");
  write_text(dir / "plugins-state.json", R"({"plugins": {"boot-plugin": {"enabled": true}}})");

  TestApp t(dir.path());
  auto* state = app_state_lookup(t.app());
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->plugins);
  auto& m = *state->plugins;
  EXPECT_EQ(read_text(folder / ".tessoray" / "plugin.schema.json"),
            plugins::scaffold::sdk_text(".tessoray/plugin.schema.json"));
  ASSERT_TRUE(m.wait_loaded("boot-plugin", 10s));
  // The console command finds the run the manager started.
  ASSERT_TRUE(t.wait_for([&] {
    auto r = t.call("plugin_console", boost::json::object{{"id", "boot-plugin"}});
    if (!r.ok) return false;
    for (auto& rec : r.value.as_array())
      if (rec.at("message") == "booted") return true;
    return false;
  }));
  // The watcher runs its rounds on the app's clock.
  auto n = m.watch_rounds();
  t.advance(1000ms);
  EXPECT_TRUE(m.wait_watch_rounds(n + 1, 5s));
}

}  // namespace
}  // namespace tessoray::test
