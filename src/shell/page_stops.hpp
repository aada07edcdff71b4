// How often a window's page has stopped lately (its web process crashed or was killed). The
// shell loads a stopped page again, but a page that keeps stopping would be loaded forever:
// the third stop within a minute is the one to give up on.
#pragma once
#include <chrono>
#include <deque>

namespace tessoray::shell {

class PageStops {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWithin{60};
  static constexpr std::size_t kLimit = 3;

  // Notes a stop at `now`; true when it makes kLimit stops within kWithin (stops a whole
  // kWithin or more before `now` no longer count).
  bool too_many(Clock::time_point now) {
    while (!times_.empty() && now - times_.front() >= kWithin) times_.pop_front();
    times_.push_back(now);
    return times_.size() >= kLimit;
  }

 private:
  std::deque<Clock::time_point> times_;
};

}  // namespace tessoray::shell
