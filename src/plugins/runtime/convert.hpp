// Values between Lua and JSON, and Lua values as console text.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::engine {

inline constexpr std::size_t kMaxDepth = 24;

// Converts the value at `idx`. `budget` is the caller's element budget, decreased by the
// values converted; the text the value makes (its strings and keys, as compact JSON would
// write them) may be no bigger than the plugin's memory limit. The error is one of the
// fixed messages; callers raise it in Lua.
std::expected<boost::json::value, std::string> lua_to_value(lua_State* L, int idx, std::size_t depth,
                                                            std::size_t& budget);
// Pushes the JSON value as a Lua value. Only an allocation failure raises (in Lua).
void value_to_lua(lua_State* L, const boost::json::value& v);
// Pushes the value in protected mode; false (nothing pushed) when the interpreter couldn't.
bool value_to_lua_protected(lua_State* L, const boost::json::value& v);
// The value at `idx` as console text: at most 4000 characters, then U+2026.
std::string console_text(lua_State* L, int idx);
// The console texts of the values `first` to `last`, joined by `separator` and cut as one
// console line is (4000 characters, then U+2026); only what the cut keeps is ever built.
std::string console_line(lua_State* L, int first, int last, char separator);
// The Lua type name used in messages ("integer" and "number" are told apart).
const char* value_type_name(lua_State* L, int idx);
// Shortest round-trip decimal text, never in exponent form.
std::string number_text(double d);

}  // namespace tessoray::plugins::engine
