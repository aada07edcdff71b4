// The plugins' road to the network: one HTTP client for every plugin request, under the
// address guard on every connection, a redirect rule, a time-out and a 2 MB answer cap.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::plugins::platform {

// What the plugins' client connects through. The app's own is the system's: its certificate
// store, its name lookups and the plugin address guard. A program that hosts the core on a
// network of its own (the headless runner's test network, a test) builds the app's slot over
// another one, through a platform override (platform_parts.hpp).
struct PluginNetwork {
  std::string ca_file;               // trusted in place of the system's store when set
  std::vector<std::string> resolve;  // fixed addresses for host names: "host:port:address"
  // Whether a connection may go to this numeric address, and a redirect to this address.
  std::function<bool(std::string_view address)> allow_address;
  std::function<bool(const std::string& url)> allow_redirect;
};

// The system's network under the plugin address guard.
PluginNetwork system_network();

// The app's plugin HTTP operation over `network`; none (an empty function) when its client
// could not be built, which is said on the standard error.
std::function<void(PluginHttpRequest, HttpReply)> plugin_http(App& app, PluginNetwork network);

}  // namespace tessoray::plugins::platform
