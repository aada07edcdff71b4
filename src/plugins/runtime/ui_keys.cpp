// The callbacks a plugin's drawings hold, by UI key, and the one drawing step that converts
// a tree, keeps its functions and stores the surface.
#include <boost/json.hpp>

#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::engine {
namespace json = boost::json;

void replace_key_callbacks(PluginContext& ctx, const std::string& key, KeyCallbacks callbacks) {
  // The old set is released after the new one is in place: its references go with it.
  auto old = std::exchange(ctx.ui_callbacks[key], std::move(callbacks));
}

void forget_key_callbacks(PluginContext& ctx, const std::string& key) { ctx.ui_callbacks.erase(key); }

std::expected<void, std::string> keep_surface_callbacks(PluginContext& ctx, const std::string& key, int tree_index,
                                                        std::optional<json::value> meta, KeyCallbacks callbacks) {
  tree_index = lua_absindex(ctx.L, tree_index);
  // A window keeps its close callback, and a dialog its result callback, across a redraw
  // that brings none.
  std::vector<std::string> carried;
  if (auto old = ctx.ui_callbacks.find(key); old != ctx.ui_callbacks.end())
    for (const char* name : {"__closed", "__result"})
      if (!callbacks.contains(name))
        if (auto e = old->second.find(name); e != old->second.end()) {
          callbacks.emplace(name, std::move(e->second));
          old->second.erase(e);
          carried.push_back(name);
        }
  std::uint64_t counter = 0;
  auto payload = ui::surface_payload(ctx.L, tree_index, [&](lua_State* L) -> std::expected<std::string, std::string> {
    auto id = "h" + std::to_string(++counter);
    callbacks.insert_or_assign(id, LuaRef::take(L));
    return id;
  });
  if (!payload) {
    if (!carried.empty()) {
      auto& old = ctx.ui_callbacks[key];
      for (auto& name : carried) old.emplace(name, std::move(callbacks.at(name)));
    }
    return std::unexpected(payload.error());
  }
  replace_key_callbacks(ctx, key, std::move(callbacks));
  auto& reg = *ctx.shared->surfaces;
  json::value m = nullptr;
  if (meta) m = std::move(*meta);
  else if (auto had = reg.get_surface(ctx.shared->id, key)) m = std::move(had->meta);
  reg.set_surface(ctx.shared->id, key, std::move(*payload), std::move(m));
  return {};
}

}  // namespace tessoray::plugins::engine
