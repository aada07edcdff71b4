// The core globals of a plugin's interpreter and the native-function prologue.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "plugins/lua_util.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::api {

// What each native function captures: its dotted name, its permission, and a small extra
// value (a log level, the repeat flag of the timers, an event family).
struct NativeFn {
  const char* name;
  const char* permission;  // nullptr: open to every plugin
  int extra = 0;
};

std::expected<void, std::string> register_core_api(lua_State* L, PluginContext& ctx);
const char* prelude_text();

// nothing, or the refusal text.
std::optional<std::string> check_permission(PluginContext& ctx, std::string_view permission, std::string_view label);
void count_api_call(PluginContext& ctx, const char* name);
// Steps 2 and 3 of every native call, after its arguments were read. Raises a refusal.
void prologue(lua_State* L, const NativeFn& fn);
// The NativeFn of the running native function.
const NativeFn& self(lua_State* L);
// Makes a new table, stores it as a global under `name` and leaves it on the stack.
void new_global_table(lua_State* L, const char* name);
// Stores a native function into the table at the top of the stack.
void add_native(lua_State* L, const NativeFn& fn, const char* field, lua_CFunction body);

// Replaces string.find, match, gmatch and gsub with versions that run under the watchdog.
void install_bounded_patterns(lua_State* L);

}  // namespace tessoray::plugins::api
