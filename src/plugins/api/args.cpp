#include "plugins/api/args.hpp"

#include <cstdio>

#include "plugins/runtime/convert.hpp"

namespace tessoray::plugins::api {

int push_fields(lua_State* L, int table, std::span<const char* const> names, const char* what) {
  table = lua_absindex(L, table);
  luaL_checkstack(L, static_cast<int>(names.size()), what);
  int first = lua_gettop(L) + 1;
  for (const char* name : names) {
    if (lua_istable(L, table)) lua_getfield(L, table, name);
    else lua_pushnil(L);
  }
  return first;
}

namespace {

// A number as Lua writes it ("3", "2.5", "1.0"), made here rather than by the interpreter,
// which would allocate (and so could collect and raise) while C++ objects are alive.
std::string number_as_text(lua_State* L, int idx) {
  if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
  char buf[64];
  std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
  std::string out(buf);
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::vector<std::string> text_list(lua_State* L, int idx, const char* what) {
  std::vector<std::string> out;
  for (lua_Integer i = 1;; ++i) {
    int type = lua_rawgeti(L, idx, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      std::string found = luaL_typename(L, -1);
      lua_pop(L, 1);
      raise(L, std::string("error converting Lua ") + found + " to String (" + what + " element " +
                   std::to_string(i) + ")");
    }
    out.push_back(type == LUA_TNUMBER ? number_as_text(L, -1) : sanitize_utf8(to_view(L, -1)));
    lua_pop(L, 1);
  }
  return out;
}

void push_json(lua_State* L, const boost::json::value& v) {
  if (!engine::value_to_lua_protected(L, v)) raise(L, "not enough memory");
}

}  // namespace tessoray::plugins::api
