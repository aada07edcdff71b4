// Where MIDI input goes: the plugin manager hands the MIDI manager its broadcast of
// "midi.message".
#pragma once
#include <boost/json/value.hpp>
#include <functional>

namespace tessoray {
struct App;
}

namespace tessoray::devices {
void set_midi_plugin_events(App& app, std::function<void(const boost::json::value& message)> sink);
}  // namespace tessoray::devices
