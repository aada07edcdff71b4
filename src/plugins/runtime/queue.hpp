// A plugin's message queue and the messages its thread receives.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/runtime/platform.hpp"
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
// reply, if it has one, is never answered. Stop and the answers to waiting requests (Callback)
// are always admitted.
class PluginQueue {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;
  explicit PluginQueue(util::Clock& clock, std::size_t capacity = kQueueCapacity)
      : clock_(clock), capacity_(capacity) {}
  enum class Sent { Queued, Full, Closed };
  Sent send(PluginMessage m);
  // One message for each queue (`make(i)` makes the i-th). The receivers that were asleep
  // wake one another: the sender wakes two, and each woken receiver wakes two more before its
  // own work, so a broadcast to twenty idle plugins costs its sender two wake-ups, not twenty,
  // and the rest happen on many cores at once. The outcomes, in the queues' order.
  static std::vector<Sent> send_each(const std::vector<std::shared_ptr<PluginQueue>>& queues,
                                     const std::function<PluginMessage(std::size_t)>& make);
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
  struct Relay;
  struct Duty {
    std::shared_ptr<Relay> relay;
    std::size_t index = 0;
  };
  Sent push_locked(PluginMessage& m);
  // Wakes the receivers this one was asked to wake; called without the lock.
  static void wake_next(const Duty& duty);

  util::Clock& clock_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PluginMessage> q_;
  bool closed_ = false, disconnected_ = false;
  std::condition_variable idle_cv_;
  bool waiting_ = false;
  util::Clock::TimePoint wait_target_{};
  // Who this receiver wakes when it wakes (or closes), when a relay is under way.
  Duty duty_;
};

}  // namespace tessoray::plugins
