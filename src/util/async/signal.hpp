// The ready signal: a wake-up given from any thread, kept until the waiter takes it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "util/clock.hpp"

namespace tessoray::util {

// A one-shot wake-up: raising it wakes a waiter, or stays raised until the next wait.
class ReadySignal {
 public:
  void raise();
  // Consumes a raised signal; true when it was raised.
  bool take();
  // Waits on the app's clock up to `timeout` for the signal; true when it came. A raise
  // during the wait ends it at once. One waiter at a time.
  boost::asio::awaitable<bool> wait(Clock& clock, Clock::Duration timeout);

 private:
  struct Waiter;
  std::mutex mu_;
  bool raised_ = false;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace tessoray::util
