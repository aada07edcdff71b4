// The one handler of every window's events: minimized web views sleep, and the windows
// that belong to the main window go with it.
#pragma once
#include <boost/json/fwd.hpp>
#include <functional>
#include <optional>
#include <string>

namespace tessoray {
struct App;
}

namespace tessoray::lib {

struct WindowEvent {
  enum class Kind { Resized, Destroyed, Other };
  Kind kind = Kind::Other;
  std::string label;
  // For Resized: whether the window is minimized now; none when the shell can't tell.
  std::optional<bool> minimized;
};

// Called by the shell on the main thread, one event at a time.
void on_window_event(App& app, const WindowEvent& event);

// What the handler hands on, set by the areas that own it:
// - the web view's sleep and wake when its window is minimized or restored;
using MinimizedApplier = std::function<void(App&, const std::string& label, bool minimized)>;
void set_minimized_applier(App& app, MinimizedApplier fn);
// - a plugin's user-interface event (the plugin runtime puts it on the plugin's queue).
using PluginUiSender = std::function<void(App&, const std::string& plugin_id, const std::string& target,
                                          const std::string& handler, const boost::json::value& value)>;
void set_plugin_ui_sender(App& app, PluginUiSender fn);

// Splits "plugin__<id>__<key>" at the first "__" after the prefix; none unless both parts
// are non-empty.
std::optional<std::pair<std::string, std::string>> split_plugin_label(const std::string& label);

// Whether the label is in the minimized set now.
bool is_marked_minimized(App& app, const std::string& label);

}  // namespace tessoray::lib
