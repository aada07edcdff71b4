// Plugin code that Lua itself would run with its hooks turned off, where the watchdog could
// never stop it: finalizers (__gc), the message handler of xpcall while an error raised by
// the watchdog is being handled, and the to-be-closed variables of a coroutine the watchdog
// ended. The replacements installed here make every such piece of code run where the
// watchdog holds:
//  - setmetatable never marks a plugin table for Lua's own finalization. A sentinel table of
//    the host's is finalized in its place and only queues the plugin's table; the host then
//    calls its __gc inside a guarded call (after a full collection, between messages, and at
//    the end of the run).
//  - xpcall runs its message handler on a coroutine of its own, where the hook is on.
//  - A coroutine's body runs inside a protected call of its own, so an error raised by the
//    watchdog is caught, and its to-be-closed variables are closed, with the hook back on.
#pragma once
#include <cstdint>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::engine {

// Replaces setmetatable, xpcall, coroutine.create, coroutine.wrap and collectgarbage; runs
// once, after the sandbox chunk and before any plugin code. False when memory ran out.
bool install_hook_guards(lua_State* L);
// Whether some finalizer waits to be called.
bool finalizers_pending(lua_State* L);
// Calls the waiting finalizers as one guarded call of `limit_ms` under "in a finalizer".
void run_finalizers(PluginContext& ctx, std::uint64_t limit_ms);
// The end of a run: calls the finalizer of every table still marked, as Lua's own close
// would, but as one guarded call; afterwards nothing is finalized any more, so closing the
// interpreter runs no plugin code.
void finalize_all(PluginContext& ctx, std::uint64_t limit_ms);

}  // namespace tessoray::plugins::engine
