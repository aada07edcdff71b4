// Diagnostic lines: the area prefix, and whole lines when many threads write at once.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace tessoray::util {
namespace {

TEST(Log, AreaLinesAndPlainLines) {
  struct Case {
    const char* area;  // none: a plain line
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"boot", "the UI did not report ready in time", "[boot] the UI did not report ready in time\n"},
      {"secrets", "could not read 'x': gone", "[secrets] could not read 'x': gone\n"},
      {"auth", "", "[auth] \n"},
      {nullptr, "Failed to setup app: no window", "Failed to setup app: no window\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The null area in the last row selects log_line, which must add no prefix; an empty text with
    // an area still gets the brackets, the space and the newline.
    if (c.area) log(c.area, c.text);
    else log_line(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  // Long enough that a write in pieces would show.
  const std::string filler(300, 'x');
  testing::internal::CaptureStderr();
  {
    // Leaving this block destroys the vector, and each jthread joins in its destructor, so every
    // line is written before the captured text is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Thread number and index make each line unique: t = 3, i = 17 gives "[t3] 17 " and then
        // the filler.
        for (int i = 0; i < kLines; ++i) log("t" + std::to_string(t), std::to_string(i) + " " + filler);
      });
  }
  std::istringstream out(testing::internal::GetCapturedStderr());
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(out, line)) {
    ++count;
    seen.insert(line);
  }
  // A split line would raise the count above 8 * 200 = 1600; the set lookups then show that each
  // expected line arrived intact.
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_TRUE(seen.contains("[t" + std::to_string(t) + "] " + std::to_string(i) + " " + filler)) << t << " " << i;
}

}  // namespace
}  // namespace tessoray::util
