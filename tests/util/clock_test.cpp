// The virtual clock's sleepers and the test app's advance: a task woken by a step has run to its
// next sleep before time moves on, however long its way there takes in real time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "test_support.hpp"
#include "util/async/oneshot.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::test {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a woken task records: when it woke, on the virtual clock.
struct Wakes {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> at;
  void add(std::chrono::milliseconds t) {
    std::lock_guard l(mu);
    at.push_back(t);
  }
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard l(mu);
    return at;
  }
};

// Sleeps `period` `rounds` times; after each wake it goes the long way to its next sleep: a
// file job on the blocking pool, a turn on the main thread, and `hops` trips through the
// workers' queue.
asio::awaitable<void> long_way_ticker(App& app, std::shared_ptr<Wakes> wakes, std::chrono::milliseconds period,
                                      int rounds, int hops) {
  const auto start = app.clock.now();
  for (int i = 0; i < rounds; ++i) {
    co_await app.clock.sleep_for(period);
    wakes->add(std::chrono::duration_cast<std::chrono::milliseconds>(app.clock.now() - start));
    auto job = [] { return 1; };
    (void)co_await app.runtime.run_blocking(std::move(job));
    auto on_main = std::make_shared<util::OneShot<int>>(app.runtime.executor());
    app.shell.post_to_main([on_main] { on_main->send(1); });
    (void)co_await on_main->wait();
    for (int h = 0; h < hops; ++h) co_await asio::post(app.runtime.executor(), asio::use_awaitable);
  }
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

TEST(Advance, AWokenTaskReachesItsNextSleepBeforeTimeMovesOn) {
  struct Case {
    std::chrono::milliseconds period, step;
    int hops;
  };
  // A step as long as the period and shorter; a short way and one of thousands of trips
  // (milliseconds of real time on a busy machine).
  const Case cases[] = {{10ms, 10ms, 0}, {10ms, 10ms, 5000}, {30ms, 10ms, 5000}, {25ms, 5ms, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period.count() << " ms, step " << c.step.count() << " ms, "
                                    << c.hops << " hops");
    TestApp t;
    auto wakes = std::make_shared<Wakes>();
    constexpr int kRounds = 12;
    asio::co_spawn(t.app().runtime.executor(), long_way_ticker(t.app(), wakes, c.period, kRounds, c.hops),
                   asio::detached);
    t.settle();  // the ticker's first sleep is under way
    t.advance(c.period * kRounds, c.step);
    std::vector<std::chrono::milliseconds> want;
    for (int i = 1; i <= kRounds; ++i) want.push_back(c.period * i);
    EXPECT_EQ(wakes->get(), want);
    EXPECT_EQ(t.clock().waking(), 0u);
  }
}

// A sleeper counts as waking from the step that wakes it until its coroutine runs again, and
// not at all once its coroutine is gone.
TEST(VirtualClockSleepers, AWokenSleeperIsWakingUntilItResumes) {
  util::VirtualClock clock;
  asio::io_context io;
  std::atomic<int> resumed{0};
  auto sleeper = [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(1s);
    ++resumed;
    // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  };
#pragma GCC diagnostic pop
  asio::co_spawn(io, sleeper(), asio::detached);
  asio::co_spawn(io, sleeper(), asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(500ms);
  EXPECT_EQ(clock.waking(), 0u);
  clock.advance(500ms);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.waking(), 2u);
  io.run_one();
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(clock.waking(), 1u);
  io.poll();
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_EQ(clock.waking(), 0u);

  // Woken, then its coroutine destroyed with the context before it ran.
  {
    asio::io_context other;
    asio::co_spawn(other, sleeper(), asio::detached);
    other.poll();
    clock.advance(1s);
    EXPECT_EQ(clock.waking(), 1u);
  }
  EXPECT_EQ(clock.waking(), 0u);
  EXPECT_EQ(resumed.load(), 2);
}

}  // namespace
}  // namespace tessoray::test
