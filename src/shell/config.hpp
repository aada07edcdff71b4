// The shell configuration: config/app.json and config/permissions.json, compiled into the
// program at build time and read once at start.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/pages.hpp"
#include "shell/permissions.hpp"
#include "core/shell.hpp"

namespace tessoray::shell {

// One configured window with the attributes beyond the shell's WindowSpec.
struct WindowDefinition {
  WindowSpec spec;
  bool maximizable = true, minimizable = true, shadow = true, drag_drop = true;
  std::optional<std::array<int, 4>> background;  // red, green, blue, alpha
};

struct ShellConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDefinition> windows;  // created at start, in this order
  PagePolicy policy;
  PageOrigin origin;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

// Builds the configuration from the compiled-in files; throws on a malformed file (the
// start-up ends the process then).
ShellConfig build_shell_config();
// The defaults a window made later gets ("chat-popout", plugin windows) for what WindowSpec
// does not carry.
WindowDefinition window_definition_for(const ShellConfig& config, const WindowSpec& spec);

namespace config {
std::string_view app_json();
std::string_view permissions_json();
}  // namespace config

}  // namespace tessoray::shell
