// A one-value channel usable from any thread: one send, or a close (the sender went
// away), or an expiry (the waiter's time limit on the app's clock), whichever comes first.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.hpp"

namespace tessoray::util {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  enum class End { Value, Closed, Expired };
  explicit OneShot(boost::asio::any_io_executor ex) : wake_(ex, 1) {}

  bool send(T v) {
    std::lock_guard l(mu_);
    if (value_ || end_) return false;
    value_ = std::move(v);
    (void)wake_.try_send(boost::system::error_code{});
    return true;
  }
  void close() { finish(End::Closed); }
  void expire() { finish(End::Expired); }
  bool done() {
    std::lock_guard l(mu_);
    return value_ || end_;
  }

  // Expires after `d` on `clock` unless something came first.
  void expire_after(util::Clock& clock, util::Clock::Duration d, boost::asio::any_io_executor ex) {
    std::weak_ptr<OneShot> weak = this->shared_from_this();
    boost::asio::co_spawn(
        ex,
        [&clock, d, weak]() -> boost::asio::awaitable<void> {
          co_await clock.sleep_for(d);
          if (auto s = weak.lock()) s->expire();
        },
        boost::asio::detached);
  }

  // Waits for the first outcome; the value is taken out.
  boost::asio::awaitable<std::pair<End, std::optional<T>>> wait() {
    boost::system::error_code ec;
    co_await wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::lock_guard l(mu_);
    if (value_) co_return std::pair<End, std::optional<T>>{End::Value, std::move(value_)};
    co_return std::pair<End, std::optional<T>>{end_.value_or(End::Closed), std::nullopt};
  }

 private:
  void finish(End e) {
    std::lock_guard l(mu_);
    if (value_ || end_) return;
    end_ = e;
    (void)wake_.try_send(boost::system::error_code{});
  }
  std::mutex mu_;
  std::optional<T> value_;
  std::optional<End> end_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace tessoray::util
