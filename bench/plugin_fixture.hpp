// Plugins started straight on the engine for a bench: a temporary plugins folder, the fake
// platform (recording no emits, so memory stays flat) and the system clock.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_platform.hpp"
#include "plugins/runtime/host.hpp"

namespace tessoray::bench {

struct PluginFixture {
  std::filesystem::path root;
  util::SystemClock clock;
  std::shared_ptr<plugins::FakePlatform> platform;
  PluginFixture() {
    char tmpl[] = "/tmp/plugin-bench-XXXXXX";
    root = mkdtemp(tmpl);
    platform = std::make_shared<plugins::FakePlatform>(root / "plugin-data");
    platform->set_record_emits(false);
  }
  ~PluginFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path plugin(const std::string& id, const std::string& main, const std::string& perms = "[]") {
    auto dir = root / "plugins" / id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json") << R"({"id": ")" << id << R"(", "name": "Bench", "version": "1.0.0", "permissions": )"
                                       << perms << "}";
    std::ofstream(dir / "main.lua") << main;
    return dir;
  }
  // Starts the plugin and waits until its main file has run.
  std::unique_ptr<plugins::PluginRun> start(const std::filesystem::path& dir, bool toolkit = true) {
    plugins::PluginRun::Options o;
    o.toolkit = toolkit;
    auto r = plugins::PluginRun::start(dir, platform, clock, std::move(o));
    if (!r) throw std::runtime_error(r.error());
    while (!(*r)->shared().loaded) {
      if (!(*r)->running()) throw std::runtime_error("the plugin ended: " + (*r)->shared().error().value_or(""));
      std::this_thread::yield();
    }
    return std::move(*r);
  }
};

}  // namespace tessoray::bench
