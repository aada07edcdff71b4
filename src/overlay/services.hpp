// How the rest of the program reaches the overlay server and hub, without pulling in the
// networking headers.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/appdata.hpp"

namespace tessoray {
struct App;
namespace devices {
struct DeckHub;
}
namespace overlay {

class OverlayHub;
struct ServerCell;

// The hub and the deck of the running app; none before the setup step made them.
OverlayHub* hub_of(App& app);
devices::DeckHub* deck_of(App& app);

// Bytes and content type of an embedded page by its key ("/overlay-host/index.html").
using PageLookup = std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)>;
// Replaces the embedded pages for the app's server when it starts afterwards (tests and
// benches); false before the overlay's setup step has run.
bool set_page_lookup(App& app, PageLookup lookup);

// Starts the server once (concurrent callers wait for the same start) and gives its port.
boost::asio::awaitable<Result<std::uint16_t>> start_server(App& app);
std::filesystem::path server_config_path(App& app);

inline constexpr std::uint16_t kDefaultPort = 38517;
inline constexpr const char* kNoPortText =
    "Tessoray couldn't open a port on this computer for OBS. Another program may be blocking it.";

}  // namespace overlay
}  // namespace tessoray
