// A plugin manager over a temporary application-data folder, the fake platform and a
// virtual clock, with helpers that write plugin folders.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "fake_platform.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace tessoray::test {

// Gives each test its own plugin manager whose files, platform and time are under the test's
// control. SetUp builds the manager and TearDown drops it while the clock, which it holds by plain
// pointer, still exists. Plugins are written straight to disk, so a test scans before it enables
// one, then waits for the load before reading the console. A test can build further managers over
// the same folder, and they share the platform and clock too.
struct ManagerFixture : ::testing::Test {
  TempDir dir;
  util::VirtualClock clock;
  std::shared_ptr<plugins::FakePlatform> platform = std::make_shared<plugins::FakePlatform>(dir / "plugin-data");
  std::shared_ptr<plugins::manager::PluginManager> mgr;

  void SetUp() override { mgr = make_manager(); }
  void TearDown() override { mgr.reset(); }

  std::shared_ptr<plugins::manager::PluginManager> make_manager(std::chrono::milliseconds stop_wait =
                                                                    std::chrono::milliseconds(300)) {
    plugins::manager::PluginManager::Options o;
    o.app_data = dir.path();
    o.platform = platform;
    o.clock = &clock;
    o.stop_wait = stop_wait;
    return plugins::manager::PluginManager::create(std::move(o));
  }

  std::filesystem::path plugins() { return dir / "plugins"; }

  // Fills in only the manifest fields the caller left out, so a test can pass a wrong id on
  // purpose. An existing folder is reused and both files are overwritten.
  std::filesystem::path write_plugin(const std::string& id, const std::string& main_lua,
                                     boost::json::object manifest = {}) {
    auto folder = plugins() / id;
    std::filesystem::create_directories(folder);
    if (!manifest.contains("id")) manifest["id"] = id;
    if (!manifest.contains("name")) manifest["name"] = "Test " + id;
    if (!manifest.contains("version")) manifest["version"] = "1.0.0";
    write_text(folder / "plugin.json", boost::json::serialize(manifest));
    write_text(folder / "main.lua", main_lua);
    return folder;
  }

  std::vector<std::string> console_of(const std::string& id) {
    std::vector<std::string> out;
    if (auto sh = mgr->find_running_shared(id))
      for (auto& r : sh->console_snapshot()) out.push_back(r.message);
    return out;
  }
};

}  // namespace tessoray::test
