// Running one plugin from its folder without the plugin manager: the headless host that
// tests, benches and tools use, and the registry of runs the console commands read.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/runtime/engine.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::plugins {

class PluginRun {
 public:
  struct Options {
    // The permissions granted at start; none means every permission plugin.json declares.
    std::optional<std::vector<std::string>> granted;
    std::size_t queue_capacity = PluginQueue::kQueueCapacity;
    // Where the run's kept table goes when it ends; none keeps nothing.
    std::shared_ptr<KeptTables> kept;
    // Off only where a bench compares a start without the toolkit chunk.
    bool toolkit = true;
  };
  // Reads and checks the folder's plugin.json and starts its thread.
  static std::expected<std::unique_ptr<PluginRun>, std::string> start(const std::filesystem::path& folder,
                                                                      std::shared_ptr<Platform> platform,
                                                                      util::Clock& clock, Options options);
  static std::expected<std::unique_ptr<PluginRun>, std::string> start(const std::filesystem::path& folder,
                                                                      std::shared_ptr<Platform> platform,
                                                                      util::Clock& clock) {
    return start(folder, std::move(platform), clock, Options{});
  }
  ~PluginRun();

  const manager::Manifest& manifest() const { return manifest_; }
  PluginShared& shared() { return *shared_; }
  std::shared_ptr<PluginShared> shared_ptr() { return shared_; }
  // Puts a message on the queue without waiting. A full queue drops it (counted in
  // `queue_dropped`, with a warning line); false then, and after the thread has ended.
  bool send(PluginMessage m);
  // Sends Stop and waits up to `wait` (real time) for the thread to end; a thread still
  // busy then is left to end by itself (detached). True when it ended in time.
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(3));
  bool running() const { return shared_->running; }
  PluginQueue& queue() { return *queue_; }
  const std::shared_ptr<PluginQueue>& queue_ptr() const { return queue_; }

 private:
  PluginRun() = default;
  manager::Manifest manifest_;
  std::shared_ptr<PluginShared> shared_;
  std::shared_ptr<PluginQueue> queue_;
  engine::PluginThread thread_;
};

// Which run's console the commands read, by plugin id.
class PluginRuns {
 public:
  void put(const std::string& id, std::shared_ptr<PluginShared> run);
  void remove(const std::string& id);
  std::shared_ptr<PluginShared> find(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PluginShared>> runs_;
};
PluginRuns& plugin_runs(App& app);

}  // namespace tessoray::plugins
