// The peer of the benches that turn plugin values into text: Debian's lua-cjson in a plain
// Lua 5.4 state.
#pragma once
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <string>

namespace tessoray::bench {

// A plain Lua state with lua-cjson loaded as the global CJSON, then `script` run in it (the
// data the peer encodes); null with `error` set when either failed.
inline lua_State* cjson_state(const char* script, std::string& error) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const char* setup = R"LUA(
package.cpath = "/usr/lib/x86_64-linux-gnu/lua/5.4/?.so;" .. package.cpath
CJSON = require("cjson")
)LUA";
  if (luaL_dostring(L, setup) != LUA_OK || luaL_dostring(L, script) != LUA_OK) {
    error = lua_tostring(L, -1);
    lua_close(L);
    return nullptr;
  }
  return L;
}

}  // namespace tessoray::bench
