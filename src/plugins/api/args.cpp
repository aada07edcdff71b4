/*
 * Turns values on the Lua stack into C++ values for native functions, and a mismatch into an error
 * text that names the argument. The typed readers check the Lua type first, then convert, and on
 * failure go to bad_argument, which builds the text and leaves through raise. The list readers
 * walk a table with raw gets and pop each element before going on or raising, so the stack height
 * is unchanged. push_fields differs: it leaves its values on the stack for the caller.
 */
#include "plugins/api/args.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "plugins/runtime/convert.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tessoray::plugins::api {

// The index is made absolute before pushing, since a relative one such as -1 would mean the newest
// field from then on. Field i of names ends up at the returned index plus i, even when the value
// isn't a table, so callers can use fixed offsets.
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
  // Lua's own "%.14g", in the C way whatever the locale.
  std::string out = util::format_general(static_cast<double>(lua_tonumber(L, idx)), 14);
  // A float that prints as bare digits gets ".0" to stay apart from an integer: 3.0 formats as "3"
  // and becomes "3.0", while "1e+20" is left alone.
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// The value at idx must be a table, as lua_rawgeti doesn't check. A relative idx keeps working
// because each element is popped before the next get.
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

const char* lua_type_word(lua_State* L, int i) {
  switch (lua_type(L, i)) {
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, i) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    default: return "userdata";
  }
}

void bad_argument(lua_State* L, int n, const char* found, std::string_view target, std::string_view reason) {
  std::string text = "bad argument #" + std::to_string(n) + ": error converting Lua " + found + " to " +
                     std::string(target);
  if (!reason.empty()) text += " (" + std::string(reason) + ")";
  raise(L, text);
}

// A table with a __call metamethod is refused, as the raw type decides.
LuaFunction function_arg(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TFUNCTION) bad_argument(L, n, lua_type_word(L, n), "function");
  return {n};
}

std::optional<LuaFunction> optional_callback_arg(lua_State* L, int n) {
  if (lua_isnoneornil(L, n)) return std::nullopt;
  return function_arg(L, n);
}

LuaTable table_arg(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) bad_argument(L, n, lua_type_word(L, n), "table");
  return {n};
}

std::optional<LuaTable> optional_table_arg(lua_State* L, int n) {
  if (lua_isnoneornil(L, n)) return std::nullopt;
  return table_arg(L, n);
}

namespace {

constexpr const char* kNotNumber = "expected number or string coercible to number";
constexpr const char* kNotText = "expected string or number";

// The integer a number stands for, when it has no fraction and fits in 64 bits.
std::optional<std::int64_t> whole(double d) {
  // 2^63 is the first double past the range; every double below it and at least -2^63 fits.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != static_cast<double>(static_cast<std::int64_t>(d)))
    return std::nullopt;
  // The range test comes before the cast because converting an out-of-range double to an integer
  // is undefined in C++; NaN fails that test too. 2.0 gives 2, 2.5 gives none.
  return static_cast<std::int64_t>(d);
}


}  // namespace

std::int64_t integer_arg(lua_State* L, int n) {
  int type = lua_type(L, n);
  if (type == LUA_TNUMBER) {
    if (lua_isinteger(L, n)) return lua_tointeger(L, n);
    if (auto v = whole(lua_tonumber(L, n))) return *v;
    bad_argument(L, n, "number", "integer", "out of range");
  }
  if (type == LUA_TSTRING) {
    auto text = to_view(L, n);
    // Converted as Lua converts a string to a number, without the interpreter allocating.
    lua_Integer i = 0;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    // Looks behind blanks and signs, so " -0x10" is seen as hex and gives -16. A plain "010" is
    // read in base 10 and gives 10.
    auto lead = copy.find_first_not_of(" \t\n\r\f\v+-");
    bool hex = lead != std::string::npos && (copy.compare(lead, 2, "0x") == 0 || copy.compare(lead, 2, "0X") == 0);
    long long parsed = std::strtoll(copy.c_str(), &end, hex ? 16 : 10);
    auto trailing_space = [&](const char* p) {
      while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
      return *p == 0;
    };
    // strtoll reports overflow through errno, so such text goes on to the double path below, as do
    // "1e3" and "5.0", where it stops early.
    if (!copy.empty() && end != copy.c_str() && trailing_space(end) && errno == 0 &&
        (hex || copy.find_first_of(".eEnN") == std::string::npos)) {
      i = parsed;
      return i;
    }
    errno = 0;
    double d = util::c_strtod(copy.c_str(), &end);
    if (!copy.empty() && end != copy.c_str() && trailing_space(end)) {
      // "1e3" gives 1000 here, while "2.5" and "9223372036854775808" (2^63) end in the out of
      // range error.
      if (auto v = whole(d)) return *v;
      bad_argument(L, n, "string", "integer", "out of range");
    }
  }
  bad_argument(L, n, lua_type_word(L, n), "integer", kNotNumber);
}

double number_arg(lua_State* L, int n) {
  int type = lua_type(L, n);
  if (type == LUA_TNUMBER) return static_cast<double>(lua_tonumber(L, n));
  if (type == LUA_TSTRING) {
    std::string copy(to_view(L, n));
    char* end = nullptr;
    double d = util::c_strtod(copy.c_str(), &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // The whole text has to be used up apart from trailing blanks: "2.5 " gives 2.5, "2.5x" is an
    // error.
    if (!copy.empty() && end && *end == 0 && end != copy.c_str()) return d;
  }
  bad_argument(L, n, lua_type_word(L, n), "number", kNotNumber);
}

std::string text_arg(lua_State* L, int n) {
  int type = lua_type(L, n);
  if (type == LUA_TNUMBER) return number_as_text(L, n);
  if (type == LUA_TSTRING) {
    auto text = to_view(L, n);
    // Invalid UTF-8 is refused here rather than repaired, and the error then reads "error
    // converting Lua string to string".
    if (util::is_utf8(text)) return std::string(text);
  }
  bad_argument(L, n, lua_type_word(L, n), "string", kNotText);
}

std::vector<std::string> string_list_arg(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) bad_argument(L, n, lua_type_word(L, n), "table", "expected a list of strings");
  std::vector<std::string> out;
  for (lua_Integer i = 1;; ++i) {
    int type = lua_rawgeti(L, n, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    bool ok = type == LUA_TNUMBER || (type == LUA_TSTRING && util::is_utf8(to_view(L, -1)));
    if (!ok) {
      // The word is taken while the element is still on top. The error carries the table's
      // argument number, not the element's position.
      const char* found = lua_type_word(L, -1);
      lua_pop(L, 1);
      bad_argument(L, n, found, "string", kNotText);
    }
    out.push_back(type == LUA_TNUMBER ? number_as_text(L, -1) : std::string(to_view(L, -1)));
    lua_pop(L, 1);
  }
  return out;
}

std::optional<std::string> table_string_field(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  if (lua_type(L, table) != LUA_TTABLE) return std::nullopt;
  lua_pushstring(L, name);
  int type = lua_rawget(L, table);
  std::optional<std::string> out;
  // A number isn't converted here, unlike in text_arg: for {title = 5} the field title comes back
  // as absent.
  if (type == LUA_TSTRING) out = sanitize_utf8(to_view(L, -1));
  lua_pop(L, 1);
  return out;
}

void push_json(lua_State* L, const boost::json::value& v) {
  if (!engine::value_to_lua_protected(L, v)) raise(L, "not enough memory");
}

}  // namespace tessoray::plugins::api
