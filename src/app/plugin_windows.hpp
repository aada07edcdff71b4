// Plugin windows on the app's shell: the windows plugins open ("plugin__<id>__<key>", on the
// page "plugin-window/"), the commands they send them, and the close of a stopping
// plugin's windows, which returns once they are gone.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::app {

inline constexpr const char* kPluginWindowPage = "/plugin-window/";
// How long a plugin window may stay hidden waiting for its page to say it is ready.
inline constexpr std::chrono::seconds kPluginWindowReveal{3};
// How long a stop waits for its plugin's windows to go.
inline constexpr std::chrono::seconds kPluginWindowsGone{3};

std::string plugin_window_label(const std::string& plugin, const std::string& key);

// Opens the window hidden and frameless, with capture hiding applied before it is ever
// shown; it shows when its page reports ready, or after kPluginWindowReveal on the app's
// clock. A window under the label already open is left as it is.
std::expected<void, std::string> open_plugin_window(App& app, const std::string& plugin, const std::string& key,
                                                    const plugins::WindowOptions& options);
// Sent to the main thread and not waited for; a window that isn't there is no error.
void plugin_window_command(App& app, const std::string& plugin, const std::string& key,
                           const plugins::WindowCommand& command);
// Closes a stopping plugin's windows and returns once they are gone, or after
// kPluginWindowsGone. Their destruction reaches no run of the plugin: neither the stopped
// one nor a later one that opens a window under the same key.
void close_plugin_windows_for_stop(App& app, const std::string& plugin, const std::vector<std::string>& keys);

// Told by the window-event handler that a plugin window is gone; false when a stop caused
// it, and no plugin is to hear of it.
bool plugin_window_gone(App& app, const std::string& label);

}  // namespace tessoray::app
