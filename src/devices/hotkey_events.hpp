// Where presses of plugins' hotkeys go: the plugin manager hands the hotkeys its broadcast.
#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <string>

namespace tessoray {
struct App;
}

namespace tessoray::devices {
void set_hotkey_plugin_events(App& app,
                              std::function<void(const std::string& event, const boost::json::value& payload)> sink);
}  // namespace tessoray::devices
