/*
 * Holds two independent blocks, a logind descriptor and a screen saver cookie, for as long as a
 * set of requester names isn't empty. set() edits the set and starts or wakes a detached holder
 * thread, which makes the slow bus calls with the mutex released and stores their results under
 * it. That thread shares ownership of State, so the state can outlive KeepAwake; the destructor
 * asks the thread to stop and waits until it has let the holds go.
 */
#include "sys/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "util/log.hpp"

namespace tessoray::awake {

namespace {
constexpr const char* kWho = "Tessoray";
constexpr const char* kWhy = "A plugin asked to keep the computer awake";

// Takes ownership of e and frees it, so the caller must not touch it afterwards; null gives a
// general text.
std::string take_error(GError* e) {
  std::string m = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

// logind's block of sleep and idle: held as long as the returned descriptor is open.
std::optional<int> hold_sleep(std::string& why) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    why = take_error(err);
    return std::nullopt;
  }
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    why = take_error(err);
    return std::nullopt;
  }
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
  // duplicates the entry, so the result stays open after the list is released and the caller has
  // to close it.
  int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    why = err ? take_error(err) : "no descriptor came back";
    return std::nullopt;
  }
  return fd;
}

std::optional<std::uint32_t> hold_screen(std::string& why) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    why = take_error(err);
    return std::nullopt;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kWho, kWhy),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    why = take_error(err);
    return std::nullopt;
  }
  guint32 cookie = 0;
  g_variant_get(r, "(u)", &cookie);
  g_variant_unref(r);
  return cookie;
}

void release_screen(std::uint32_t cookie) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) util::log("keep-awake", "could not let the screen saver go: " + take_error(err));
  g_object_unref(bus);
}

}  // namespace

struct KeepAwake::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> requesters;
  bool running = false;  // a holder thread exists
  bool retry = false;    // a request came while a hold was missing
  bool stop = false;
  std::optional<int> sleep_fd;
  std::optional<std::uint32_t> screen_cookie;

  // The holder: takes what it can, waits, and lets go once nobody asks any more.
  void run() {
    std::unique_lock l(mu);
    for (;;) {
      while (!stop && !requesters.empty()) {
        // Cleared before the bus calls, not after them: a request that comes while they run sets
        // it again, and the wait below then returns at once for another try.
        retry = false;
        bool need_sleep = !sleep_fd, need_screen = !screen_cookie;
        if (need_sleep || need_screen) {
          l.unlock();
          std::string why_sleep, why_screen;
          std::optional<int> fd;
          std::optional<std::uint32_t> cookie;
          if (need_sleep && !(fd = hold_sleep(why_sleep)))
            util::log("keep-awake", "could not keep the computer from sleeping: " + why_sleep);
          if (need_screen && !(cookie = hold_screen(why_screen)))
            util::log("keep-awake", "could not keep the screen on: " + why_screen);
          l.lock();
          // Only successes are stored, so one hold can stand while the other is still missing and
          // waits for a later request.
          if (fd) sleep_fd = fd;
          if (cookie) screen_cookie = cookie;
        }
        cv.wait(l, [&] { return stop || requesters.empty() || retry; });
      }
      // Both fields are emptied under the lock before the slow calls, so held() stops reporting
      // the holds and a set() in the meantime sees them as missing.
      auto fd = std::exchange(sleep_fd, std::nullopt);
      auto cookie = std::exchange(screen_cookie, std::nullopt);
      l.unlock();
      if (fd) ::close(*fd);
      if (cookie) release_screen(*cookie);
      l.lock();
      // Someone may have asked again while the holds were let go.
      if (stop || requesters.empty()) break;
    }
    // Cleared under the same lock as the check that ended the loop, so a set() is either seen by
    // that check or finds no thread and starts one.
    running = false;
    cv.notify_all();
  }
};

KeepAwake::KeepAwake() : st_(std::make_shared<State>()) {}

KeepAwake::~KeepAwake() {
  std::unique_lock l(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->cv.wait(l, [&] { return !st_->running; });
}

void KeepAwake::set(const std::string& requester, bool on) {
  std::lock_guard l(st_->mu);
  if (on) st_->requesters.insert(requester);
  else st_->requesters.erase(requester);
  if (st_->requesters.empty()) {
    st_->cv.notify_all();
    return;
  }
  // A removal that leaves other requesters gets here too, so it also starts a thread if an earlier
  // start failed.
  if (!st_->running) {
    st_->running = true;
    try {
      std::thread([st = st_] {
        pthread_setname_np(pthread_self(), "keep-awake");
        st->run();
      }).detach();
    } catch (const std::exception&) {
      // The requester stays in the set, so the next call that leaves the set non-empty tries the
      // start again.
      st_->running = false;
    }
    return;
  }
  if (on && (!st_->sleep_fd || !st_->screen_cookie)) {
    st_->retry = true;
    st_->cv.notify_all();
  }
}

KeepAwake::Held KeepAwake::held() const {
  std::lock_guard l(st_->mu);
  return {st_->sleep_fd.has_value(), st_->screen_cookie.has_value()};
}

}  // namespace tessoray::awake
