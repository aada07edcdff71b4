#include "plugins/runtime/hookless.hpp"

#include <string_view>

#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::engine {

namespace {

// Registry keys (their addresses).
const char kLinks = 'l';    // weak-keyed: a marked plugin table -> its sentinel
const char kPending = 'p';  // plugin tables whose finalizer waits to be called, oldest first
const char kSentinel = 's';  // the sentinels' metatable
const char kOff = 'o';      // true once the run has finalized everything

bool is_text(lua_State* L, int idx, std::string_view text) {
  if (lua_type(L, idx) != LUA_TSTRING) return false;
  return to_view(L, idx) == text;
}

// A sentinel's own finalizer. Lua calls it with hooks off, so it only queues the table.
int sentinel_gc(lua_State* L) {
  lua_settop(L, 1);
  if (lua_rawgeti(L, 1, 1) == LUA_TNIL) return 0;  // 2: the plugin's table
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLinks);       // 3
  lua_pushvalue(L, 2);
  lua_rawget(L, 3);  // 4
  // Another sentinel took over (the table was marked again after its finalizer ran), or
  // the end of the run already called it.
  if (!lua_rawequal(L, 4, 1)) return 0;
  lua_pushvalue(L, 2);
  lua_pushnil(L);
  lua_rawset(L, 3);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kOff);  // 5
  if (lua_toboolean(L, 5)) return 0;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kPending);  // 6
  lua_pushvalue(L, 2);
  lua_rawseti(L, 6, static_cast<lua_Integer>(lua_rawlen(L, 6)) + 1);
  return 0;
}

// Marks the table at `idx` for finalization through a sentinel, once.
void link(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLinks);
  int links = lua_gettop(L);
  lua_pushvalue(L, idx);
  bool marked = lua_rawget(L, links) != LUA_TNIL;
  lua_pop(L, 1);
  if (!marked) {
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, idx);
    lua_rawseti(L, -2, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kSentinel);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, idx);
    lua_insert(L, -2);
    lua_rawset(L, links);
  }
  lua_settop(L, links - 1);
}

int l_setmetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_pushliteral(L, "__gc");  // 3
  lua_pushvalue(L, 3);
  if (t == LUA_TNIL || lua_rawget(L, 2) == LUA_TNIL) {  // 4: the finalizer
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
  }
  link(L, 1);
  // Lua marks a table for its own finalization when its new metatable has a __gc field:
  // the field is out of the metatable for that moment. Nothing between here and putting it
  // back allocates, so the field's slot is still there to take it.
  lua_pushvalue(L, 3);
  lua_pushnil(L);
  lua_rawset(L, 2);
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  lua_rawset(L, 2);
  lua_settop(L, 1);
  return 1;
}

void report_finalizer_error(PluginContext& ctx, std::string_view text) {
  try {
    format_lua_error(ctx, "in a finalizer", std::string(text));
  } catch (const std::exception&) {
  }
}

// Calls the queued finalizers, and those their calls queue, in the order Lua queued them.
// An error is the finalizer's own console line; the watchdog's stop ends the whole pass and
// the finalizers still waiting are dropped.
int drain_finalizers(lua_State* L) {
  auto& ctx = context_of(L);
  for (;;) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kPending);
    int list = lua_gettop(L);
    auto n = static_cast<lua_Integer>(lua_rawlen(L, list));
    if (n == 0) {
      lua_pop(L, 1);
      return 0;
    }
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPending);
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_settop(L, list);
      lua_rawgeti(L, list, i);                                         // list + 1
      if (!lua_getmetatable(L, list + 1)) continue;                    // list + 2
      lua_pushliteral(L, "__gc");
      if (lua_rawget(L, list + 2) == LUA_TNIL) continue;               // list + 3
      lua_pushcfunction(L, traceback_handler);                         // list + 4
      lua_pushvalue(L, list + 3);
      lua_pushvalue(L, list + 1);
      if (lua_pcall(L, 1, 0, list + 4) == LUA_OK) continue;
      if (deadline_passed(ctx)) {
        lua_settop(L, list - 1);
        watchdog_stop(L);
      }
      report_finalizer_error(ctx, to_view(L, -1));
    }
    lua_settop(L, list - 1);
  }
}

int l_collectgarbage(lua_State* L) {
  bool collect = lua_isnoneornil(L, 1) || is_text(L, 1, "collect");
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  if (collect) {
    lua_pushcfunction(L, drain_finalizers);
    lua_call(L, 0, 0);
  }
  return lua_gettop(L);
}

// xpcall's message handler, on a coroutine of its own: Lua calls a message handler inside
// the watchdog's hook when the watchdog raised the error, where no hook would fire.
int handler_on_coroutine(lua_State* L) {
  lua_settop(L, 1);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 2);
  int nres = 0;
  int status = lua_resume(co, L, 1, &nres);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (nres == 0) {
      lua_pushnil(L);
      return 1;
    }
    lua_pop(co, nres - 1);
  }
  lua_xmove(co, L, 1);  // the first result, or the handler's own error
  return 1;
}

int finish_xpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

int l_xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, handler_on_coroutine, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_xpcall);
  return finish_xpcall(L, status, 2);
}

// A coroutine's body: the plugin's function inside a protected call. An error the watchdog
// raises in the coroutine would otherwise end it with its hooks still off, and closing it
// (coroutine.close, or coroutine.wrap on the error) would run its to-be-closed variables
// unwatched. Caught here, the error turns the hooks back on and closes them under the
// watchdog; it then goes on unchanged.
int finish_body(lua_State* L, int status, lua_KContext) {
  if (status != LUA_OK && status != LUA_YIELD) return lua_error(L);
  return lua_gettop(L);
}

int coroutine_body(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  int status = lua_pcallk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, 0, finish_body);
  return finish_body(L, status, 0);
}

// coroutine.create and coroutine.wrap (the original is upvalue 1) over coroutine_body.
int l_make_coroutine(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_pushcclosure(L, coroutine_body, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

void replace_with_closure(lua_State* L, int table, const char* name, lua_CFunction fn) {
  lua_getfield(L, table, name);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, table, name);
}

int install(lua_State* L) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kLinks);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kPending);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, sentinel_gc);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kSentinel);
  // Present from the start, so that turning it on later never allocates.
  lua_pushboolean(L, 0);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kOff);

  lua_pushglobaltable(L);
  int g = lua_gettop(L);
  lua_pushcfunction(L, l_setmetatable);
  lua_setfield(L, g, "setmetatable");
  lua_pushcfunction(L, l_xpcall);
  lua_setfield(L, g, "xpcall");
  replace_with_closure(L, g, "collectgarbage", l_collectgarbage);
  lua_getfield(L, g, "coroutine");
  int co = lua_gettop(L);
  replace_with_closure(L, co, "create", l_make_coroutine);
  replace_with_closure(L, co, "wrap", l_make_coroutine);
  lua_settop(L, 0);
  return 0;
}

// Queues every table still marked (the end of the run finalizes them all, as closing the
// interpreter would) and calls them under the same limit.
int drain_all(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLinks);
  int links = lua_gettop(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kPending);
  int pending = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, links)) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, pending, static_cast<lua_Integer>(lua_rawlen(L, pending)) + 1);
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, links);
  }
  lua_settop(L, links - 1);
  return drain_finalizers(L);
}

}  // namespace

bool install_hook_guards(lua_State* L) {
  lua_pushcfunction(L, install);
  if (lua_pcall(L, 0, 0, 0) == LUA_OK) return true;
  lua_pop(L, 1);
  return false;
}

bool finalizers_pending(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kPending);
  bool any = lua_istable(L, -1) && lua_rawlen(L, -1) > 0;
  lua_pop(L, 1);
  return any;
}

void run_finalizers(PluginContext& ctx, std::uint64_t limit_ms) {
  if (!finalizers_pending(ctx.L)) return;
  lua_pushcfunction(ctx.L, drain_finalizers);
  guarded_call(ctx, 0, limit_ms, "in a finalizer");
}

void finalize_all(PluginContext& ctx, std::uint64_t limit_ms) {
  lua_State* L = ctx.L;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLinks);
  bool any = lua_istable(L, -1);
  if (any) {
    lua_pushnil(L);
    any = lua_next(L, -2) != 0;
    if (any) lua_pop(L, 2);
  }
  lua_pop(L, 1);
  if (any || finalizers_pending(L)) {
    lua_pushcfunction(L, drain_all);
    guarded_call(ctx, 0, limit_ms, "in a finalizer");
  }
  lua_pushboolean(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kOff);
}

}  // namespace tessoray::plugins::engine
