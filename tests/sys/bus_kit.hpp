// Real services on private buses for the desktop tests: a bus of its own standing in for the
// system bus, python3-dbusmock's mocks, and programs started beside the test. Readiness is
// awaited as the bus reports it (a name appearing), never by sleeping.
#pragma once
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace tessoray::test::bus {

// A program started beside the test, ended with it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << argv[0];
    if (rc != 0) pid_ = 0;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Runs a command and gives its output.
inline std::string run(const std::string& cmd, bool with_errors = true) {
  std::string out;
  FILE* f = ::popen((cmd + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = address.empty()
                           ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                           : g_dbus_connection_new_for_address_sync(
                                 address.c_str(),
                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, &err);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  return c;
}

// Waits until `name` has an owner (or stops having one) on the bus at `address` (the
// session bus when empty), driven by the bus's own announcements.
inline bool wait_name(const std::string& address, const std::string& name, bool present = true,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GDBusConnection* c = connect(address);
  struct Wait {
    bool present;
    bool done = false;
  } w{present};
  guint watch = 0;
  if (c) {
    watch = g_bus_watch_name_on_connection(
        c, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
          auto* w = static_cast<Wait*>(p);
          if (w->present) w->done = true;
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
          auto* w = static_cast<Wait*>(p);
          if (!w->present) w->done = true;
        },
        &w, nullptr);
  }
  auto until = std::chrono::steady_clock::now() + limit;
  GSource* tick = g_timeout_source_new(100);  // wakes the loop to look at the limit
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, ctx);
  while (c && !w.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  if (watch) g_bus_unwatch_name(watch);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  if (c) g_object_unref(c);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return w.done;
}

// A bus of its own (a session-type daemon) to stand in for the system bus.
class PrivateBus {
 public:
  PrivateBus() {
    auto out = run("dbus-daemon --session --fork --print-address=1 --print-pid=1", false);
    auto nl = out.find('\n');
    address_ = out.substr(0, nl);
    pid_ = std::atoi(out.substr(nl + 1).c_str());
    EXPECT_TRUE(address_.starts_with("unix:")) << out;
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

}  // namespace tessoray::test::bus
