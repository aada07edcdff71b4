// What the pages mirror into the core, read by plugins: the events and goals tables' functions
// of it, whose records sit in events.cpp and goals.cpp. (The money and channel tables are
// mirror.cpp's own.)
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

int l_events_recent(lua_State* L);
int l_goals_list(lua_State* L);
int l_goals_get(lua_State* L);
int l_goals_set(lua_State* L);
int l_goals_add(lua_State* L);

namespace money {
// The amount in the currency's own way ("$5.00", "-₹1,23,456.00", "12.00 SEK").
std::string format(double value, std::string_view currency);
}  // namespace money

}  // namespace tessoray::plugins::api
