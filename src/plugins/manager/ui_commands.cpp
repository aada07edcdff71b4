// The pages' half of plugin interfaces: the store of surfaces for a page that just loaded,
// the events a page sends back, and a plugin window brought up once its page is ready.
#include <boost/json.hpp>

#include "app/window_events.hpp"
#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::plugins::ui_commands {
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxName = 100;
constexpr std::size_t kMaxValue = 65'536;

Result<CommandOutput> plugin_ui_snapshot(CommandContext& c) {
  // A plugin's window gets what its own plugin drew, and nothing of the others'.
  std::optional<std::string> only;
  if (auto window = c.window(); window && window->starts_with("plugin__")) {
    auto parts = lib::split_plugin_label(*window);
    only = parts ? parts->first : std::string();
  }
  json::array out;
  auto* state = app_state_lookup(c.app());
  if (state && state->plugins)
    for (auto& s : state->plugins->surfaces()->snapshot_surfaces())
      if (!only || s.plugin == *only) out.push_back(ui::surface_json(s));
  return CommandOutput(std::move(out));
}

// The overlay values of the running plugins, by plugin id, as "plugin://overlay" last carried
// them: a page that starts after a plugin published its values reads them here once.
Result<CommandOutput> plugin_overlay_values(CommandContext& c) {
  auto* state = app_state_lookup(c.app());
  if (!state || !state->plugins) return CommandOutput(json::object{});
  return CommandOutput(state->plugins->surfaces()->overlay_values());
}

Result<CommandOutput> plugin_ui_event(CommandContext& c) {
  TRY_ASSIGN(plugin, c.arg<std::string>("plugin"));
  TRY_ASSIGN(target, c.arg<std::string>("target"));
  TRY_ASSIGN(handler, c.arg<std::string>("handler"));
  TRY_ASSIGN(value, c.opt<json::value>("value"));
  if (target.size() > kMaxName || handler.size() > kMaxName)
    return std::unexpected(AppError::message("That isn't a valid interface event."));
  json::value v = value ? std::move(*value) : json::value(nullptr);
  if (json::serialize(v).size() > kMaxValue) return std::unexpected(AppError::message("That value is too big."));
  auto* state = app_state_lookup(c.app());
  if (state && state->plugins) state->plugins->send_to_plugin(plugin, target, handler, std::move(v));
  return CommandOutput();
}

Result<CommandOutput> plugin_window_ready(CommandContext& c) {
  TRY_ASSIGN(label, c.arg<std::string>("label"));
  if (label.size() < 8 || !label.starts_with("plugin__")) return CommandOutput();
  auto& shell = c.app().shell;
  if (!shell.window_exists(label)) return CommandOutput();
  auto visible = shell.is_visible(label);
  if (!visible || *visible) return CommandOutput();
  (void)shell.show(label);
  (void)shell.focus(label);
  return CommandOutput();
}

void register_commands(CommandTable& t) {
  t.add_now("plugin_ui_snapshot", plugin_ui_snapshot);
  t.add_now("plugin_ui_event", plugin_ui_event);
  t.add_now("plugin_overlay_values", plugin_overlay_values);
  t.add_now("plugin_window_ready", plugin_window_ready);
}

}  // namespace
}  // namespace tessoray::plugins::ui_commands

TESSORAY_COMMAND_AREA("plugin interfaces", tessoray::plugins::ui_commands::register_commands);
