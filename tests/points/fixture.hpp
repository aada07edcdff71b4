// Stores on a temporary folder, a runtime and a virtual clock, without the rest of the app.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "points/books.hpp"
#include "test_support.hpp"

namespace tessoray::test {

struct Books {
  TempDir dir;
  util::VirtualClock clock;
  util::Runtime runtime{2, 2};
  std::shared_ptr<points::PointsStore> points;
  std::shared_ptr<points::ViewerStore> viewers;

  Books() { open(); }
  ~Books() { runtime.stop(); }
  std::filesystem::path points_path() const { return dir / "points.json"; }
  std::filesystem::path viewers_path() const { return dir / "viewers.json"; }
  void open() {
    points = std::make_shared<points::PointsStore>(points::read_points_file(points_path()), points_path(), &runtime,
                                                   &clock);
    viewers = std::make_shared<points::ViewerStore>(points::read_viewers_file(viewers_path()), viewers_path(),
                                                    &runtime, &clock);
  }
  // Real-time bound on waiting for the runtime to reach a state; never a timed assertion.
  static bool eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Moves the clock past a save that has reached its wait.
  void pass_save_delay() {
    auto due = clock.now() + points::SaveTarget::kDelay;
    ASSERT_TRUE(eventually([&] { return clock.has_sleeper_until(due); }));
    clock.advance(points::SaveTarget::kDelay);
  }
};

}  // namespace tessoray::test
