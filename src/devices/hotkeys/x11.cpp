// Global shortcuts on X11: a connection and a thread of our own, so the facility needs
// nothing of the window toolkit and works under any display the process is given. Every
// Xlib call happens on that thread; callers hand it work and wait for the answer.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "devices/hotkeys/hotkeys.hpp"
#include "util/log.hpp"

namespace tessoray::devices::hotkeys {

namespace {

KeySym keysym_of(std::uint32_t code) {
  if (code >= 5 && code <= 14) return XK_0 + (code - 5);
  if (code >= 19 && code <= 44) return XK_a + (code - 19);
  if (code >= 84 && code <= 93) return XK_KP_0 + (code - 84);
  if (code >= 160 && code <= 183) return XK_F1 + (code - 160);
  switch (code) {
    case 0: return XK_grave;
    case 1: return XK_backslash;
    case 2: return XK_bracketleft;
    case 3: return XK_bracketright;
    case 4: return XK_comma;
    case 15: return XK_equal;
    case 45: return XK_minus;
    case 46: return XK_period;
    case 47: return XK_apostrophe;
    case 48: return XK_semicolon;
    case 49: return XK_slash;
    case 52: return XK_BackSpace;
    case 53: return XK_Caps_Lock;
    case 57: return XK_Return;
    case 62: return XK_space;
    case 63: return XK_Tab;
    case 72: return XK_Delete;
    case 73: return XK_End;
    case 75: return XK_Home;
    case 76: return XK_Insert;
    case 77: return XK_Next;
    case 78: return XK_Prior;
    case 79: return XK_Down;
    case 80: return XK_Left;
    case 81: return XK_Right;
    case 82: return XK_Up;
    case 83: return XK_Num_Lock;
    case 94: return XK_KP_Add;
    case 99: return XK_KP_Decimal;
    case 100: return XK_KP_Divide;
    case 101: return XK_KP_Enter;
    case 102: return XK_KP_Equal;
    case 109: return XK_KP_Multiply;
    case 113: return XK_KP_Subtract;
    case 114: return XK_Escape;
    case 117: return XK_Print;
    case 118: return XK_Scroll_Lock;
    case 119: return XK_Pause;
    case 131: return XF86XK_AudioPlay;
    case 133: return XF86XK_AudioStop;
    case 134: return XF86XK_AudioNext;
    case 135: return XF86XK_AudioPrev;
    case 138: return XF86XK_AudioLowerVolume;
    case 139: return XF86XK_AudioMute;
    case 140: return XF86XK_AudioRaiseVolume;
    case 206: return XF86XK_AudioPause;
    case 207: return XF86XK_AudioPlay;
    default: return NoSymbol;
  }
}

unsigned x_mods(std::uint32_t number) {
  auto m = number >> 16;
  unsigned out = 0;
  if (m & kAlt) out |= Mod1Mask;
  if (m & kControl) out |= ControlMask;
  if (m & kShift) out |= ShiftMask;
  if (m & kSuper) out |= Mod4Mask;
  return out;
}

// Caps Lock and Num Lock change a key event's state: each combination is grabbed with them
// too, so it works whatever the lock keys say.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kUsedMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Xlib reports a refused grab through the process's error handler; only the facility's
// thread grabs, and it reads the flag right after its own XSync.
std::atomic<bool> g_refused{false};
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_refused = true;
  return 0;
}

class X11Facility final : public Facility {
 public:
  X11Facility(Display* d) : dpy_(d), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    root_ = DefaultRootWindow(dpy_);
    thread_ = std::thread([this] { run(); });
  }
  ~X11Facility() override {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(dpy_);
    ::close(wake_);
  }
  bool register_combination(std::uint32_t number) override {
    return call([this, number] { return grab(number); });
  }
  void unregister_all() override {
    call([this] {
      for (auto& [key, n] : grabbed_)
        for (auto v : kLockVariants) XUngrabKey(dpy_, key.first, key.second | v, root_);
      grabbed_.clear();
      XSync(dpy_, False);
      return true;
    });
  }
  void set_handler(Handler h) override {
    std::lock_guard l(handler_mu_);
    handler_ = std::move(h);
  }

 private:
  bool call(std::function<bool()> fn) {
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(fn));
    auto f = task->get_future();
    {
      std::lock_guard l(mu_);
      work_.push_back([task] { (*task)(); });
    }
    poke();
    return f.get();
  }
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  bool grab(std::uint32_t number) {
    auto sym = keysym_of(number & 0xFFFF);
    if (sym == NoSymbol) return false;
    KeyCode key = XKeysymToKeycode(dpy_, sym);
    if (key == 0) return false;
    auto mods = x_mods(number);
    g_refused = false;
    auto old = XSetErrorHandler(on_x_error);
    for (auto v : kLockVariants) XGrabKey(dpy_, key, mods | v, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    bool refused = g_refused.exchange(false);
    if (refused) {
      for (auto v : kLockVariants) XUngrabKey(dpy_, key, mods | v, root_);
      XSync(dpy_, False);
      g_refused = false;
    }
    XSetErrorHandler(old);
    if (refused) return false;
    grabbed_[{key, mods}] = number;
    return true;
  }
  void run() {
    XSelectInput(dpy_, root_, KeyPressMask | KeyReleaseMask);
    // Without this a held key repeats as release-press pairs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    XFlush(dpy_);
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        auto it = grabbed_.find({static_cast<KeyCode>(ev.xkey.keycode), ev.xkey.state & kUsedMods});
        if (it == grabbed_.end()) continue;
        Handler h;
        {
          std::lock_guard l(handler_mu_);
          h = handler_;
        }
        if (h) h(it->second, ev.type == KeyPress);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard l(mu_);
        work.swap(work_);
      }
      for (auto& w : work) w();
      if (!work.empty()) continue;
      ::poll(fds, 2, -1);
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
  }

  Display* dpy_;
  Window root_;
  int wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  std::mutex handler_mu_;
  Handler handler_;
  std::map<std::pair<KeyCode, unsigned>, std::uint32_t> grabbed_;
};
}  // namespace

std::shared_ptr<Facility> make_x11_facility() {
  // In a Wayland session the grabs are XWayland's: its root window hears keys only while one
  // of its own (X11) windows has the keyboard, never while a Wayland window does, this
  // program's own windows among them (GTK draws them on Wayland there).
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  Display* d = display && *display ? XOpenDisplay(display) : nullptr;
  if (wayland && *wayland)
    util::log("hotkeys", d ? "under Wayland, global hotkeys work only while an X11 window has the keyboard"
                           : "under Wayland without an X11 display, there are no global hotkeys");
  if (!d) return nullptr;
  return std::make_shared<X11Facility>(d);
}

}  // namespace tessoray::devices::hotkeys
