// Plugins' global hotkeys as the platform decides them: one list of plugin bindings beside
// the user's own, 40 in all across plugins, a combination held by one plugin only and never
// one the user bound. The hotkeys area keeps the bindings and registers them with the system;
// until it exists the platform refuses plugin hotkeys.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray {
struct App;
}

namespace tessoray::devices {

inline constexpr std::size_t kPluginHotkeyLimit = 40;

struct PluginBinding {
  std::string plugin;
  std::string name;
  std::string keys;
  std::optional<std::string> failure;  // why the system refused it, after registering
  std::uint32_t shortcut = 0;
};

// The hotkey state the platform works on. Lock order: the plugin list, then the user's map.
class HotkeyBindings {
 public:
  virtual ~HotkeyBindings() = default;
  // The combination's shortcut number (equal combinations, equal numbers), or the refusal.
  virtual std::expected<std::uint32_t, std::string> parse_keys(std::string_view keys) = 0;
  // Registers the user's bindings, then every plugin binding, with the system, writing each
  // plugin binding's failure (or clearing it). Takes the locks itself.
  virtual void register_all() = 0;

  std::mutex plugin_mu;
  std::vector<PluginBinding> plugin_bindings;
  std::mutex user_mu;
  // Shortcut number -> binding id; plugin bindings show as "plugin:" + the number.
  std::map<std::uint32_t, std::string> user_bindings;
};

// Turns a plugin's hotkey on or off; the shortcut number, or the refusal.
std::expected<std::uint32_t, std::string> plugin_hotkey(HotkeyBindings& h, const std::string& plugin,
                                                        const std::string& name, const std::string& keys, bool on);
// Removes every binding of the plugin; registers the rest again when one was removed.
void remove_plugin_hotkeys(HotkeyBindings& h, const std::string& plugin);

// The app's hotkey state, registered by the hotkeys area; none before.
void set_hotkey_bindings(App& app, std::shared_ptr<HotkeyBindings> h);
std::shared_ptr<HotkeyBindings> hotkey_bindings(App& app);

}  // namespace tessoray::devices
