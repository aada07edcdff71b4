// The lock of coroutines that must hold it across waits (the token refresh, the restore).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tessoray::util {

// An asynchronous lock that may be held across waits; waiters are served in arrival order.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      l_ = std::exchange(o.l_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock();
    }

   private:
    AsyncLock* l_ = nullptr;
  };
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace tessoray::util
