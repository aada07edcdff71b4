// Plugin windows on the app's shell, and the Platform's window operations that plugins reach
// them through.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <future>

#include "app/plugin_windows.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "core/lib.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::app {
namespace asio = boost::asio;

namespace {

Services::PluginWindows& state(App& app) { return services(app).plugin_windows; }

int pixels(double v) { return static_cast<int>(std::lround(v)); }

// A window a stop asked to close and that is still there goes now, without telling any run.
// Whoever takes the label out of the stopping set does it, so it happens once.
void finish_stop_close(App& app, const std::string& label) {
  auto& s = state(app);
  {
    std::lock_guard l(s.mu);
    if (!s.stopping.erase(label)) return;
  }
  if (!app.shell.window_exists(label)) return;
  {
    std::lock_guard l(s.mu);
    s.silent.insert(label);
  }
  // The shells report the destruction before destroy returns.
  (void)app.shell.destroy(label);
  std::lock_guard l(s.mu);
  s.silent.erase(label);
}

asio::awaitable<void> reveal_later(App* app, std::string label, std::uint64_t number) {
  co_await app->clock.sleep_for(kPluginWindowReveal);
  app->shell.post_to_main([app, label, number] {
    {
      auto& s = state(*app);
      std::lock_guard l(s.mu);
      auto it = s.opened.find(label);
      if (it == s.opened.end() || it->second != number) return;
    }
    auto visible = app->shell.is_visible(label);
    if (!visible || *visible) return;
    (void)app->shell.show(label);
    (void)app->shell.focus(label);
  });
}

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.open_window = [a](const std::string& plugin, const std::string& key, const plugins::WindowOptions& o) {
    return open_plugin_window(*a, plugin, key, o);
  };
  parts.window_command = [a](const std::string& plugin, const std::string& key, const plugins::WindowCommand& c) {
    plugin_window_command(*a, plugin, key, c);
  };
}

}  // namespace

std::string plugin_window_label(const std::string& plugin, const std::string& key) {
  return "plugin__" + plugin + "__" + key;
}

std::expected<void, std::string> open_plugin_window(App& app, const std::string& plugin, const std::string& key,
                                                    const plugins::WindowOptions& o) {
  const std::string label = plugin_window_label(plugin, key);
  // A window an earlier run left closing is not this run's to take over.
  finish_stop_close(app, label);
  if (app.shell.window_exists(label)) return {};
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = kPluginWindowPage;
  spec.title = o.title;
  spec.width = pixels(o.width);
  spec.height = pixels(o.height);
  spec.min_width = pixels(std::min(o.min_width, o.width));
  spec.min_height = pixels(std::min(o.min_height, o.height));
  spec.resizable = o.resizable;
  spec.always_on_top = o.always_on_top;
  spec.visible = false;
  spec.decorations = false;  // the page draws its own title bar
  if (auto made = app.shell.create_window(spec); !made) return std::unexpected(made.error().text());
  // Before the window is ever shown.
  privacy::apply_capture_hidden(app, label);
  std::uint64_t number;
  {
    auto& s = state(app);
    std::lock_guard l(s.mu);
    number = ++s.next;
    s.opened[label] = number;
  }
  auto task = reveal_later(&app, label, number);
  asio::co_spawn(app.runtime.executor(), std::move(task), asio::detached);
  return {};
}

void plugin_window_command(App& app, const std::string& plugin, const std::string& key,
                           const plugins::WindowCommand& command) {
  app.shell.post_to_main([&app, label = plugin_window_label(plugin, key), command] {
    if (!app.shell.window_exists(label)) return;
    auto& sh = app.shell;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plugins::WindowCommand::Close>) {
            (void)sh.close(label);
          } else if constexpr (std::is_same_v<C, plugins::WindowCommand::Focus>) {
            (void)sh.unminimize(label);
            (void)sh.show(label);
            (void)sh.focus(label);
          } else {
            (void)sh.set_title(label, c.title);
          }
        },
        command.what);
  });
}

void close_plugin_windows_for_stop(App& app, const std::string& plugin, const std::vector<std::string>& keys) {
  std::vector<std::string> labels;
  for (auto& k : keys)
    if (auto label = plugin_window_label(plugin, k); app.shell.window_exists(label)) labels.push_back(std::move(label));
  if (labels.empty()) return;
  {
    auto& s = state(app);
    std::lock_guard l(s.mu);
    for (auto& label : labels) s.stopping.insert(label);
  }
  auto done = std::make_shared<std::promise<void>>();
  auto gone = done->get_future();
  app.shell.post_to_main([&app, labels, done] {
    for (auto& label : labels) finish_stop_close(app, label);
    done->set_value();
  });
  // Windows live on the main thread: a stop made there has closed them already; from any
  // other thread, the main thread may be busy, and the stop doesn't wait for ever.
  (void)gone.wait_for(kPluginWindowsGone);
}

bool plugin_window_gone(App& app, const std::string& label) {
  auto& s = state(app);
  std::lock_guard l(s.mu);
  s.opened.erase(label);
  return !s.silent.contains(label);
}

TESSORAY_PLATFORM_PART("windows", fill);

}  // namespace tessoray::app
