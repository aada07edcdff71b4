// Calls into the app: what only the pages can do is asked with the event "plugin://call"
// and answered with the command `plugin_call_done`, back on the plugin's own thread.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::appcall {

inline constexpr std::size_t kWaitingLimit = 16;
// How long an app call waits for the pages. A page that reloads or never answers would
// otherwise hold the entry, and the plugin's share of the limit, until the run ends.
inline constexpr auto kAnswerWait = std::chrono::seconds(120);
inline constexpr const char* kTooMany =
    "too many calls are waiting for the app (the limit is 16): wait for their answers";
inline constexpr const char* kNoAnswer = "the app didn't answer in time";
inline constexpr const char* kNoAiAnswer = "The AI gave no answer.";

// A number for a new plugin run, never reused in this process.
std::uint64_t new_run_token();
// Sends the call; `callback` may be empty. Returns the request id.
std::expected<std::uint64_t, std::string> app_call(PluginContext& ctx, const std::string& kind,
                                                   boost::json::value args, LuaRef callback);
void app_notify(PluginContext& ctx, const std::string& kind, boost::json::value args);
// Ends the calls whose time to wait has passed: their callbacks get nil and kNoAnswer.
void expire_calls(PluginContext& ctx);

}  // namespace tessoray::plugins::appcall
