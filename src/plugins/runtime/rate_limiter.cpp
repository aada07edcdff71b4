#include "plugins/runtime/rate_limiter.hpp"

namespace tessoray::plugins {

bool RateLimiter::allow(std::string_view kind, std::size_t most, std::chrono::seconds window,
                        util::Clock::TimePoint now) {
  auto it = windows_.find(kind);
  if (it == windows_.end()) it = windows_.emplace(std::string(kind), std::deque<util::Clock::TimePoint>{}).first;
  auto& q = it->second;
  // An instant ahead of `now` (a clock that went back) counts as recent.
  std::erase_if(q, [&](util::Clock::TimePoint t) { return t <= now && now - t >= window; });
  if (q.size() >= most) return false;
  q.push_back(now);
  return true;
}

}  // namespace tessoray::plugins
