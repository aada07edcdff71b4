// A plugin's message queue and the messages its thread receives.
#pragma once
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/runtime/platform.hpp"
#include "util/clock.hpp"

namespace tessoray::plugins {

struct PluginContext;

// A JSON value read by many plugin threads and changed by none: a broadcast makes its value
// once and every queue holds the same one, instead of a deep copy per plugin.
class SharedJson {
 public:
  SharedJson() : v_(null()) {}
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, SharedJson> && std::constructible_from<boost::json::value, T &&>)
  SharedJson(T&& v) : v_(std::make_shared<const boost::json::value>(std::forward<T>(v))) {}
  // A value whose memory a queue counts against its byte bound (what one plugin sends
  // another: its size is the sender's to choose).
  static SharedJson counted(boost::json::value v);
  const boost::json::value& operator*() const { return *v_; }
  const boost::json::value* operator->() const { return v_.get(); }
  // The memory the value holds, when it was counted; else 0.
  std::size_t bytes() const { return bytes_; }

 private:
  static const std::shared_ptr<const boost::json::value>& null();
  std::shared_ptr<const boost::json::value> v_;
  std::size_t bytes_ = 0;
};

namespace msg {
struct Event {
  std::string name;
  SharedJson payload;
};
// Many events of one name at once (a chat batch's wallet changes), made once and shared by
// every queue: the thread handles the first `count` of them in order, each as an Event of its
// own. The queue's bound counts each of them as a message.
struct Events {
  std::string name;
  std::shared_ptr<const std::vector<boost::json::value>> payloads;
  std::size_t count = 0;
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
    std::variant<msg::Event, msg::UiEvent, msg::HttpResponse, msg::Callback, msg::Repl, msg::Granted, msg::Stop, msg::Task,
                 msg::Events>;

// A plugin's queue. It is bounded so that a stuck plugin cannot grow memory outside its
// interpreter's limit: when `kQueueCapacity` messages wait, or the counted payloads waiting
// (`SharedJson::counted`) would pass `kQueueBytes`, a new message is dropped (the newest one,
// never those already waiting), counted in the run's `queue_dropped`, and its reply, if it
// has one, is never answered. Stop and the answers to waiting requests (Callback) are always
// admitted. A batch of events (`msg::Events`) counts as the events it carries: the queue takes
// as many of them as there is room for, first ones first, and drops the rest, as it would have
// taken and dropped them sent one by one.
class PluginQueue : public std::enable_shared_from_this<PluginQueue> {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;
  static constexpr std::size_t kQueueBytes = 8u * 1024 * 1024;
  explicit PluginQueue(util::Clock& clock, std::size_t capacity = kQueueCapacity)
      : clock_(clock), capacity_(capacity) {}
  enum class Sent { Queued, Full, Closed };
  // The receiver is woken at once, or, while a wake batch is open on the sending thread
  // (util::WakeBatch), once when it closes, for all that was sent meanwhile.
  Sent send(PluginMessage m);
  // One message for each queue (`make(i)` makes the i-th). The receivers that were asleep
  // wake one another: the sender wakes two, and every woken receiver, before its own work,
  // keeps waking the next sleeper not yet woken until none is left, so a broadcast to twenty
  // idle plugins costs its sender two wake-ups, not twenty, and the wake-ups run on more
  // and more cores at once (no woken thread waits for a fixed place in a tree). The outcomes,
  // in the queues' order.
  static std::vector<Sent> send_each(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                     const std::function<PluginMessage(std::size_t)>& make);
  // One batch of events of `name` for every queue, made once (a single payload goes as a plain
  // Event). For each queue, how many of the events its bound dropped (all of them when it was
  // full; none when it is closed, as a closed queue reports nothing).
  static std::vector<std::size_t> send_events(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                              const std::string& name, std::vector<boost::json::value> payloads);
  enum class Recv { Message, TimedOut, Disconnected };
  Recv recv(PluginMessage& out, util::Clock::Duration timeout);
  // The receiver is gone: waiting messages are discarded and later sends refused.
  void close();
  // No sender is left (the run's owner let go): the receiver sees "disconnected".
  void disconnect();
  std::size_t size();
  // The counted payload bytes waiting.
  std::size_t bytes();
  // For tests and tools driving a virtual clock: waits (real time, at most `timeout`) until
  // the receiver is waiting for a moment still ahead of the clock, i.e. has done all the
  // work that was due.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Relay;
  // `dropped`: how many of a batch's events found no room (the batch is queued cut to the rest).
  Sent push_locked(PluginMessage& m, std::size_t* dropped = nullptr);
  static std::vector<Sent> send_each_counted(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                             const std::function<PluginMessage(std::size_t)>& make,
                                             std::vector<std::size_t>* dropped);
  // Wakes sleepers of the relay not yet woken, at most `most`; called without the lock.
  static void wake_next(const std::shared_ptr<Relay>& relay, std::size_t most);

  util::Clock& clock_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PluginMessage> q_;
  std::size_t held_ = 0;  // what waits, a batch of events counted per event
  std::size_t bytes_ = 0;
  bool closed_ = false, disconnected_ = false;
  std::condition_variable idle_cv_;
  bool waiting_ = false;
  util::Clock::TimePoint wait_target_{};
  // The relay this receiver helps when it wakes (or closes), when one is under way.
  std::shared_ptr<Relay> duty_;
};

}  // namespace tessoray::plugins
