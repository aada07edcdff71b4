// What plugins reach of the overlay server: its address, starting it when it doesn't run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/lib.hpp"
#include "core/state.hpp"
#include "overlay/services.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::overlay {
namespace {

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  // Blocks the calling thread until the start is done: plugin threads are plain threads,
  // never the runtime's own.
  parts.overlay_server = [a]() -> std::optional<std::string> {
    if (!app_state_lookup(*a)) return std::nullopt;
    auto start = start_server(*a);
    auto port = boost::asio::co_spawn(a->runtime.executor(), std::move(start), boost::asio::use_future).get();
    if (!port) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(*port);
  };
}

}  // namespace

TESSORAY_PLATFORM_PART("overlay", fill);

}  // namespace tessoray::overlay
