// The plugin table's functions of the toolkit: kept tables, updates, permissions asked for
// while running, and secrets. Their records sit in plugin.cpp with the rest of the table.
#pragma once
#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

int l_plugin_keep(lua_State* L);
int l_plugin_on_update(lua_State* L);
int l_plugin_has(lua_State* L);
int l_plugin_request(lua_State* L);
int l_plugin_secret(lua_State* L);

}  // namespace tessoray::plugins::api
