// What plugins reach of the devices through the platform: device requests.
#include "core/lib.hpp"
#include "devices/requests.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::devices {
namespace {

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.device_request = [a](const std::string&, const std::string& op, boost::json::value args,
                             plugins::CallbackReply reply) { device_request(*a, op, std::move(args), std::move(reply)); };
}

}  // namespace

TESSORAY_PLATFORM_PART("devices", fill);

}  // namespace tessoray::devices
