#include "util/async/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessoray::util {
namespace asio = boost::asio;

// The wait parks on a one-place channel; a raise or the end of the time limit (a sleep on
// the app's clock, so a virtual clock drives it) puts a wake-up in it, from any thread,
// before or after the waiter has started to receive.
struct ReadySignal::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wakeups(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeups;
  void wake() { (void)wakeups.try_send(boost::system::error_code{}); }
};

void ReadySignal::raise() {
  std::lock_guard l(mu_);
  raised_ = true;
  if (waiter_) waiter_->wake();
}

bool ReadySignal::take() {
  std::lock_guard l(mu_);
  bool r = raised_;
  raised_ = false;
  return r;
}

asio::awaitable<bool> ReadySignal::wait(Clock& clock, Clock::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard l(mu_);
    if (raised_) {
      raised_ = false;
      co_return true;
    }
    waiter_ = w;
  }
  asio::co_spawn(
      ex,
      [&clock, timeout, w]() -> asio::awaitable<void> {
        co_await clock.sleep_for(timeout);
        w->wake();
      },
      asio::detached);
  boost::system::error_code ec;
  co_await w->wakeups.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard l(mu_);
  if (waiter_ == w) waiter_.reset();
  bool r = raised_;
  raised_ = false;
  co_return r;
}

}  // namespace tessoray::util
