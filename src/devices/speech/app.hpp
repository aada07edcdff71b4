// The speech manager in the application: made with the device manager on this PC's
// recogniser, its events turned into window and plugin events.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "devices/speech/manager.hpp"
#include "devices/speech/session.hpp"

namespace tessoray {
struct App;
}
namespace tessoray::util {
class Clock;
}

namespace tessoray::devices {
// Speech events to the pages and the plugins: heard phrases to the plugins that listed them,
// captions to the main window and the plugins, status changes to every window.
void emit_speech(App& app, const speech::SpeechEvent& e);
}  // namespace tessoray::devices

namespace tessoray::devices::speech {

// The manager on `make`'s recognisers, its sessions timed on `clock` (the app's when none),
// with `emit_speech` installed as its listener.
std::shared_ptr<SpeechManager> make_app_speech(App& app, RecogniserFactory make,
                                               std::shared_ptr<util::Clock> clock = nullptr,
                                               std::function<std::optional<std::string>()> language = {});

// This PC's recogniser: PocketSphinx with the installed US English model, hearing the default
// recording source.
RecogniserFactory pocketsphinx_factory();
// The model's language tag, or none when the model isn't installed.
std::optional<std::string> pocketsphinx_language();

}  // namespace tessoray::devices::speech
