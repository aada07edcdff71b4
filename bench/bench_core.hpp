// The tests' harness on a fresh data folder with the real clock, for the benches that go
// through the command dispatcher.
#pragma once
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "harness.hpp"

namespace tessoray::bench {

struct BenchCore {
  std::filesystem::path dir;
  test::Harness harness;

  // The data folder is a new one named `prefix` and a random number; `prepare` fills it
  // before the core's setup reads it.
  explicit BenchCore(const std::string& prefix, const std::function<void(const std::filesystem::path&)>& prepare = {})
      : dir(fresh_dir(prefix, prepare)), harness({.data_dir = dir, .virtual_clock = false}) {
    if (!harness.setup()) throw std::runtime_error("setup failed");
  }
  BenchCore(const BenchCore&) = delete;
  BenchCore& operator=(const BenchCore&) = delete;
  ~BenchCore() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  App& app() { return harness.app(); }
  shell::HeadlessShell& shell() { return harness.shell(); }
  util::Runtime& runtime() { return harness.app().runtime; }
  // Stops the core's threads; a bench with fakes of its own calls it before they go.
  void stop() { harness.stop(); }
  // Invokes a command and waits for its reply.
  CommandReply call(const std::string& name, boost::json::value args) {
    return harness.call_blocking(name, std::move(args));
  }

 private:
  static std::filesystem::path fresh_dir(const std::string& prefix,
                                         const std::function<void(const std::filesystem::path&)>& prepare) {
    auto d = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    if (prepare) prepare(d);
    return d;
  }
};

}  // namespace tessoray::bench
