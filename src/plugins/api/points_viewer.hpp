// What the points and viewers tables share: a viewer argument read from Lua, and the books.
#pragma once
#include <memory>

#include "plugins/runtime/lua_util.hpp"
#include "points/books.hpp"
#include "points/lookup.hpp"

namespace tessoray::plugins::api {

// Where a viewer argument's parts sit on the stack once read. A table's `id` and `name` are
// read from its `author` table when it has one (a whole chat line), else from itself.
struct ViewerSlot {
  points::ViewerArg::Kind kind = points::ViewerArg::Kind::Other;
  int fields = 0;  // the pushed `id`, then `name`
  int text = 0;
};
// Reads the Lua way (metamethods run and may raise): call it before any C++ object lives.
ViewerSlot read_viewer(lua_State* L, int index);

struct Books {
  std::shared_ptr<points::PointsStore> points;
  std::shared_ptr<points::ViewerStore> viewers;
};
// The app's two books; raises when the host has none.
Books books_of(lua_State* L);
// The slot's viewer resolved to its key and display name; raises the refusal.
points::Resolved resolve(lua_State* L, const Books& b, const ViewerSlot& slot);

}  // namespace tessoray::plugins::api
