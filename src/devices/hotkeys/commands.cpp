// The pages' hotkey commands, and the hotkeys made with the shared state, before any setup
// step, with the system's facility and the press handler installed.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "devices/hotkey_events.hpp"
#include "devices/hotkeys/hotkeys.hpp"

namespace tessoray::devices {

void set_hotkey_plugin_events(App& app, std::function<void(const std::string&, const boost::json::value&)> sink) {
  if (auto h = hotkeys::hotkeys_of(app)) h->set_plugin_sink(std::move(sink));
}

namespace hotkeys {

std::shared_ptr<Hotkeys> hotkeys_of(App& app) { return std::dynamic_pointer_cast<Hotkeys>(hotkey_bindings(app)); }

namespace {
Result<CommandOutput> hotkeys_set(CommandContext& c) {
  TRY_ASSIGN(list, c.arg<std::vector<Binding>>("list"));
  auto h = hotkeys_of(c.app());
  if (!h) return std::unexpected(AppError::message("Hotkeys aren't ready yet."));
  auto r = h->set(std::move(list));
  if (!r) return std::unexpected(AppError::message(r.error()));
  return CommandOutput::record(results_json(*r));
}

Result<CommandOutput> hotkeys_plugins(CommandContext& c) {
  auto h = hotkeys_of(c.app());
  if (!h) return CommandOutput(boost::json::array());
  return CommandOutput::record(h->plugins_json());
}

void register_hotkeys(CommandTable& t) {
  t.add_now("hotkeys_set", hotkeys_set);
  t.add_now("hotkeys_plugins", hotkeys_plugins);
}
}  // namespace

TESSORAY_COMMAND_AREA("hotkeys", register_hotkeys);

// Ends the hotkeys' system side (connection, thread) with the state that made them: nothing
// is pressed into an app that is gone.
struct Hold {
  App* app = nullptr;
  std::shared_ptr<Hotkeys> h;
  std::shared_ptr<Facility> facility;
  ~Hold() {
    if (!h) return;
    h->set_sinks({}, {});
    if (facility) facility->set_handler({});
    // The registry of the plugin platform may already be gone at the process's end, so the
    // entry stays; the system side (connection, thread) ends here.
    h->drop_facility();
  }
};

TESSORAY_STATE_BUILDER([](App& app, AppState& s) {
  auto facility = make_x11_facility();
  auto h = std::make_shared<Hotkeys>(facility);
  h->set_sinks([&app](const std::string& id) { lib::emit_to_main(app, "hotkey://pressed", boost::json::value(id)); },
               {});
  if (facility) {
    std::weak_ptr<Hotkeys> weak = h;
    facility->set_handler([weak](std::uint32_t n, bool pressed) {
      if (auto s = weak.lock()) s->on_pressed(n, pressed);
    });
  }
  set_hotkey_bindings(app, h);
  auto hold = std::make_shared<Hold>();
  hold->app = &app;
  hold->h = h;
  hold->facility = facility;
  s.hotkeys = std::move(hold);
});

}  // namespace hotkeys
}  // namespace tessoray::devices
