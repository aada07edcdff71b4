// The `on` and `off` functions every table of events shares: a record of a table's `on`
// names its family in `extra`, which decides what event names the table accepts.
#pragma once
#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

enum EventFamily { Chats, Stream, Bus, Obs, History, Events, Points, Goals, Donations };

// on(event, handler, options): adds a handler and returns its id.
int on_event(lua_State* L);
// off(id): removes a handler added with any table's `on`.
int off_event(lua_State* L);

}  // namespace tessoray::plugins::api
