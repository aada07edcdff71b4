// The servers system.ping times, shared by the Lua function (which refuses other names
// before anything is queued) and the app's ping task.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::plugins::hostapi {

struct PingTarget {
  std::string host;
  std::uint16_t port = 0;
};

// The host and port of a target name ("youtube", "twitch", "cloudflare", "google"; exact,
// lower case), or none. For tests, TESSORAY_PING_<NAME> ("host:port") replaces a target when
// its host is a loopback address, so that no test reaches outside the machine.
std::optional<PingTarget> ping_target(std::string_view name);

inline constexpr const char* kUnknownTarget = "system.ping times \"youtube\", \"twitch\", \"cloudflare\" or \"google\"";
inline constexpr std::size_t kPingWaitingLimit = 48;
inline constexpr const char* kTooManyPings = "too many pings are waiting: wait for their answers";

}  // namespace tessoray::plugins::hostapi
