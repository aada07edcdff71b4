// Typed reads of what a plugin passes to a native function: its arguments by position and
// the fields of its option tables, the Lua side of `CommandContext::arg<T>`; and the JSON
// result most natives give back.
//
// arg<T> and opt<T> raise the interpreter's own "bad argument" error, which unwinds with
// longjmp and skips destructors: they are called first, before any C++ object of the native
// lives, and what they return needs no destructor. push_fields reads a table the Lua way
// (its metamethods run and may raise), so it comes before any C++ object too; field<T>
// then reads what it pushed and never raises.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plugins/runtime/lua_util.hpp"

namespace boost::json {
class value;
}

namespace tessoray::plugins::api {

// Argument kinds read only for their type: the value stays on the stack at `index`.
struct LuaFunction {
  int index;
};
struct LuaTable {
  int index;
};

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string_view> {
  static std::string_view read(lua_State* L, int i) {
    std::size_t n = 0;
    const char* p = luaL_checklstring(L, i, &n);
    return {p, n};
  }
};
template <>
struct ArgReader<double> {
  static double read(lua_State* L, int i) { return static_cast<double>(luaL_checknumber(L, i)); }
};
template <>
struct ArgReader<lua_Integer> {
  static lua_Integer read(lua_State* L, int i) { return luaL_checkinteger(L, i); }
};
template <>
struct ArgReader<LuaFunction> {
  static LuaFunction read(lua_State* L, int i) {
    luaL_checktype(L, i, LUA_TFUNCTION);
    return {i};
  }
};
template <>
struct ArgReader<LuaTable> {
  static LuaTable read(lua_State* L, int i) {
    luaL_checktype(L, i, LUA_TTABLE);
    return {i};
  }
};

// The argument at `i`, of type T; a missing or wrong one raises "bad argument #i to …".
template <class T>
T arg(lua_State* L, int i) {
  static_assert(std::is_trivially_destructible_v<T>, "a raising read must not leave a destructor to skip");
  return ArgReader<T>::read(L, i);
}

// The argument at `i` when it is neither absent nor nil; otherwise it must be a T.
template <class T>
std::optional<T> opt(lua_State* L, int i) {
  if (lua_isnoneornil(L, i)) return std::nullopt;
  return arg<T>(L, i);
}

// Lua's truth of the value at `i` (absent and nil are false).
inline bool truthy(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }

// Pushes the fields `names` of the table at `table` in their order (nils when the value there
// is not a table) and returns the stack index of the first. `what` names the table in the
// error of a stack that can't grow.
int push_fields(lua_State* L, int table, std::span<const char* const> names, const char* what);

// The value at `idx` when it has the type T, else none. Never raises. Texts come back with
// every invalid UTF-8 sequence replaced.
template <class T>
std::optional<T> field(lua_State* L, int idx);
template <>
inline std::optional<double> field<double>(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TNUMBER) return static_cast<double>(lua_tonumber(L, idx));
  return std::nullopt;
}
template <>
inline std::optional<bool> field<bool>(lua_State* L, int idx) {
  if (lua_isboolean(L, idx)) return lua_toboolean(L, idx) != 0;
  return std::nullopt;
}
template <>
inline std::optional<std::string> field<std::string>(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TSTRING) return sanitize_utf8(to_view(L, idx));
  return std::nullopt;
}

// The list at `idx` as texts: elements 1, 2 … up to the first nil, read raw; a number is
// written as Lua writes it. Any other element raises (through `raise`) naming `what`.
std::vector<std::string> text_list(lua_State* L, int idx, const char* what);

// Pushes a JSON value as the native's result; running out of memory raises.
void push_json(lua_State* L, const boost::json::value& v);

}  // namespace tessoray::plugins::api
