// What the GTK shell's files share beyond its public header: a window's record and running
// work on the main thread and waiting for it.
#pragma once
#include <boost/json.hpp>

#include <future>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_stops.hpp"

namespace tessoray::shell {

struct GtkShell::Win {
  GtkShell* shell = nullptr;
  std::string label;
  WindowDefinition def;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event -> listener ids
  bool loaded = false;
  std::vector<std::function<void(bool)>> on_loaded;
  // Geometry for the window-state file.
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, minimized = false;
  PageStops stops;
};

template <class F>
auto GtkShell::on_main_sync(F fn) -> decltype(fn()) {
  if (on_main()) return fn();
  std::promise<decltype(fn())> p;
  auto fut = p.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return fut.get();
}

// A text as a JSON string literal, for a script.
inline std::string js_string(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

}  // namespace tessoray::shell
