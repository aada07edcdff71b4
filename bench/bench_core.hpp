// A running core on a fresh data folder with the real clock, for the benches that go
// through the command dispatcher.
#pragma once
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "core/lib.hpp"
#include "core/setup.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::bench {

struct BenchCore {
  std::filesystem::path dir;
  util::SystemClock clock;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<util::Runtime> runtime;
  std::unique_ptr<App> app;

  // The data folder is a new one named `prefix` and a random number; `prepare` fills it
  // before the core's setup reads it.
  explicit BenchCore(const std::string& prefix, const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    if (prepare) prepare(dir);
    shell = std::make_unique<shell::HeadlessShell>(dir);
    runtime = std::make_unique<util::Runtime>(4, 2);
    app = std::make_unique<App>(*shell, *runtime, clock, dir);
    if (!lib::setup(*app)) throw std::runtime_error("setup failed");
  }
  BenchCore(const BenchCore&) = delete;
  BenchCore& operator=(const BenchCore&) = delete;
  ~BenchCore() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Stops the core's threads; a bench with fakes of its own calls it before they go.
  void stop() { runtime->stop(); }

  // Invokes a command and waits for its reply.
  CommandReply call(const std::string& name, boost::json::value args) {
    auto p = std::make_shared<std::promise<CommandReply>>();
    auto f = p->get_future();
    CommandCall c;
    c.name = name;
    c.payload = std::move(args);
    c.window = "main";
    c.responder = Responder([p](CommandReply r) { p->set_value(std::move(r)); });
    lib::invoke_handler(*app, std::move(c));
    return f.get();
  }
};

}  // namespace tessoray::bench
