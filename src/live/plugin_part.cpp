// The followed streams as plugins get them: copies of the recent chat and of each stream's
// state, made under the registry's lock.
#include "core/lib.hpp"
#include "core/state.hpp"
#include "live/mod.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::live {
namespace {

std::shared_ptr<LiveStreams> registry(App& app) {
  auto* st = app_state_lookup(app);
  return st ? st->live : nullptr;
}

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.live_chat_snapshot = [a](std::size_t limit, const std::optional<std::string>& stream) {
    auto reg = registry(*a);
    if (!reg) return std::vector<ChatMessage>{};
    return recent_chat(*reg, limit, stream);
  };
  parts.live_streams = [a] {
    auto reg = registry(*a);
    if (!reg) return std::vector<LiveState>{};
    return snapshot_states(*reg);
  };
}

}  // namespace

TESSORAY_PLATFORM_PART("live", fill);

}  // namespace tessoray::live
