// The request path of one identified connection and the handle of the running connection
// task, shared by the OBS link's own files.
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "obs/mod.hpp"
#include "sys/traffic.hpp"
#include "util/async/oneshot.hpp"
#include "util/clock.hpp"
#include "util/websocket.hpp"

namespace tessoray::obs {

// One request's answer, given once (OBS's answer, the time limit's sentence or the link's
// end) and awaited once. The giver resumes the waiting coroutine right where it gives when
// it runs on the waiter's context (the reader runs on the runtime's lane, where the round-trip
// commands and the plugins' calls wait), so an answer goes from the socket to the request
// without a hand-over to another thread. A waiter still
// parked when its runtime shuts down is dropped with the runtime, as a channel's would be.
class Answer {
 public:
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();
  // False when it was given already.
  bool give(RoundTripResult r);
  boost::asio::awaitable<RoundTripResult> wait();

 private:
  using Waiter = boost::asio::any_completion_handler<void(RoundTripResult)>;
  friend class ParkedAnswers;
  void park(Waiter w, boost::asio::any_io_executor ex);
  std::mutex mu_;
  bool given_ = false;
  std::optional<RoundTripResult> value_;
  Waiter waiter_;
  boost::asio::any_io_executor waiter_ex_;  // where the waiter runs
  class ParkedAnswers* parked_on_ = nullptr;
};


// One identified connection: its requests waiting for answers, their time limits and the
// end of the connection. A request is written by the coroutine that makes it, straight onto
// the connection, and its answer is handed to it by the reader; no task sits in between.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // The text messages sent and read are counted in `traffic` (the app's counters), when given.
  Link(boost::asio::any_io_executor ex, util::Clock& clock, std::shared_ptr<util::WebSocketClient> ws,
       std::shared_ptr<stats::TrafficCounters> traffic = nullptr);

  // Registers request `id` and sends its `frame`; it is answered "OBS didn't answer in time."
  // once `limit` has passed on the app's clock after it went out. None once the link has ended.
  // A change of a `target` (protocol::change_target) goes out only once the change of that
  // target before it has been answered (or ran out of time): OBS runs one connection's
  // requests in parallel, so two changes of one thing in flight together may run, and be
  // announced, in either order. Changes of other targets and reads go out meanwhile.
  std::shared_ptr<Answer> submit(const std::string& id, std::string frame, util::Clock::Duration limit,
                                 std::string target);
  // Writes a text frame without waiting for the write; a write that fails ends the link.
  // Frames go out in the order send() was called: one writer drains the outbox, so two
  // requests made one after the other never overtake each other on their way to OBS.
  void send(std::string frame);
  // Held while a request takes its id and goes into the outbox, so that ids and the order on
  // the wire both follow the order in which requests were made.
  std::unique_lock<std::mutex> order() { return std::unique_lock(order_mu_); }
  // The waiter of request `id`, taken out with its time limit; none when nobody waits. The
  // next change of its target goes out.
  std::shared_ptr<Answer> take(const std::string& id);
  // Requests sent and not answered, and changes waiting behind one of their target.
  std::size_t waiting();
  // Ends the link: every waiting request learns that OBS went away.
  void close_all();

  // The connection's end and why (none: it ends quietly); the first to end it says why.
  void end(std::optional<std::string> why) { ended_->send(std::move(why)); }
  bool over() { return ended_->done(); }
  util::OneShot<std::optional<std::string>>& ended() { return *ended_; }
  const std::shared_ptr<util::WebSocketClient>& ws() const { return ws_; }
  // A text message read from OBS, counted in the traffic.
  void count_received(std::size_t bytes);

 private:
  struct Waiting {
    std::shared_ptr<Answer> answer;
    std::multimap<util::Clock::TimePoint, std::string>::iterator due;
    std::string target;
  };
  struct Queued {
    std::string id, frame;
    util::Clock::Duration limit;
    std::shared_ptr<Answer> answer;
  };
  void go(const std::string& id, std::string frame, util::Clock::Duration limit, std::shared_ptr<Answer> answer,
          std::string target);
  // Sends the change waiting first behind `target`'s, or marks the target free.
  void next_of(const std::string& target);
  // Time limits share one sleep on the app's clock, until the earliest of them: a request
  // arms it only when it is due before the sleep ends, and the sleep that ends arms the next.
  // So answered requests leave no timer behind, and a steady stream of them costs one sleep
  // per time limit's length instead of one per request.
  void arm(util::Clock::TimePoint at);
  void expire(util::Clock::TimePoint woke_for);
  static boost::asio::awaitable<void> drain(std::shared_ptr<Link> link);
  static boost::asio::awaitable<void> sleep_then_expire(std::weak_ptr<Link> link, util::Clock& clock,
                                                         util::Clock::TimePoint at);

  boost::asio::any_io_executor ex_;
  util::Clock& clock_;
  std::shared_ptr<util::WebSocketClient> ws_;
  std::shared_ptr<stats::TrafficCounters> traffic_;
  std::shared_ptr<util::OneShot<std::optional<std::string>>> ended_;
  std::mutex mu_;
  std::mutex order_mu_;
  bool closed_ = false;
  std::unordered_map<std::string, Waiting> waiting_;
  // The targets with a change out at OBS, each with the changes waiting behind it in order.
  std::unordered_map<std::string, std::deque<Queued>> lines_;
  std::multimap<util::Clock::TimePoint, std::string> due_;
  std::optional<util::Clock::TimePoint> armed_;  // the end of the earliest sleep under way
  std::deque<std::string> outbox_;
  bool writing_ = false;  // a drain is under way
};

std::string lost_text(const std::string& why);

struct SessionTask {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<util::WebSocketClient> ws;
  void abort() {
    std::shared_ptr<util::WebSocketClient> w;
    {
      std::lock_guard l(mu);
      stopped = true;
      w = ws;
    }
    if (w) w->abort();
  }
  bool set_ws(std::shared_ptr<util::WebSocketClient> w) {
    std::lock_guard l(mu);
    ws = std::move(w);
    return !stopped;
  }
};

}  // namespace tessoray::obs
