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

// ---- Readers with the uniform argument error ----
// These raise "bad argument #<n>: error converting Lua <type> to <target>", with the
// reason in brackets behind it for texts, integers and lists; <type> is the Lua type of what
// was found ("nil" for a missing argument, "integer" and "number" apart). They raise as C++
// exceptions (see `raise`), so they may run while the native's objects live.

// The Lua type of the value at `i` as the argument errors name it.
const char* lua_type_word(lua_State* L, int i);
[[noreturn]] void bad_argument(lua_State* L, int n, const char* found, std::string_view target,
                               std::string_view reason = {});
// A function (required).
LuaFunction function_arg(lua_State* L, int n);
// A function, or none for nil or a missing argument.
std::optional<LuaFunction> optional_callback_arg(lua_State* L, int n);
// A table (required).
LuaTable table_arg(lua_State* L, int n);
// A table, or none for nil or a missing argument.
std::optional<LuaTable> optional_table_arg(lua_State* L, int n);
// A 64-bit integer: integers, numbers without a fraction inside the range, and strings that
// convert to such a number.
std::int64_t integer_arg(lua_State* L, int n);
// A number: numbers, and strings that convert to one.
double number_arg(lua_State* L, int n);
// A text: a valid UTF-8 string, or a number taken as its text.
std::string text_arg(lua_State* L, int n);
// The sequence part of a table (index 1 up to the first nil), each element read as a text.
std::vector<std::string> string_list_arg(lua_State* L, int n);
// The text field `name` of the table at `table`, read raw; any other value is absent.
// Invalid UTF-8 is replaced. Never raises.
std::optional<std::string> table_string_field(lua_State* L, int table, const char* name);

// Pushes a JSON value as the native's result; running out of memory raises.
void push_json(lua_State* L, const boost::json::value& v);

}  // namespace tessoray::plugins::api
