// One clock for steady and wall time, and sleeps that a virtual clock drives in tests,
// so that schedules of seconds or hours are tested in milliseconds and never by sleeping.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tessoray::util {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t wall_ms() const = 0;
  // Completes after `d` has passed on this clock (at once for d <= 0). Cancellation of the
  // awaiting coroutine's timer is not exposed: callers race it with other work if needed.
  virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
  boost::asio::awaitable<void> sleep_until(TimePoint t) { return sleep_for(t - now()); }
  // For threads that are not coroutines (plugin threads): blocks until `t` or until
  // `wake()` returns true when checked; the virtual clock notifies on every advance.
  virtual void wait_until(TimePoint t, std::unique_lock<std::mutex>& lock,
                          std::condition_variable& cv, const std::function<bool()>& wake) = 0;
  virtual bool is_virtual() const { return false; }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override;
  boost::asio::awaitable<void> sleep_for(Duration d) override;
  void wait_until(TimePoint t, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& wake) override;
};

// Time moves only when advance() is called. Sleepers whose deadline is reached wake in
// deadline order; each is woken with the clock set to its own deadline.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t wall_start_ms = 1'767'225'600'000);  // 2026-01-01
  ~VirtualClock() override;
  TimePoint now() const override;
  std::int64_t wall_ms() const override;
  boost::asio::awaitable<void> sleep_for(Duration d) override;
  void wait_until(TimePoint t, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& wake) override;
  bool is_virtual() const override { return true; }
  void advance(Duration d);
  // Number of coroutine sleepers still waiting (tests use it to know a task reached a sleep).
  std::size_t sleepers() const;
  // Whether a coroutine sleeps until exactly `t` (tests wait for a task to reach its sleep
  // before they move time, since a task publishes its state just before it sleeps).
  bool has_sleeper_until(TimePoint t) const;
  // Number of coroutine sleepers that advance() woke and that have not resumed yet (a woken
  // sleeper whose coroutine is destroyed instead is not counted).
  std::size_t waking() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessoray::util
