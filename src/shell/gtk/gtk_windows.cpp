// The GTK shell's window operations (whether a window exists, showing, sizing, the monitors)
// and its opener, restart and exit.
#include <unistd.h>

#include "core/setup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_win.hpp"
#include "sys/file_manager.hpp"
#include "util/log.hpp"

namespace tessoray::shell {
namespace fs = std::filesystem;

// ---- window operations ----------------------------------------------------------------------

bool GtkShell::window_exists(std::string_view label) {
  // Reads the label set under its lock and not windows_, which belongs to the main thread, so a
  // caller on another thread gets its answer without waiting for that thread.
  std::lock_guard l(mu_);
  return labels_.contains(label);
}

// Returns a copy made under the lock, in the set's sorted order and not the order of creation. A
// window may come or go once the lock is released.
std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard l(mu_);
  return {labels_.begin(), labels_.end()};
}

// Three answers: no value for an unknown label, otherwise shown or hidden.
std::optional<bool> GtkShell::is_visible(std::string_view label) {
  return on_main_sync([&]() -> std::optional<bool> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
  });
}

// Looks the window up and acts on it in one main-thread step, so the record can't go away in
// between. The lambda may capture by reference because on_main_sync waits for it. The action is
// variadic so that a body with commas outside parentheses, such as the declarations in center,
// still passes as one argument.
#define ON_WINDOW(label, ...)               \
  return on_main_sync([&]() -> Status {     \
    Win* w = find(label);                   \
    if (!w) return missing(label);          \
    __VA_ARGS__;                            \
    return {};                              \
  })

Status GtkShell::show(std::string_view label) {
  // Showing alone would leave a minimized window iconified, so that state is cleared first.
  ON_WINDOW(label, (gtk_window_deiconify(w->window), gtk_widget_show(GTK_WIDGET(w->window))));
}
Status GtkShell::hide(std::string_view label) { ON_WINDOW(label, gtk_widget_hide(GTK_WIDGET(w->window))); }
// Presenting also shows a hidden window and restores a minimized one.
Status GtkShell::focus(std::string_view label) { ON_WINDOW(label, gtk_window_present(w->window)); }
Status GtkShell::unminimize(std::string_view label) { ON_WINDOW(label, gtk_window_deiconify(w->window)); }
Status GtkShell::set_title(std::string_view label, const std::string& title) {
  ON_WINDOW(label, gtk_window_set_title(w->window, title.c_str()));
}
// Asks as the title bar's close button does, so a delete-event handler can still refuse; success
// means only that the request was made. destroy below doesn't ask.
Status GtkShell::close(std::string_view label) { ON_WINDOW(label, gtk_window_close(w->window)); }
Status GtkShell::destroy(std::string_view label) { ON_WINDOW(label, gtk_widget_destroy(GTK_WIDGET(w->window))); }
Status GtkShell::set_inner_size(std::string_view label, Size size) {
  ON_WINDOW(label, gtk_window_resize(w->window, size.width, size.height));
}
Status GtkShell::center(std::string_view label) {
  ON_WINDOW(label, {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      int wd = 0, ht = 0;
      gtk_window_get_size(w->window, &wd, &ht);
      // The work area's origin is added because monitors share one coordinate space: a work area
      // at x 1920, 1920 wide, puts a 1280 wide window at 1920 + 640 / 2 = 2240. A window larger
      // than the area gets a negative offset and overhangs both sides equally.
      gtk_window_move(w->window, area.x + (area.width - wd) / 2, area.y + (area.height - ht) / 2);
    }
  });
}
#undef ON_WINDOW

std::optional<Size> GtkShell::outer_size(std::string_view label) {
  return on_main_sync([&]() -> std::optional<Size> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // The frame extents include the window manager's decorations, but exist only once the window
    // is realized. Before that, GTK's own size stands in, without the frame. Both are multiplied
    // by the scale factor: 1280 by 800 at scale 2 gives 2560 by 1600.
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return Size{r.width * scale, r.height * scale};
    }
    int wd = 0, ht = 0;
    gtk_window_get_size(w->window, &wd, &ht);
    return Size{wd * scale, ht * scale};
  });
}

std::optional<MonitorInfo> GtkShell::monitor(std::string_view label) {
  return on_main_sync([&]() -> std::optional<MonitorInfo> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // An unrealized window is on no monitor yet, so the primary one answers for it. A display may
    // name no primary, hence the fall back to the first monitor; with none at all the result is
    // empty, as for an unknown label.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle full, work;
    gdk_monitor_get_geometry(m, &full);
    gdk_monitor_get_workarea(m, &work);
    return MonitorInfo{{full.x * s, full.y * s, full.width * s, full.height * s},
                       {work.x * s, work.y * s, work.width * s, work.height * s}};
  });
}

std::vector<DisplayInfo> GtkShell::displays() {
  // Read on the main thread; a caller with a short time limit (a plugin) waits a tenth of a
  // second at most and gets nothing when the main thread is busy.
  auto result = std::make_shared<std::promise<std::vector<DisplayInfo>>>();
  auto answer = result->get_future();
  // The lambda holds its own share of the promise: after a timeout the caller's frame is gone, yet
  // the queued read still runs and sets the value.
  auto read = [result] {
    std::vector<DisplayInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    int n = d ? gdk_display_get_n_monitors(d) : 0;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      if (!m) continue;
      int s = gdk_monitor_get_scale_factor(m);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // Clamped before the cast, since a negative size would wrap to a huge unsigned one.
      out.push_back({static_cast<std::uint32_t>(std::max(0, g.width * s)), static_cast<std::uint32_t>(std::max(0, g.height * s)),
                     static_cast<double>(s)});
    }
    result->set_value(std::move(out));
  };
  // Queueing here and then waiting would block the very thread that has to run the read.
  if (on_main()) {
    read();
  } else {
    post_to_main(read);
    if (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) return {};
  }
  return answer.get();
}

// ---- opener, restart, exit --------------------------------------------------------------------

Status GtkShell::open_url(const std::string& url) {
  if (opts_.opener_mode.starts_with("record:")) {
    // Seven is the length of "record:", so "record:/tmp/a" names /tmp/a. Append mode keeps the
    // addresses of earlier calls.
    FILE* f = std::fopen(opts_.opener_mode.substr(7).c_str(), "a");
    if (!f) return std::unexpected(AppError::message("Couldn't record the address."));
    std::fprintf(f, "%s\n", url.c_str());
    std::fclose(f);
    return {};
  }
  if (opts_.opener_mode == "follow") {
    // Follows app links itself: the link arrives as a second start of this program.
    bool app_link = false;
    // The colon is part of the match, so a scheme "abc" doesn't accept "abcd:x". With no schemes
    // configured every address is refused.
    for (auto& s : config_.deep_link_schemes) app_link = app_link || url.starts_with(s + ":");
    if (!app_link) return std::unexpected(AppError::message("The test opener follows only app links."));
    const gchar* argv[] = {"/proc/self/exe", url.c_str(), nullptr};
    GError* err = nullptr;
    // Success means only that the process started. It finds the application name taken and passes
    // its arguments to this one, where run's command-line handler receives them.
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      std::string m = err->message;
      g_error_free(err);
      return std::unexpected(AppError::message(m));
    }
    return {};
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string m = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return std::unexpected(AppError::message(m));
  }
  return {};
}

Status GtkShell::open_path(const fs::path& path) { return desk::open_folder(path); }

// The file manager's D-Bus interface shows the item selected in its folder.
Status GtkShell::reveal_path(const fs::path& path) { return desk::show_item(path); }

// Under the program's own file, so that the process keeps its name (not "exe").
void GtkShell::restart() { restart_into(opts_.exe.empty() ? fs::path("/proc/self/exe") : opts_.exe); }

void GtkShell::restart_into(const fs::path& program) {
  // The path is copied because the work is queued, even from the main thread, and runs after this
  // call has returned.
  post_to_main([this, program] {
    save_window_state();
    // Give up the single-instance name first, so the new process becomes the first one.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    // The image is replaced without unwinding: what is still to be written goes now.
    if (app_) lib::run_exit_steps(*app_);
    // The pointers refer to the strings in opts_.argv, and execv needs the closing null. The first
    // argument stays the original one even when another program is started.
    std::vector<char*> argv;
    for (auto& a : opts_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails, as a success never returns.
    util::log("shell", std::string("could not restart: ") + std::strerror(errno));
  });
}

void GtkShell::exit(int code) {
  // Stored before the quit is queued, because run reads it once the main loop has ended. A code
  // other than 0 becomes the process's status; 0 leaves the application's own.
  exit_code_ = code;
  post_to_main([this] {
    save_window_state();
    g_application_quit(G_APPLICATION(gapp_));
  });
}

std::optional<fs::path> GtkShell::app_data_dir() { return opts_.app_data; }

}  // namespace tessoray::shell
