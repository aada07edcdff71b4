// The application shell the core talks to: windows, web views, events, the opener and
// process restart. The GTK shell shows real windows; the headless shell serves tests and
// the runner.
#pragma once
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace tessoray::shell {

// Where an event goes: every window, or the one window with this label.
struct EmitTarget {
  static EmitTarget all() { return {}; }
  static EmitTarget window(std::string label) { return {std::move(label)}; }
  std::optional<std::string> label;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct MonitorInfo {
  Rect full;       // physical pixels
  Rect work_area;  // physical pixels
};
// One display of the desktop, in physical pixels, with its scale factor when known.
struct DisplayInfo {
  std::uint32_t width = 0, height = 0;
  std::optional<double> scale;
};

// What the configuration says about a window the shell creates.
struct WindowSpec {
  std::string label;
  std::string url;  // the page path, e.g. "/splash.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true, decorations = true, resizable = true, center = false;
  bool always_on_top = false, skip_taskbar = false, transparent = false, focus = true;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main (event-loop) thread; from that thread it may run at once.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Delivers an event to the target web views' listeners. Any thread.
  virtual void emit(const EmitTarget& target, std::string_view event, const boost::json::value& payload) = 0;
  // The same with the payload already written as compact JSON text (a large payload the
  // caller wrote once). A shell that delivers values reads the text back.
  virtual void emit_text(const EmitTarget& target, std::string_view event, std::string payload_json) {
    emit(target, event, boost::json::parse(payload_json));
  }

  // Window operations, by label. Any thread; they hop to the main thread as needed.
  virtual bool window_exists(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Restores a minimized window. A shell whose windows can't be minimized (the headless
  // one) has nothing to restore; a shell with real windows overrides this.
  virtual Status unminimize(std::string_view label) {
    if (!window_exists(label))
      return std::unexpected(AppError::message("There is no window called " + std::string(label) + "."));
    return {};
  }
  // Sets the window's title (a window drawn without the system's frame keeps it for the
  // desktop's window lists).
  virtual Status set_title(std::string_view label, const std::string& title) {
    if (!window_exists(label))
      return std::unexpected(AppError::message("There is no window called " + std::string(label) + "."));
    return {};
  }
  // A close request, as when the user closes the window.
  virtual Status close(std::string_view label) = 0;
  virtual Status destroy(std::string_view label) = 0;
  virtual Status center(std::string_view label) = 0;
  virtual std::optional<Size> outer_size(std::string_view label) = 0;
  virtual Status set_inner_size(std::string_view label, Size size) = 0;
  virtual std::optional<MonitorInfo> monitor(std::string_view label) = 0;
  // Every display of the desktop; empty when the shell can't tell (any thread).
  virtual std::vector<DisplayInfo> displays() { return {}; }

  // The opener: an address in the system browser, or a path shown in the file manager.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal_path(const std::filesystem::path& path) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;

  // Restarts the process with its arguments; does not return on success.
  virtual void restart() = 0;
  // Starts `program` with this process's arguments in place of this process (an update
  // restarts into the version now current). A shell that can't replace its process
  // restarts as it can.
  virtual void restart_into(const std::filesystem::path& program) { restart(); }
  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;

  // The per-user application-data folder the shell resolves; none when it can't.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
};

}  // namespace tessoray::shell
