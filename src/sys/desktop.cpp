#include "sys/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <mutex>

namespace tessoray::desk {

namespace {

// Errors on this connection (a window gone between two questions) are noted here instead of
// ending the process; errors on any other connection go to the handler installed before.
XErrorHandler g_previous = nullptr;
Display* g_own = nullptr;
bool g_failed = false;

int on_error(Display* d, XErrorEvent* e) {
  if (d == g_own) {
    g_failed = true;
    return 0;
  }
  return g_previous ? g_previous(d, e) : 0;
}

// One connection for the process, opened at the first question and kept; questions from
// several threads take turns on it.
struct Connection {
  std::mutex mu;
  Display* dpy = nullptr;
  bool tried = false;
  bool has_saver = false;
  XScreenSaverInfo* info = nullptr;

  Display* get() {
    if (tried) return dpy;
    tried = true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    dpy = XOpenDisplay(name);
    if (!dpy) return nullptr;
    g_own = dpy;
    g_previous = XSetErrorHandler(on_error);
    int event_base = 0, error_base = 0;
    has_saver = XScreenSaverQueryExtension(dpy, &event_base, &error_base);
    if (has_saver) info = XScreenSaverAllocInfo();
    return dpy;
  }
};

Connection& connection() {
  static Connection* c = new Connection();  // lives for the process
  return *c;
}

std::optional<unsigned long> window_property(Display* dpy, Window w, Atom property, Atom type) {
  g_failed = false;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) != Success)
    return std::nullopt;
  XSync(dpy, False);  // errors of the request arrive by now
  std::optional<unsigned long> out;
  if (!g_failed && data && actual == type && format == 32 && items >= 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<std::uint64_t> idle_ms() {
  auto& c = connection();
  std::lock_guard l(c.mu);
  Display* dpy = c.get();
  if (!dpy || !c.has_saver || !c.info) return std::nullopt;
  if (!XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), c.info)) return std::nullopt;
  return static_cast<std::uint64_t>(c.info->idle);
}

std::optional<std::uint32_t> foreground_pid() {
  auto& c = connection();
  std::lock_guard l(c.mu);
  Display* dpy = c.get();
  if (!dpy) return std::nullopt;
  Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
  Atom pid = XInternAtom(dpy, "_NET_WM_PID", True);
  if (active == None || pid == None) return std::nullopt;
  auto w = window_property(dpy, DefaultRootWindow(dpy), active, XA_WINDOW);
  if (!w || *w == 0) return std::nullopt;
  auto p = window_property(dpy, static_cast<Window>(*w), pid, XA_CARDINAL);
  if (!p || *p == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*p);
}

}  // namespace tessoray::desk
