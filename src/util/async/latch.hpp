// The latch: set once from any thread; a wait completes once it is set.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace tessoray::util {

// One waiter at a time. A wait that lost a race (and was cancelled) leaves the latch as it
// was, so the next wait still sees it.
class Latch {
 public:
  explicit Latch(boost::asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  // True for the call that set it.
  bool set() {
    {
      std::lock_guard l(mu_);
      if (set_) return false;
      set_ = true;
    }
    (void)wake_.try_send(boost::system::error_code{});
    return true;
  }
  bool is_set() const {
    std::lock_guard l(mu_);
    return set_;
  }
  boost::asio::awaitable<void> wait() {
    if (is_set()) co_return;
    boost::system::error_code ec;
    co_await wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace tessoray::util
