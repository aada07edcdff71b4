#include "app/window_events.hpp"

#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "core/lib.hpp"

namespace tessoray::lib {
namespace json = boost::json;

namespace {

constexpr std::string_view kPluginPrefix = "plugin__";

struct Hooks {
  std::mutex mu;
  MinimizedApplier minimized;
  PluginUiSender plugin_ui;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// The labels of the windows minimized now: the web view is adjusted only when this
// changes, not at every resize.
struct MinimizedSet {
  std::mutex mu;
  std::set<std::string, std::less<>> labels;
};
MinimizedSet& minimized_set() {
  static MinimizedSet s;
  return s;
}

void on_resized(App& app, const WindowEvent& e) {
  const bool minimized = e.minimized.value_or(false);
  bool was;
  {
    auto& s = minimized_set();
    std::lock_guard l(s.mu);
    was = s.labels.contains(e.label);
    if (minimized && !was) s.labels.insert(e.label);
    if (!minimized && was) s.labels.erase(e.label);
  }
  if (minimized == was) return;
  if (!app.shell.window_exists(e.label)) return;
  MinimizedApplier fn;
  {
    std::lock_guard l(hooks().mu);
    fn = hooks().minimized;
  }
  if (!fn) return;
  // The web view lives on the main thread; the change runs there after this handler.
  app.shell.post_to_main([&app, fn, label = e.label, minimized] { fn(app, label, minimized); });
}

void destroy_belongings_of_main(App& app) {
  auto& sh = app.shell;
  if (sh.window_exists("chat-popout")) (void)sh.destroy("chat-popout");
  for (const auto& label : sh.window_labels())
    if (label.starts_with(kPluginPrefix)) (void)sh.destroy(label);
  if (sh.window_exists("plugin-studio")) (void)sh.destroy("plugin-studio");
}

void on_destroyed(App& app, const WindowEvent& e) {
  {
    // A window that is gone is no longer minimized, so a later window with the same label
    // sleeps at its first minimize.
    auto& s = minimized_set();
    std::lock_guard l(s.mu);
    s.labels.erase(e.label);
  }
  if (e.label == "chat-popout") {
    emit_to_main(app, "chat-popout://changed", json::value(false));
    return;
  }
  if (e.label == "main") {
    destroy_belongings_of_main(app);
    return;
  }
  if (auto parts = split_plugin_label(e.label)) {
    PluginUiSender fn;
    {
      std::lock_guard l(hooks().mu);
      fn = hooks().plugin_ui;
    }
    if (fn) fn(app, parts->first, "window:" + parts->second, "__closed", json::value(nullptr));
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_plugin_label(const std::string& label) {
  if (!label.starts_with(kPluginPrefix)) return std::nullopt;
  std::string rest = label.substr(kPluginPrefix.size());
  auto at = rest.find("__");
  if (at == std::string::npos) return std::nullopt;
  std::string id = rest.substr(0, at), key = rest.substr(at + 2);
  if (id.empty() || key.empty()) return std::nullopt;
  return std::pair{std::move(id), std::move(key)};
}

bool is_marked_minimized(const std::string& label) {
  auto& s = minimized_set();
  std::lock_guard l(s.mu);
  return s.labels.contains(label);
}

void set_minimized_applier(MinimizedApplier fn) {
  std::lock_guard l(hooks().mu);
  hooks().minimized = std::move(fn);
}

void set_plugin_ui_sender(PluginUiSender fn) {
  std::lock_guard l(hooks().mu);
  hooks().plugin_ui = std::move(fn);
}

void on_window_event(App& app, const WindowEvent& e) {
  switch (e.kind) {
    case WindowEvent::Kind::Resized: on_resized(app, e); break;
    case WindowEvent::Kind::Destroyed: on_destroyed(app, e); break;
    case WindowEvent::Kind::Other: break;
  }
}

}  // namespace tessoray::lib
