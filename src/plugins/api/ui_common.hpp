// What the drawing tables share: the rule for the keys and ids a plugin chooses, and the
// default tree.
#pragma once
#include <string_view>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

// How many notifications with actions keep their callbacks.
inline constexpr std::size_t kNotifyRing = 30;

// 1 to 30 bytes of a-z, 0-9, "-" and "_": a window key or a Dashboard section id, which
// become parts of window labels and page addresses.
inline bool valid_ui_id(std::string_view s) {
  if (s.empty() || s.size() > 30) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// Pushes a new {type = "column"}.
inline void empty_column(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "column");
  lua_setfield(L, -2, "type");
}

}  // namespace tessoray::plugins::api
