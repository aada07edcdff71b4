// What plugins read of the lights through the platform: the saved lights for lights.list.
#include "core/lib.hpp"
#include "devices/devices.hpp"
#include "devices/lights/lights.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::devices::lights {
namespace {

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.midi_devices = [a](const std::string& kind) -> boost::json::value {
    auto d = devices_shared(*a);
    if (kind == "lights") return d && d->lights ? list(*d->lights) : boost::json::value(boost::json::array{});
    // The MIDI ports come with the MIDI devices.
    return nullptr;
  };
}

}  // namespace

TESSORAY_PLATFORM_PART("lights", fill);

}  // namespace tessoray::devices::lights
