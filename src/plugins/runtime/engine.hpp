// The plugin thread: one OS thread per running plugin, owning its sandboxed interpreter,
// its message queue and its timers, under a memory limit and a watchdog.
#pragma once
#include <pthread.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "live/records.hpp"
#include "plugins/runtime/console.hpp"
#include "plugins/runtime/lua_util.hpp"
#include "plugins/runtime/manifest.hpp"
#include "plugins/runtime/platform.hpp"
#include "plugins/runtime/storage.hpp"
#include "util/clock.hpp"

namespace tessoray::plugins {

struct PluginContext;

namespace msg {
struct Event {
  std::string name;
  boost::json::value payload;
};
struct UiEvent {
  std::string target, id;
  boost::json::value payload;
};
struct HttpResponse {
  PluginHttpAnswer answer;
  std::uint64_t request = 0;
};
struct Callback {
  Outcome result;
  std::uint64_t id = 0;
  // The run the answer was meant for, when the answer says so; an answer for an earlier run
  // of the plugin is dropped.
  std::optional<std::uint64_t> run;
};
// Work run on the plugin's own thread against its context: what a table's area hands the
// plugin (chat lines, the middleware pass), and tools and tests. A new kind of work is a
// task, not a new message.
struct Task {
  std::function<void(PluginContext&)> fn;
};
struct Repl {
  std::string code;
  std::function<void(std::string, bool)> reply;
};
struct Granted {
  std::string permission;
};
struct Stop {};
}  // namespace msg

using PluginMessage =
    std::variant<msg::Event, msg::UiEvent, msg::HttpResponse, msg::Callback, msg::Repl, msg::Granted, msg::Stop, msg::Task>;

// A plugin's queue. It is bounded so that a stuck plugin cannot grow memory outside its
// interpreter's limit: when `kQueueCapacity` messages wait, a new message is dropped (the
// newest one, never those already waiting), counted in the run's `queue_dropped`, and its
// reply, if it has one, is never answered. Stop is always admitted.
class PluginQueue {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;
  explicit PluginQueue(util::Clock& clock, std::size_t capacity = kQueueCapacity)
      : clock_(clock), capacity_(capacity) {}
  enum class Sent { Queued, Full, Closed };
  Sent send(PluginMessage m);
  enum class Recv { Message, TimedOut, Disconnected };
  Recv recv(PluginMessage& out, util::Clock::Duration timeout);
  // The receiver is gone: waiting messages are discarded and later sends refused.
  void close();
  // No sender is left (the run's owner let go): the receiver sees "disconnected".
  void disconnect();
  std::size_t size();
  // For tests and tools driving a virtual clock: waits (real time, at most `timeout`) until
  // the receiver is waiting for a moment still ahead of the clock, i.e. has done all the
  // work that was due.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  util::Clock& clock_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PluginMessage> q_;
  bool closed_ = false, disconnected_ = false;
  std::condition_variable idle_cv_;
  bool waiting_ = false;
  util::Clock::TimePoint wait_target_{};
};

// Kept tables between runs of a plugin, for the life of the process.
namespace keep_store {
void put(const std::string& id, boost::json::value v);
std::optional<boost::json::value> take(const std::string& id);
}  // namespace keep_store

struct Handler {
  LuaRef fn;
  std::uint64_t id = 0;
  bool backlog = false;
};

struct PluginTimer {
  LuaRef fn;
  std::optional<std::chrono::milliseconds> interval;
  std::uint64_t id = 0;
  util::Clock::TimePoint deadline;
};

enum class CallbackKind { Obs, Ai, Other };

struct PluginContext {
  lua_State* L = nullptr;
  manager::Manifest manifest;
  std::filesystem::path folder;
  std::shared_ptr<PluginQueue> queue;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<PluginShared> shared;
  util::Clock* clock = nullptr;

  std::vector<std::string> granted_order;
  std::set<std::string> granted;

  std::uint64_t id_seq = 0;
  std::uint64_t next_id() { return ++id_seq; }

  // Run limit.
  util::Clock::TimePoint deadline;
  std::uint64_t limit_ms = 250;
  bool expired = false;

  std::map<std::string, std::vector<Handler>> handlers;
  std::vector<std::pair<std::uint64_t, LuaRef>> middleware;
  std::vector<PluginTimer> timers;
  std::vector<LuaRef> unload;
  // The callbacks of what the run drew, by UI key ("window:w1", "modal:m3" …) and name.
  std::map<std::string, std::map<std::string, LuaRef>> ui_callbacks;
  // The keys of the notifications that hold action callbacks, oldest first.
  std::deque<std::string> notify_ring;
  std::map<std::uint64_t, std::optional<LuaRef>> pending_http;
  std::map<std::uint64_t, std::pair<CallbackKind, LuaRef>> pending_callbacks;
  // This run's number, unique in the process, carried by its app calls and their answers;
  // and when each waiting app call stops waiting.
  std::uint64_t run_token = 0;
  std::map<std::uint64_t, util::Clock::TimePoint> call_deadlines;
  std::optional<LuaRef> keep_slot;
  std::optional<std::string> previous_version;
  std::map<std::string, LuaRef> modules;
  PluginStorage storage;
  // Set while the interpreter closes (its finalizers run then): the API refuses every call.
  // Every LuaRef above is released before, by the engine's drop_lua_references.
  bool closing = false;
};

// What a run is given at its start.
struct StartParams {
  manager::Manifest manifest;
  std::filesystem::path folder;
  std::vector<std::string> granted;  // in the order the run shows them
  std::shared_ptr<Platform> platform;
  util::Clock* clock = nullptr;
  std::shared_ptr<PluginShared> shared;
  std::shared_ptr<PluginQueue> queue;
};

namespace engine {

inline constexpr std::size_t kMemoryLimit = 64u * 1024 * 1024;
inline constexpr int kWatchdogInstructions = 2000;

void plugin_thread_main(StartParams p);
// A native thread started with a 2 MiB stack through pthread attributes.
class PluginThread {
 public:
  PluginThread() = default;
  PluginThread(PluginThread&& o) noexcept : th_(o.th_), joinable_(o.joinable_) { o.joinable_ = false; }
  PluginThread& operator=(PluginThread&& o) noexcept;
  ~PluginThread();
  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend PluginThread start_plugin_thread(StartParams p);
  pthread_t th_{};
  bool joinable_ = false;
};
// Starts the thread "plugin-<id>" running plugin_thread_main.
PluginThread start_plugin_thread(StartParams p);

void arm(PluginContext& ctx, std::uint64_t limit_ms);
void lift(PluginContext& ctx);
// Calls the function below `nargs` arguments on the stack as a guarded call. With
// `keep_results` the results stay on the stack (their count is returned), else none.
// Returns -1 on error (reported under `context` unless it is empty; the full error text is
// then left in `error_out` when given).
int guarded_call(PluginContext& ctx, int nargs, std::uint64_t limit_ms, const std::string& context,
                 bool keep_results = false, std::string* error_out = nullptr);
void format_lua_error(PluginContext& ctx, const std::string& context, const std::string& error);
// The message handler of every guarded call: the error's text with the stack traceback.
int traceback_handler(lua_State* L);
void report_plugin_error(PluginContext& ctx, const std::string& text);
void handle_plugin_message(PluginContext& ctx, PluginMessage& m);
void dispatch_event(PluginContext& ctx, const std::string& name, const boost::json::value& payload);
// Pushes the functions of the handlers of `name` (all, or only those that take the backlog);
// returns how many.
int push_handlers(PluginContext& ctx, const std::string& name, bool backlog_only);
// Calls the `count` functions pushed at `first`, each with the value at `value_index`, each
// as a guarded call reported under `context`.
void run_pushed_handlers(PluginContext& ctx, int first, int count, int value_index, const std::string& context);
std::vector<std::uint64_t> due_timers(const std::vector<PluginTimer>& timers, util::Clock::TimePoint now);
void publish_timer_count(PluginContext& ctx);
void publish_memory(PluginContext& ctx);
void replace_subscriptions(PluginContext& ctx);
std::expected<std::uint64_t, std::string> add_event_handler(PluginContext& ctx, const std::string& name, LuaRef fn,
                                                            bool backlog);
bool remove_handler(PluginContext& ctx, std::uint64_t id);
PluginContext& context_of(lua_State* L);

using KeyCallbacks = std::map<std::string, LuaRef>;
// Draws `tree` (the value at `tree_index`) under `key`: converts it, keeps its functions with
// the callbacks the caller gives (a redraw without its own "__closed" or "__result" keeps
// the old one), and stores the surface with `meta`, or the meta already stored when none is
// given. On a refusal the key's callbacks, the surface and the pages stay as they were.
std::expected<void, std::string> keep_surface_callbacks(PluginContext& ctx, const std::string& key, int tree_index,
                                                        std::optional<boost::json::value> meta, KeyCallbacks callbacks);
void replace_key_callbacks(PluginContext& ctx, const std::string& key, KeyCallbacks callbacks);
void forget_key_callbacks(PluginContext& ctx, const std::string& key);
// Whether the running call has passed its deadline; and the watchdog's stop, for long
// native work that checks it itself (pattern matching).
bool deadline_passed(PluginContext& ctx);
// The watchdog's text, for a native function that refuses to start past the deadline.
std::string watchdog_message(const PluginContext& ctx);
[[noreturn]] void watchdog_stop(lua_State* L);

}  // namespace engine
}  // namespace tessoray::plugins
