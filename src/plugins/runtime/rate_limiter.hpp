// A plugin's sliding windows of recent calls, one per kind of call, read on its own thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace tessoray::plugins {

class RateLimiter {
 public:
  // Whether one more call of `kind` fits: at most `most` calls within `window`. An allowed
  // call is recorded at `now`; a refused one leaves nothing behind, so refusals never push
  // the next allowed call further away.
  bool allow(std::string_view kind, std::size_t most, std::chrono::seconds window, util::Clock::TimePoint now);

 private:
  std::map<std::string, std::deque<util::Clock::TimePoint>, std::less<>> windows_;
};

}  // namespace tessoray::plugins
