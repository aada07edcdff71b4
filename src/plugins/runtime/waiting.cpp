/*
 * Links a Lua callback to an answer that arrives later. keep_callback turns the function into a
 * registry reference, add_waiting files it under a fresh id, and callback_reply builds the closure
 * that queues the answer with that id.
 */
#include "plugins/runtime/waiting.hpp"

#include "plugins/runtime/context.hpp"
#include "plugins/runtime/queue.hpp"

namespace tessoray::plugins {

std::size_t waiting_answers(const PluginContext& ctx) {
  std::size_t n = 0;
  for (auto& [id, entry] : ctx.pending_callbacks)
    if (entry.first == CallbackKind::Other) ++n;
  return n;
}

std::optional<LuaRef> keep_callback(lua_State* L, int index) {
  index = lua_absindex(L, index);
  if (!lua_checkstack(L, 3)) return std::nullopt;
  // luaL_ref can raise a Lua error when memory runs out; under lua_pcall that becomes a status,
  // and the error value is popped.
  lua_pushcfunction(L, [](lua_State* L) -> int {
    lua_pushvalue(L, 1);
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    return 1;
  });
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  int ref = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return LuaRef(L, ref);
}

std::uint64_t add_waiting(PluginContext& ctx, LuaRef callback) {
  auto id = ctx.next_id();
  ctx.pending_callbacks.insert_or_assign(id, std::make_pair(CallbackKind::Other, std::move(callback)));
  return id;
}

CallbackReply callback_reply(const PluginContext& ctx, std::uint64_t id) {
  // Copies the id and run token, so the reply holds no reference to ctx.
  return [queue = ctx.queue, id, run = ctx.run_token](Outcome outcome) {
    queue->send(msg::Callback{std::move(outcome), id, run});
  };
}

}  // namespace tessoray::plugins
