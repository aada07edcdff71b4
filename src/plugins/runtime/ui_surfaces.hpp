// What plugins draw: the app-wide store of surfaces (one JSON tree with its meta per plugin
// and target), announced to the pages as "plugin://ui"; and the reader that turns a plugin's
// Lua tree into that JSON, its functions into handler references.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins {
class Platform;
}

namespace tessoray::plugins::ui {

struct UiSurface {
  std::string plugin;
  std::string target;
  boost::json::value tree;
  boost::json::value meta;
};

// The object the pages get for a surface (the same in "plugin://ui" and in the snapshot).
boost::json::value surface_json(const UiSurface& s);

class UiRegistry {
 public:
  explicit UiRegistry(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}
  // The event goes out before the record is stored, never under the lock.
  void set_surface(const std::string& plugin, const std::string& target, boost::json::value tree,
                   boost::json::value meta);
  // Emits a null tree only when a record was there.
  void remove_surface(const std::string& plugin, const std::string& target);
  void clear_plugin_surfaces(const std::string& plugin);
  std::vector<UiSurface> snapshot_surfaces();
  std::optional<UiSurface> get_surface(const std::string& plugin, const std::string& target);

  // The overlay values a plugin last published (an empty set forgets it), for pages that start
  // listening after it did: they read them once with `overlay_values`.
  void keep_overlay_values(const std::string& plugin, boost::json::object values);
  boost::json::object overlay_values();

 private:
  std::shared_ptr<Platform> platform_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, UiSurface> surfaces_;
  std::map<std::string, boost::json::object> overlay_values_;
};

inline constexpr std::size_t kMaxTreeDepth = 24;
inline constexpr std::size_t kMaxTreeElements = 2000;
inline constexpr std::size_t kMaxTreeBytes = 400'000;
inline constexpr std::size_t kMaxTreeTextChars = 20'000;

// Turns one Lua function (at the top of the stack, popped) into a handler id, or fails.
using KeepHandler = std::function<std::expected<std::string, std::string>(lua_State*)>;

// The value at `idx` as the JSON the pages draw, within the depth, element and size limits.
std::expected<boost::json::value, std::string> surface_payload(lua_State* L, int idx, const KeepHandler& keep);

}  // namespace tessoray::plugins::ui
