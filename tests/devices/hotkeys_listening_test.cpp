// Plugins' hotkeys as the platform decides them, against a recording double of the hotkey
// state; and listening, stopping and the device lists through the app's platform.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "core/state.hpp"
#include "devices/devices.hpp"
#include "devices/plugin_hotkeys.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using devices::HotkeyBindings;

// Keys are "Ctrl+<n>" (shortcut n), "Alt+<n>" (shortcut 1000 + n); anything else is refused as
// the parser would. Registering records each pass and fails the shortcuts another program holds.
struct FakeHotkeys : HotkeyBindings {
  std::set<std::uint32_t> held_elsewhere;
  int passes = 0;
  std::expected<std::uint32_t, std::string> parse_keys(std::string_view keys) override {
    if (keys.empty()) return std::unexpected(std::string("Pick a key."));
    if (keys.starts_with("Ctrl+")) return static_cast<std::uint32_t>(std::stoul(std::string(keys.substr(5))));
    if (keys.starts_with("Alt+")) return 1000 + static_cast<std::uint32_t>(std::stoul(std::string(keys.substr(4))));
    if (keys == "K") return std::unexpected(std::string("Add Ctrl or Alt to it: on its own (or with Shift) you couldn't type it anywhere else."));
    return std::unexpected(std::string("Tessoray can't use that key. Try another one."));
  }
  void register_all() override {
    std::lock_guard list(plugin_mu);
    std::lock_guard user(user_mu);
    ++passes;
    std::erase_if(user_bindings, [](auto& e) { return e.second.starts_with("plugin:"); });
    for (auto& b : plugin_bindings) {
      if (held_elsewhere.contains(b.shortcut)) {
        b.failure = "Another program (or the system) already uses this key.";
      } else {
        b.failure.reset();
        user_bindings[b.shortcut] = "plugin:" + std::to_string(b.shortcut);
      }
    }
  }
  std::size_t count(const std::string& plugin) {
    std::lock_guard l(plugin_mu);
    return std::count_if(plugin_bindings.begin(), plugin_bindings.end(), [&](auto& b) { return b.plugin == plugin; });
  }
};

TEST(PluginHotkeys, DecisionsAgainstPluginsTheUserAndTheSystem) {
  FakeHotkeys h;
  {
    std::lock_guard l(h.user_mu);
    h.user_bindings[7] = "user-scene-1";
  }
  h.held_elsewhere.insert(9);
  struct Step {
    const char* plugin;
    const char* keys;
    bool on;
    std::expected<std::uint32_t, std::string> want;
  } steps[] = {
      {"a", "Ctrl+5", true, 5u},
      {"b", "Ctrl+5", true, std::unexpected(std::string("Another plugin already uses this key."))},
      {"a", "Ctrl+5", true, 5u},  // again: the same number, no second binding
      {"a", "Ctrl+7", true, std::unexpected(std::string("Tessoray already uses this key for one of your hotkeys."))},
      {"a", "Ctrl+9", true, std::unexpected(std::string("Another program (or the system) already uses this key."))},
      {"a", "", true, std::unexpected(std::string("Pick a key."))},
      {"a", "K", true,
       std::unexpected(std::string("Add Ctrl or Alt to it: on its own (or with Shift) you couldn't type it anywhere else."))},
      {"b", "Ctrl+5", false, 5u},  // off answers the number even when nothing was removed
      {"a", "Alt+1", true, 1001u},
  };
  for (auto& s : steps) {
    auto r = devices::plugin_hotkey(h, s.plugin, std::string("Plugin ") + s.plugin, s.keys, s.on);
    EXPECT_EQ(r, s.want) << s.plugin << " " << s.keys << " " << s.on;
  }
  EXPECT_EQ(h.count("a"), 2u);  // Ctrl+5 and Alt+1; the refused ones left nothing behind
  EXPECT_EQ(h.count("b"), 0u);
  // A plugin binding in the user's map (as "plugin:") doesn't count as the user's own.
  EXPECT_EQ(devices::plugin_hotkey(h, "a", "Plugin a", "Ctrl+5", true), 5u);
  // Off removes only this plugin's binding of that combination.
  EXPECT_EQ(devices::plugin_hotkey(h, "a", "Plugin a", "Ctrl+5", false), 5u);
  EXPECT_EQ(h.count("a"), 1u);
}

TEST(PluginHotkeys, FortyInAllAcrossPlugins) {
  FakeHotkeys h;
  for (std::uint32_t i = 0; i < 40; ++i)
    ASSERT_EQ(devices::plugin_hotkey(h, i % 2 ? "a" : "b", "P", "Ctrl+" + std::to_string(100 + i), true), 100 + i);
  EXPECT_EQ(devices::plugin_hotkey(h, "c", "P", "Ctrl+300", true),
            std::unexpected(std::string("Plugins have too many hotkeys.")));
  // A combination a plugin already holds is still answered.
  EXPECT_EQ(devices::plugin_hotkey(h, "a", "P", "Ctrl+101", true), 101u);
  // Removing a plugin's bindings registers the rest again, once.
  int before = h.passes;
  devices::remove_plugin_hotkeys(h, "a");
  EXPECT_EQ(h.passes, before + 1);
  EXPECT_EQ(h.count("a"), 0u);
  EXPECT_EQ(h.count("b"), 20u);
  devices::remove_plugin_hotkeys(h, "a");
  EXPECT_EQ(h.passes, before + 1);  // nothing removed, nothing registered
}

TEST(PlatformListening, MidiListenersStopAndTheDeviceLists) {
  TestApp t;
  auto platform = t.app().state->plugins->platform();
  auto devices = devices::devices_shared(t.app());
  ASSERT_TRUE(devices);
  auto listening = [&] {
    std::lock_guard l(devices->midi_listeners_mu);
    return devices->midi_listeners;
  };
  ASSERT_TRUE(platform->set_listening("p1", "P1", "midi", true));
  ASSERT_TRUE(platform->set_listening("p2", "P2", "midi", true));
  EXPECT_EQ(listening(), (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(platform->midi_devices("midi").at("listening"), true);
  // Anything but the boolean true stops it.
  ASSERT_TRUE(platform->set_listening("p2", "P2", "midi", "yes"));
  EXPECT_EQ(listening(), (std::set<std::string>{"p1"}));
  EXPECT_EQ(platform->set_listening("p1", "P1", "radio", true).error(), "That isn't something Tessoray can listen to.");
  // Speech takes a list of texts (what it does with one is the speech tests' matter).
  EXPECT_EQ(platform->set_listening("p1", "P1", "speech", json::array{1}).error(),
            "That isn't something Tessoray can listen to.");

  // Hotkeys wait for the hotkey state; with it, a stopping plugin's hotkeys go too.
  EXPECT_FALSE(platform->hotkeys("p1", "P1", "Ctrl+1", true));
  auto h = std::make_shared<FakeHotkeys>();
  devices::set_hotkey_bindings(t.app(), h);
  EXPECT_EQ(platform->hotkeys("p1", "P1", "Ctrl+1", true), 1u);
  EXPECT_EQ(platform->hotkeys("p2", "P2", "Ctrl+2", true), 2u);
  platform->stop_listening("p1");
  EXPECT_TRUE(listening().empty());
  EXPECT_EQ(platform->midi_devices("midi").at("listening"), false);
  EXPECT_EQ(h->count("p1"), 0u);
  EXPECT_EQ(h->count("p2"), 1u);
  devices::set_hotkey_bindings(t.app(), nullptr);

  EXPECT_EQ(platform->midi_devices("lights"), json::array{});
  // This machine's ports, whichever there are.
  auto midi = platform->midi_devices("midi");
  EXPECT_TRUE(midi.at("inputs").is_array() && midi.at("outputs").is_array()) << json::serialize(midi);
  EXPECT_EQ(platform->midi_devices("cameras"), nullptr);
}

}  // namespace
}  // namespace tessoray::test
