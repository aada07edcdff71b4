/*
 * Holds the surfaces and overlay values that plugins publish, and converts a Lua tree into the
 * JSON a surface stores. Conversion enters at surface_payload, which runs a Walk: value handles
 * one Lua value and hands tables to table, which calls value again for the contents, and the first
 * error ends the walk. In the registry one mutex guards both maps, readers get copies, and events
 * go out while the mutex is free.
 */
#include "plugins/runtime/ui_surfaces.hpp"

#include <boost/json.hpp>
#include <cmath>

#include "plugins/runtime/platform.hpp"
#include "util/text.hpp"

namespace tessoray::plugins::ui {
namespace json = boost::json;

// Copies the fields, so set_surface can emit this object and still move the surface into the map
// afterwards.
json::value surface_json(const UiSurface& s) {
  return json::object{{"plugin", s.plugin}, {"target", s.target}, {"tree", s.tree}, {"meta", s.meta}};
}

void UiRegistry::set_surface(const std::string& plugin, const std::string& target, json::value tree,
                             json::value meta) {
  UiSurface s{plugin, target, std::move(tree), std::move(meta)};
  platform_->emit("plugin://ui", surface_json(s));
  std::lock_guard l(mu_);
  surfaces_.insert_or_assign({plugin, target}, std::move(s));
}

void UiRegistry::remove_surface(const std::string& plugin, const std::string& target) {
  bool removed;
  {
    std::lock_guard l(mu_);
    removed = surfaces_.erase({plugin, target}) > 0;
  }
  if (removed) platform_->emit("plugin://ui", json::object{{"plugin", plugin}, {"target", target}, {"tree", nullptr}});
}

// Gathers the targets first, because remove_surface locks the same non-recursive mutex and erases
// the entry an iterator would stand on. Keys sort by plugin first, so one plugin's entries are
// adjacent and the loop stops at the next plugin.
void UiRegistry::clear_plugin_surfaces(const std::string& plugin) {
  std::vector<std::string> targets;
  {
    std::lock_guard l(mu_);
    for (auto it = surfaces_.lower_bound({plugin, ""}); it != surfaces_.end() && it->first.first == plugin; ++it)
      targets.push_back(it->first.second);
  }
  for (auto& t : targets) remove_surface(plugin, t);
}

std::vector<UiSurface> UiRegistry::snapshot_surfaces() {
  std::lock_guard l(mu_);
  std::vector<UiSurface> out;
  out.reserve(surfaces_.size());
  for (auto& [k, s] : surfaces_) out.push_back(s);
  return out;
}

std::optional<UiSurface> UiRegistry::get_surface(const std::string& plugin, const std::string& target) {
  std::lock_guard l(mu_);
  auto it = surfaces_.find({plugin, target});
  if (it == surfaces_.end()) return std::nullopt;
  return it->second;
}

// Replaces the plugin's whole set instead of merging: a and b followed by a alone leaves only a.
void UiRegistry::keep_overlay_values(const std::string& plugin, boost::json::object values) {
  std::lock_guard l(mu_);
  if (values.empty()) overlay_values_.erase(plugin);
  else overlay_values_[plugin] = std::move(values);
}

boost::json::object UiRegistry::overlay_values() {
  std::lock_guard l(mu_);
  boost::json::object out;
  for (auto& [plugin, values] : overlay_values_) out[plugin] = values;
  return out;
}

namespace {

constexpr const char* kTooDeep = "the interface is nested too deeply (or a table contains itself)";

const char* kind_name(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, idx) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return "userdata";
    default: return "other";
  }
}

struct Walk {
  lua_State* L;
  const KeepHandler& keep;
  std::size_t count = 0;

  std::expected<json::value, std::string> value(int idx, std::size_t depth) {
    // The root has depth 0, so depths 0 to 24 pass and 25 fails.
    if (depth > kMaxTreeDepth) return std::unexpected(kTooDeep);
    // Scalars and field values count as well as nodes: {type="text", "hi", size=2} costs three,
    // since table reads the type string itself.
    if (++count > kMaxTreeElements) return std::unexpected("the interface has more than 2000 elements");
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
      case LUA_TNIL: return json::value(nullptr);
      case LUA_TBOOLEAN: return json::value(lua_toboolean(L, idx) != 0);
      case LUA_TNUMBER: {
        if (lua_isinteger(L, idx)) return json::value(static_cast<std::int64_t>(lua_tointeger(L, idx)));
        double d = lua_tonumber(L, idx);
        if (!std::isfinite(d)) return json::value(nullptr);
        // Whole floats become integers: 3.0 is sent as 3, while 2.5 stays a double. Below 9e15,
        // which is just under 2^53, whole doubles are exact and the cast can't overflow.
        if (std::trunc(d) == d && std::fabs(d) < 9e15) return json::value(static_cast<std::int64_t>(d));
        return json::value(d);
      }
      case LUA_TSTRING: {
        const std::string text = sanitize_utf8(to_view(L, idx));
        return json::value(util::first_chars(text, kMaxTreeTextChars));
      }
      case LUA_TFUNCTION: {
        // The handler pops the function it is given, so it gets a copy and the original stays for
        // the caller to pop.
        lua_pushvalue(L, idx);
        auto id = keep(L);
        if (!id) return std::unexpected(id.error());
        return json::object{{"$h", *id}};
      }
      case LUA_TTABLE: return table(idx, depth);
      default: return std::unexpected(std::string("a ") + kind_name(L, idx) + " can't be part of an interface");
    }
  }

  // Needs an absolute idx, since the pushes here would shift a relative one. A string under type
  // makes the table a node, whose positional items become children; otherwise it is read as an
  // array or a plain object. Access is raw, so no metamethod runs.
  std::expected<json::value, std::string> table(int idx, std::size_t depth) {
    if (!lua_checkstack(L, 6)) return std::unexpected(kTooDeep);
    lua_Unsigned n = lua_rawlen(L, idx);
    lua_rawgetfield(idx, "type");
    bool node = lua_type(L, -1) == LUA_TSTRING;
    if (node) {
      json::object o;
      o["type"] = sanitize_utf8(to_view(L, -1));
      lua_pop(L, 1);
      json::array children;
      for (lua_Unsigned i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, static_cast<lua_Integer>(i));
        // Skips false as well as nil, so a conditional child written as (show and node) simply
        // vanishes when show is false. Skipped items don't use up the element count.
        if (lua_isnil(L, -1) || (lua_isboolean(L, -1) && !lua_toboolean(L, -1))) {
          lua_pop(L, 1);
          continue;
        }
        auto c = value(-1, depth + 1);
        lua_pop(L, 1);
        if (!c) return c;
        children.push_back(std::move(*c));
      }
      lua_pushnil(L);
      while (lua_next(L, idx)) {
        if (lua_type(L, -2) != LUA_TSTRING || to_view(L, -2) == "type") {
          lua_pop(L, 1);
          continue;
        }
        auto v = value(-1, depth + 1);
        if (!v) {
          lua_pop(L, 2);
          return v;
        }
        o[sanitize_utf8(to_view(L, -2))] = std::move(*v);
        lua_pop(L, 1);
      }
      // Positional children replace a field named children; that field survives only when there
      // are none.
      if (!children.empty()) o["children"] = std::move(children);
      return o;
    }
    lua_pop(L, 1);
    if (is_array(L, idx, n)) {
      json::array a;
      for (lua_Unsigned i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, static_cast<lua_Integer>(i));
        auto v = value(-1, depth + 1);
        lua_pop(L, 1);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    json::object o;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
      std::string key;
      int kt = lua_type(L, -2);
      // An integer key becomes decimal text, so 10 turns into "10", while a float key such as 1.5
      // ends in the error below.
      if (kt == LUA_TNUMBER && lua_isinteger(L, -2)) key = std::to_string(lua_tointeger(L, -2));
      else if (kt == LUA_TSTRING) key = sanitize_utf8(to_view(L, -2));
      else {
        std::string kind = kind_name(L, -2);
        lua_pop(L, 2);
        return std::unexpected("a table with a " + kind + " key can't be part of an interface");
      }
      auto v = value(-1, depth + 1);
      if (!v) {
        lua_pop(L, 2);
        return v;
      }
      o[key] = std::move(*v);
      lua_pop(L, 1);
    }
    return o;
  }

  void lua_rawgetfield(int idx, const char* name) {
    lua_pushstring(L, name);
    lua_rawget(L, idx);
  }
};

}  // namespace

std::expected<json::value, std::string> surface_payload(lua_State* L, int idx, const KeepHandler& keep) {
  Walk w{L, keep};
  int top = lua_gettop(L);
  auto v = w.value(idx, 0);
  lua_settop(L, top);
  if (!v) return v;
  // The limit applies to the serialized text, so quotes, keys and escapes count too. The message
  // rounds down: 500000 bytes reads as 488 KB.
  auto size = json::serialize(*v).size();
  if (size > kMaxTreeBytes)
    return std::unexpected("the interface is too big (" + std::to_string(size / 1024) + " KB; the limit is 390 KB)");
  return v;
}

}  // namespace tessoray::plugins::ui
