// The chat pop-out window: open, ready, close, and whether it is open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "app/settings.hpp"
#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "live/popout.hpp"

namespace tessoray::live::popout {
namespace asio = boost::asio;

void emit_changed(App& app, bool open) { lib::emit_to_main(app, "chat-popout://changed", boost::json::value(open)); }

void ready(App& app) {
  if (!app.shell.window_exists(kLabel)) return;
  auto visible = app.shell.is_visible(kLabel);
  // A hidden window is shown just when the shell gives a definite answer. With no answer, or for
  // one already visible, nothing happens, so a second call doesn't pull the focus back to the
  // pop-out.
  if (visible && !*visible) {
    (void)app.shell.show(kLabel);
    (void)app.shell.focus(kLabel);
  }
}

shell::WindowSpec window_spec() {
  shell::WindowSpec w;
  w.label = kLabel;
  w.url = "chat-popout/";
  w.title = "Tessoray Chat";
  w.width = 400;
  w.height = 680;
  w.min_width = 280;
  w.min_height = 260;
  w.resizable = true;
  w.decorations = false;
  // Created hidden, so an unfinished page isn't seen; ready() shows it later.
  w.visible = false;
  return w;
}

namespace {

// Keeps to one pop-out: if the window exists it is shown and focused, with no new window, event or
// timer. A failed creation returns its error before the event is sent.
asio::awaitable<Result<CommandOutput>> chat_popout_open(CommandContext& c) {
  App& app = c.app();
  if (app.shell.window_exists(kLabel)) {
    // Restoring a minimized window is what showing it does on this desktop.
    (void)app.shell.show(kLabel);
    (void)app.shell.focus(kLabel);
    co_return CommandOutput();
  }
  auto made = app.shell.create_window(window_spec());
  if (!made) co_return std::unexpected(made.error());
  // Applied while the window is still hidden, so the capture setting is in place before anything
  // shows.
  if (app.state) settings::apply_capture_to_window(app, kLabel, app.state->settings->get().captureHidden);
  emit_changed(app, true);
  // The page normally reports ready; the window still appears when it never does.
  asio::co_spawn(
      app.runtime.executor(),
      [&app]() -> asio::awaitable<void> {
        // If the page has reported by then, or the window was closed, ready() finds it visible or
        // gone and does nothing.
        co_await app.clock.sleep_for(std::chrono::seconds(3));
        ready(app);
      },
      asio::detached);
  co_return CommandOutput();
}

Result<CommandOutput> chat_popout_ready(CommandContext& c) {
  ready(c.app());
  return CommandOutput();
}

// Succeeds with no window too, and sends no event itself.
Result<CommandOutput> chat_popout_close(CommandContext& c) {
  if (c.app().shell.window_exists(kLabel)) (void)c.app().shell.close(kLabel);
  return CommandOutput();
}

Result<CommandOutput> chat_popout_is_open(CommandContext& c) {
  return CommandOutput(boost::json::value(c.app().shell.window_exists(kLabel)));
}

void register_popout(CommandTable& t) {
  t.add_task("chat_popout_open", chat_popout_open, true);
  t.add_now("chat_popout_ready", chat_popout_ready);
  t.add_now("chat_popout_close", chat_popout_close);
  t.add_now("chat_popout_is_open", chat_popout_is_open);
}

}  // namespace

TESSORAY_COMMAND_AREA("chat-popout", register_popout);

}  // namespace tessoray::live::popout
