// The plugin API as data. Every global table a plugin finds is a list of records, one per
// function, kept in the table's own file in this folder; registration walks the tables, and
// the SDK test reads the same records, so a function and its description can't drift apart.
//
// Adding a function is one record in its table's file (and its description in
// sdk/tessoray.d.lua); adding a table is a file with its records and one line in tables.cpp.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::api {

struct Function {
  // The dotted name a plugin calls ("storage.get"); the name of a global function has no dot.
  const char* name;
  // nullptr: open to every plugin. A function written in Lua checks nothing itself: its
  // permission is that of the native functions it calls.
  const char* permission;
  // The native body (wrapped in `native<>`); nullptr for a function the table writes in Lua.
  lua_CFunction body;
  // The parameter list as the SDK description shows it, parentheses included: "(key, default)".
  const char* params;
  // A small value the body reads through self(): a log level, the timers' repeat flag, an
  // event family.
  int extra = 0;
};

struct Table {
  // The global's name; nullptr for the functions that are globals themselves.
  const char* name;
  std::span<const Function> functions;
  // Values that are not functions, set while the table is on top of the stack.
  void (*fields)(lua_State* L, PluginContext& ctx) = nullptr;
  // The Lua that writes the table's Lua functions. It runs after every native is in place;
  // the scripts of all tables run as one chunk, in table order.
  std::string_view script = {};
  // Lua of the toolkit, run after every table's script as the "=toolkit" chunk, in table
  // order: what is built on the natives and the prelude (the canvas on its frame function).
  std::string_view toolkit = {};
};

// Every table, in the order of registration.
std::span<const Table* const> tables();

// Makes the globals of every table in the interpreter (as a protected call).
std::expected<void, std::string> register_core_api(lua_State* L, PluginContext& ctx);
// The tables' scripts as one text.
const char* prelude_text();
// The tables' toolkit parts as one text.
const char* toolkit_text();

// nothing, or the refusal text.
std::optional<std::string> check_permission(PluginContext& ctx, std::string_view permission, std::string_view label);
void count_api_call(PluginContext& ctx, const char* name);
// Steps 2 and 3 of every native call, after its arguments were read: refuses a call made
// while the interpreter closes or without the function's permission, and counts the call.
void prologue(lua_State* L, const Function& fn);
// Refuses the calls of finalizers run while the interpreter closes: the run is over. (The
// prologue does this too; for natives that run no prologue.)
void refuse_while_closing(lua_State* L);
// The record of the running native function.
const Function& self(lua_State* L);

}  // namespace tessoray::plugins::api
