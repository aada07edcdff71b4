// What every device function shares: its own errors, the per-plugin rate windows and the
// queue through which a slow device or service request is handed to the app, its answer
// coming back later to the plugin's callback. The device tables (lights, Home Assistant,
// MIDI, speech, hotkeys, buttons, OAuth, Discord) are built on these.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/api/args.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::deviceapi {

inline constexpr std::size_t kDeviceWaitingLimit = 48;
inline constexpr const char* kTooManyWaiting = "too many device requests are waiting: wait for their answers";

// One kind of rate window.
struct RateKind {
  const char* kind;
  std::size_t most;
  std::chrono::seconds per;
  const char* label;  // "too many <label>: wait a moment"
};
inline constexpr RateKind kDiscordRate{"discord", 10, std::chrono::seconds(60), "Discord messages"};
inline constexpr RateKind kOauthRate{"oauth", 30, std::chrono::seconds(10), "requests"};
inline constexpr RateKind kMidiRate{"midi", 200, std::chrono::seconds(1), "MIDI messages"};
inline constexpr RateKind kHaReadRate{"ha.read", 30, std::chrono::seconds(10), "Home Assistant reads"};
inline constexpr RateKind kHaCallRate{"ha", 20, std::chrono::seconds(10), "Home Assistant calls"};
inline constexpr RateKind kFlashRate{"lights.flash", 2, std::chrono::seconds(3), "flashes"};
inline constexpr RateKind kLightsRate{"lights", 10, std::chrono::seconds(1), "light changes"};

// Raises a Lua error whose text is exactly `message`.
[[noreturn]] void lua_error(lua_State* L, std::string_view message);

// Records one call of `kind` in the plugin's windows, or raises "too many <label>: wait a
// moment" (recording nothing).
void rate_limit(lua_State* L, PluginContext& ctx, const RateKind& kind);

// Hands `op` with its arguments to the platform's device_request and returns the request
// id; the callback at `callback` (a stack index; none for no callback) gets the answer. With
// 48 answers of the callback-answer kind waiting, raises kTooManyWaiting and sends nothing.
std::uint64_t queue_device_request(lua_State* L, PluginContext& ctx, const std::string& op, boost::json::value args,
                                   std::optional<api::LuaFunction> callback);

// The first `n` entries of a list (fewer when it is shorter).
boost::json::array take_recent(const boost::json::array& list, std::size_t n);
// A JSON value as compact JSON text.
std::string display_to_string(const boost::json::value& v);

}  // namespace tessoray::plugins::deviceapi
