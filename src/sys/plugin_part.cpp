// The machine as plugins get it: the credential store (under the user name the caller
// built), the PC information, the keep-awake hold and the pings.
#include "core/lib.hpp"
#include "plugins/manager/platform_parts.hpp"
#include "sys/pc.hpp"
#include "sys/ping.hpp"
#include "sys/secrets.hpp"

namespace tessoray::sys {
namespace {

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.secret_get = [](const std::string& user) { return secrets::get(user); };
  parts.secret_set = [](const std::string& user,
                        const std::optional<std::string>& value) -> std::expected<void, std::string> {
    if (!value) {
      secrets::remove(user);
      return {};
    }
    return secrets::set(user, *value);
  };
  parts.pc_info = [a](const std::string& section) { return pc::pc_info(*a, section); };
  parts.keep_awake = [a](const std::string& requester, bool on) { pc::keep_awake(*a, requester, on); };
  parts.ping = [a](const std::string& target, plugins::CallbackReply reply) { pc::ping(*a, target, std::move(reply)); };
}

}  // namespace

TESSORAY_PLATFORM_PART("system", fill);

}  // namespace tessoray::sys
