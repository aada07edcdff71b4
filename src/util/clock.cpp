#include "util/clock.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <map>
#include <vector>

namespace tessoray::util {
namespace asio = boost::asio;
using namespace std::chrono;

std::int64_t SystemClock::wall_ms() const {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void SystemClock::wait_until(TimePoint t, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             const std::function<bool()>& wake) {
  cv.wait_until(lock, t, wake);
}

struct VirtualClock::Impl {
  mutable std::mutex mu;
  Duration offset{};
  TimePoint base = steady_clock::now();
  std::int64_t wall_start;
  // A sleeper parks on a one-place channel that advance() fills from its own thread; the
  // channel takes the wake-up even before the sleeper has started to receive, so none is
  // lost. Only the sleeping coroutine owns it: a sleeper whose runtime is gone is dropped.
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::multimap<TimePoint, std::weak_ptr<Wakeup>> sleepers;
  // Woken and not yet resumed.
  std::vector<std::weak_ptr<Wakeup>> woken;
  std::condition_variable_any any_cv;  // unused holder
  std::vector<std::condition_variable*> thread_waiters;
  explicit Impl(std::int64_t w) : wall_start(w) {}
};

VirtualClock::VirtualClock(std::int64_t wall_start_ms) : impl_(std::make_shared<Impl>(wall_start_ms)) {}
VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard l(impl_->mu);
  return impl_->base + impl_->offset;
}

std::int64_t VirtualClock::wall_ms() const {
  std::lock_guard l(impl_->mu);
  return impl_->wall_start + duration_cast<milliseconds>(impl_->offset).count();
}

asio::awaitable<void> VirtualClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto wakeup = std::make_shared<Impl::Wakeup>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(impl_->mu);
    impl_->sleepers.emplace(impl_->base + impl_->offset + d, wakeup);
  }
  boost::system::error_code ec;
  co_await wakeup->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard l(impl_->mu);
    std::erase_if(impl_->woken, [&](const auto& w) { return w.lock() == wakeup; });
  }
  if (ec) {
    // A sleep raced against other work and cancelled leaves no sleeper behind, so that
    // sleepers() counts only the waits still under way.
    std::lock_guard l(impl_->mu);
    for (auto it = impl_->sleepers.begin(); it != impl_->sleepers.end(); ++it) {
      if (it->second.lock() == wakeup) {
        impl_->sleepers.erase(it);
        break;
      }
    }
  }
}

void VirtualClock::wait_until(TimePoint t, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              const std::function<bool()>& wake) {
  {
    std::lock_guard l(impl_->mu);
    impl_->thread_waiters.push_back(&cv);
  }
  // advance() notifies without the waiter's own lock, so a notification can fall between the
  // check and the wait; a short wait bounds what such a miss costs.
  while (!wake() && now() < t) cv.wait_for(lock, std::chrono::milliseconds(20));
  std::lock_guard l(impl_->mu);
  // Two threads may wait on one condition: only this wait's entry goes.
  auto it = std::find(impl_->thread_waiters.begin(), impl_->thread_waiters.end(), &cv);
  if (it != impl_->thread_waiters.end()) impl_->thread_waiters.erase(it);
}

void VirtualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard l(impl_->mu);
    target = impl_->base + impl_->offset + d;
  }
  for (;;) {
    std::shared_ptr<Impl::Wakeup> w;
    {
      std::lock_guard l(impl_->mu);
      auto it = impl_->sleepers.begin();
      if (it == impl_->sleepers.end() || it->first > target) break;
      impl_->offset = it->first - impl_->base;
      w = it->second.lock();
      impl_->sleepers.erase(it);
      if (w) impl_->woken.push_back(w);
    }
    if (w) (void)w->try_send(boost::system::error_code{});
  }
  std::vector<std::condition_variable*> waiters;
  {
    std::lock_guard l(impl_->mu);
    impl_->offset = target - impl_->base;
    waiters = impl_->thread_waiters;
  }
  for (auto* cv : waiters) cv->notify_all();
}

bool VirtualClock::has_sleeper_until(TimePoint t) const {
  std::lock_guard l(impl_->mu);
  return impl_->sleepers.contains(t);
}

std::size_t VirtualClock::waking() const {
  std::lock_guard l(impl_->mu);
  std::erase_if(impl_->woken, [](const auto& w) { return w.expired(); });
  return impl_->woken.size();
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard l(impl_->mu);
  return impl_->sleepers.size();
}

}  // namespace tessoray::util
