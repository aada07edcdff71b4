// The node editor's window: built hidden, capture hiding applied before its first show, shown
// when its page is drawn (or three seconds after the build at the latest); an existing one is
// brought forward and told which plugin to show.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "app/settings.hpp"
#include "plugins/commands/record.hpp"

namespace tessoray::plugins::studio {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using Task = asio::awaitable<Result<CommandOutput>>;

constexpr const char* kLabel = "plugin-studio";
constexpr auto kRevealAfter = std::chrono::seconds(3);

// 1 to 64 of a-z, 0-9, "_" and "-"; anything else counts as no id.
bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-')) return false;
  return true;
}

}  // namespace

shell::WindowSpec window_builder(const std::optional<std::string>& id) {
  shell::WindowSpec w;
  w.label = kLabel;
  w.url = id ? "plugin-studio/?id=" + *id : "plugin-studio/";
  w.title = "Tessoray Node Editor";
  w.width = 1320;
  w.height = 840;
  w.min_width = 860;
  w.min_height = 560;
  w.resizable = true;
  w.visible = false;
  w.decorations = false;
  return w;
}

void show_studio(App& app) {
  if (!app.shell.window_exists(kLabel)) return;
  auto visible = app.shell.is_visible(kLabel);
  if (!visible || *visible) return;
  (void)app.shell.show(kLabel);
  (void)app.shell.focus(kLabel);
}

namespace {

Task plugin_studio_open(CommandContext& c) {
  if (auto ok = commands::only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(raw, c.opt<std::string>("id"));
  std::optional<std::string> id;
  if (raw && usable_id(*raw)) id = *raw;
  App& app = c.app();
  if (app.shell.window_exists(kLabel)) {
    (void)app.shell.unminimize(kLabel);
    (void)app.shell.show(kLabel);
    (void)app.shell.focus(kLabel);
    app.shell.emit(shell::EmitTarget::window(kLabel), "plugin-studio://open", id ? json::value(*id) : json::value(nullptr));
    co_return CommandOutput();
  }
  if (auto made = app.shell.create_window(window_builder(id)); !made) co_return std::unexpected(made.error());
  // Before the window is first shown, so a capture never sees it.
  privacy::apply_capture_hidden(app, kLabel);
  asio::co_spawn(
      app.runtime.executor(),
      [&app]() -> asio::awaitable<void> {
        co_await app.clock.sleep_for(kRevealAfter);
        show_studio(app);
      },
      asio::detached);
  co_return CommandOutput();
}

Result<CommandOutput> plugin_studio_ready(CommandContext& c) {
  show_studio(c.app());
  return CommandOutput();
}

Result<CommandOutput> plugin_studio_saved(CommandContext& c) {
  if (auto ok = commands::only_from(c, {"main", kLabel}); !ok) return std::unexpected(ok.error());
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  lib::emit_to_main(c.app(), "plugin-studio://saved", json::value(id));
  return CommandOutput();
}

void register_commands(CommandTable& t) {
  t.add_task("plugin_studio_open", plugin_studio_open);
  t.add_now("plugin_studio_ready", plugin_studio_ready);
  t.add_now("plugin_studio_saved", plugin_studio_saved);
}

}  // namespace
}  // namespace tessoray::plugins::studio

TESSORAY_COMMAND_AREA("plugin studio", tessoray::plugins::studio::register_commands);
