// What log's functions and print share.
#pragma once
#include <string>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

// The call's arguments as one console line: each as console text, separated by spaces.
std::string joined_args(lua_State* L);

}  // namespace tessoray::plugins::api
