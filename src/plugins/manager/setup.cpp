// The plugin manager in the application: its place in the shared state, the Platform the
// app gives plugins, and the start-up steps (plugins
// folder, scan, SDK files, enabled plugins, then the "plugin-watch" thread), and their end
// at the app's end.
#include <boost/json.hpp>

#include "app/plugin_windows.hpp"
#include "app/window_events.hpp"
#include "core/appdata.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "devices/devices.hpp"
#include "devices/hotkey_events.hpp"
#include "devices/midi_events.hpp"
#include "plugins/runtime/host.hpp"
#include "plugins/manager/manager.hpp"
#include "plugins/manager/platform_impl.hpp"
#include "points/books.hpp"

namespace tessoray::plugins::manager {
namespace {
namespace json = boost::json;

Status setup_plugins(App& app) {
  auto* state = app_state_lookup(app);
  if (!state) return std::unexpected(AppError::message("the plugin manager needs the app state"));
  PluginManager::Options o;
  o.app_data = app_data_dir(app);
  o.platform = make_platform_impl(app);
  o.clock = &app.clock;
  App* a = &app;
  o.on_run = [a](const std::string& id, std::shared_ptr<PluginShared> run) {
    if (run) plugin_runs(*a).put(id, std::move(run));
    else plugin_runs(*a).remove(id);
  };
  o.close_windows = [a](const std::string& plugin, const std::vector<std::string>& keys) {
    app::close_plugin_windows_for_stop(*a, plugin, keys);
  };
  auto m = PluginManager::create(std::move(o));
  // Wallet changes reach plugins as "points.change" from now on, before any plugin starts;
  // the listener holds the manager weakly, so it goes quiet once the manager is gone.
  if (state->points)
    points::set_change_listener(*state->points,
                                [weak = std::weak_ptr<PluginManager>(m)](std::vector<json::value> changes) {
                                  if (auto mgr = weak.lock()) mgr->broadcast_events("points.change", std::move(changes));
                                });
  // Presses of plugins' hotkeys reach the plugins as their "hotkeys.press:" events.
  devices::set_hotkey_plugin_events(app, [weak = std::weak_ptr<PluginManager>(m)](const std::string& e,
                                                                                  const json::value& v) {
    if (auto mgr = weak.lock()) mgr->broadcast_event(e, v);
  });
  // MIDI input reaches the plugins that listen as "midi.message".
  devices::set_midi_plugin_events(app, [weak = std::weak_ptr<PluginManager>(m)](const json::value& v) {
    if (auto mgr = weak.lock()) mgr->broadcast_event("midi.message", v);
  });
  // Speech, captions and the other devices' events for plugins.
  devices::set_device_plugin_events(app, [weak = std::weak_ptr<PluginManager>(m)](const std::string& e,
                                                                                  const json::value& v) {
    if (auto mgr = weak.lock()) mgr->broadcast_event(e, v);
  });
  // A plugin window that goes tells its plugin ("__closed" on its surface).
  lib::set_plugin_ui_sender(app, [weak = std::weak_ptr<PluginManager>(m)](App&, const std::string& plugin,
                                                                          const std::string& target,
                                                                          const std::string& handler,
                                                                          const json::value& value) {
    if (auto mgr = weak.lock()) mgr->send_to_plugin(plugin, target, handler, value);
  });
  std::error_code ec;
  std::filesystem::create_directories(m->plugins_folder(), ec);
  m->rescan_plugins();
  m->refresh_sdk_files();
  m->start_enabled_plugins();
  state->plugins = std::move(m);
  return {};
}

Status setup_watcher(App& app) {
  if (auto* state = app_state_lookup(app); state && state->plugins) state->plugins->start_watcher();
  return {};
}

// The plugins end while the rest of the app still lives: their unload handlers and their
// ends reach the app's parts, which the process's end then destroys.
void stop_plugins_at_exit(App& app) {
  if (auto* state = app_state_lookup(app); state && state->plugins) state->plugins->stop_all();
}

}  // namespace

TESSORAY_EXIT_STEP(stop_plugins_at_exit);
TESSORAY_SETUP_STEP("plugins", lib::setup_order::kPlugins, setup_plugins);
TESSORAY_SETUP_STEP("plugin-folder watcher", lib::setup_order::kPluginWatcher, setup_watcher);

}  // namespace tessoray::plugins::manager
