// The ui and chats tables' functions that extend the app itself: pages, commands, menu items,
// chat menu items and viewer decorations. Their records sit in ui.cpp and chats.cpp.
#pragma once
#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

int l_page(lua_State* L);
int l_remove_page(lua_State* L);
int l_command(lua_State* L);
int l_context_menu(lua_State* L);
// The record's `extra` picks what is removed: 0 a command, 1 a menu item, 2 a chat menu item.
int l_remove_item(lua_State* L);
int l_chat_menu(lua_State* L);
int l_decorate(lua_State* L);
int l_undecorate(lua_State* L);

}  // namespace tessoray::plugins::api
