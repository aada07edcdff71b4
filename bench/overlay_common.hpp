// A running core with the overlay server on a fresh data folder, for the overlay benches.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>

#include "lib.hpp"
#include "overlay/services.hpp"
#include "setup.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::bench {

struct OverlayCore {
  std::filesystem::path dir;
  util::SystemClock clock;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<util::Runtime> runtime;
  std::unique_ptr<App> app;
  std::uint16_t port = 0;

  explicit OverlayCore(std::string page_bytes = {}) {
    dir = std::filesystem::temp_directory_path() / ("tessoray-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    // Port 0 so the bench never fights a running app for its port.
    std::ofstream(dir / "overlay-server.json") << "{\"port\": 0}";
    if (!page_bytes.empty())
      overlay::set_page_lookup([page_bytes](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
        if (key != "/_next/static/bench.js") return std::nullopt;
        return std::pair{page_bytes, std::string("text/javascript")};
      });
    shell = std::make_unique<shell::HeadlessShell>(dir);
    runtime = std::make_unique<util::Runtime>(4, 2);
    app = std::make_unique<App>(*shell, *runtime, clock, dir);
    if (!lib::setup(*app)) throw std::runtime_error("setup failed");
    auto f = boost::asio::co_spawn(runtime->io(), overlay::start_server(*app), boost::asio::use_future);
    auto r = f.get();
    if (!r) throw std::runtime_error(r.error().text());
    port = *r;
  }
  ~OverlayCore() {
    runtime->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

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
