// redeems: the list of a plugin's redeems that the Points page shows. The toolkit's Lua
// functions keep the redeems themselves and hand their list to the native half here.
#include <boost/json.hpp>

#include "plugins/api/table.hpp"
#include "plugins/runtime/convert.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

namespace json = boost::json;
using engine::context_of;

namespace {

constexpr std::size_t kListBudget = 50'000;

int l_list(lua_State* L) {
  lua_settop(L, 1);
  prologue(L, self(L));
  std::size_t budget = kListBudget;
  auto items = engine::lua_to_value(L, 1, 0, budget);
  if (!items) raise(L, items.error());
  auto& ctx = context_of(L);
  auto& surfaces = *ctx.shared->surfaces;
  if (items->is_array() && !items->get_array().empty())
    surfaces.set_surface(ctx.manifest.id, "redeems", json::object{{"type", "redeems"}, {"items", std::move(*items)}},
                         json::object{{"pluginName", ctx.manifest.name}});
  else
    surfaces.remove_surface(ctx.manifest.id, "redeems");
  return 0;
}

const Function kFunctions[] = {
    {"redeems.__list", "points", native<l_list>, "(items)"},
    {"redeems.add", "points", nullptr, "(spec)"},
    {"redeems.remove", nullptr, nullptr, "(name)"},
    {"redeems.list", nullptr, nullptr, "()"},
};

}  // namespace

extern const Table redeems_table{"redeems", kFunctions};

}  // namespace tessoray::plugins::api
