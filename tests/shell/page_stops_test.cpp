// The count of a window's page stops: the shell gives up reloading at the third stop within a
// minute, and only then.
#include <gtest/gtest.h>

#include <vector>

#include "shell/page_stops.hpp"

namespace tessoray::shell {
namespace {

TEST(PageStops, TheThirdStopWithinAMinuteIsTooMany) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<int> at_ms;    // the stops, in milliseconds from the first
    std::vector<bool> answers;  // too_many for each
  };
  const Case cases[] = {
      {"three at once", {0, 0, 0}, {false, false, true}},
      {"three within the minute", {0, 30'000, 59'999}, {false, false, true}},
      {"the first is a minute old by the third", {0, 30'000, 60'000}, {false, false, false}},
      {"spread out", {0, 40'000, 80'000, 120'000}, {false, false, false, false}},
      {"the fourth after giving up still counts", {0, 1'000, 2'000, 3'000}, {false, false, true, true}},
      {"a calm minute, then three quick ones", {0, 50'000, 120'000, 121'000, 122'000},
       {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageStops stops;
    const auto start = PageStops::Clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> got;
    for (int ms : c.at_ms) got.push_back(stops.too_many(start + milliseconds(ms)));
    EXPECT_EQ(got, c.answers);
  }
}

}  // namespace
}  // namespace tessoray::shell
