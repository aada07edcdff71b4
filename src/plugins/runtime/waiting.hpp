// The waiting answers of the callback-answer kind: app calls, the host's OBS requests, pings
// and device requests share one count, against which each kind has its own limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "plugins/runtime/lua_util.hpp"
#include "plugins/runtime/platform.hpp"

namespace tessoray::plugins {

struct PluginContext;

// How many answers of the callback-answer kind the plugin waits for.
std::size_t waiting_answers(const PluginContext& ctx);

// Keeps the function at `index` in the registry, inside a protected call (the interpreter
// may be out of memory): none when it couldn't.
std::optional<LuaRef> keep_callback(lua_State* L, int index);

// Takes the next request id and records its waiting entry (also without a callback: the
// entry counts until its answer arrives). Returns the id.
std::uint64_t add_waiting(PluginContext& ctx, LuaRef callback);

// The one-shot reply that puts the answer for `id` on the plugin's queue; a stopped
// plugin's queue drops it.
CallbackReply callback_reply(const PluginContext& ctx, std::uint64_t id);

}  // namespace tessoray::plugins
