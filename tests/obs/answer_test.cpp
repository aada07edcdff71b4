// One request's answer on its own runtime: given to a parked waiter, given before anyone
// waits, and a waiter still parked when its runtime ends. The ThreadSanitizer run reads the
// locks these take: parking and the runtime's end take the runtime's list of parked answers
// and the answer's own lock in one order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "obs/link.hpp"

namespace tessoray::obs {
namespace {
namespace asio = boost::asio;

// What a waiting request saw, and whether its frame is gone.
struct Seen {
  std::optional<RoundTripResult> result;
  bool frame_gone = false;
};

asio::awaitable<void> await_answer(std::shared_ptr<Answer> answer, std::shared_ptr<Seen> seen) {
  struct Gone {
    std::shared_ptr<Seen> seen;
    ~Gone() { seen->frame_gone = true; }
  } gone{seen};
  seen->result = co_await answer->wait();
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

TEST(ObsAnswer, ReachesItsWaiterWhetherGivenBeforeOrWhileItWaits) {
  for (bool given_first : {true, false}) {
    SCOPED_TRACE(given_first ? "given before the wait" : "given while parked");
    asio::io_context io;
    auto answer = std::make_shared<Answer>();
    auto seen = std::make_shared<Seen>();
    if (given_first) {
      EXPECT_TRUE(answer->give(boost::json::value("early")));
    }
    asio::co_spawn(io, await_answer(answer, seen), asio::detached);
    io.poll();
    if (!given_first) {
      EXPECT_FALSE(seen->result) << "nothing was given yet";
      EXPECT_TRUE(answer->give(boost::json::value("late")));
      io.poll();
    }
    ASSERT_TRUE(seen->result);
    ASSERT_TRUE(*seen->result);
    EXPECT_EQ(**seen->result, boost::json::value(given_first ? "early" : "late"));
    EXPECT_FALSE(answer->give(boost::json::value("again"))) << "an answer is given once";
  }
}

// The runtime's end drops a waiter still parked there, frame and all, so a request in flight
// at the end doesn't keep itself alive; the answer can still be given afterwards, to no one.
TEST(ObsAnswer, AWaiterStillParkedWhenItsRuntimeEndsGoesWithIt) {
  auto answer = std::make_shared<Answer>();
  auto seen = std::make_shared<Seen>();
  {
    asio::io_context io;
    asio::co_spawn(io, await_answer(answer, seen), asio::detached);
    io.poll();
    ASSERT_FALSE(seen->frame_gone) << "the waiter is parked";
    EXPECT_GT(answer.use_count(), 1) << "its frame holds the answer";
  }
  EXPECT_TRUE(seen->frame_gone);
  EXPECT_FALSE(seen->result);
  EXPECT_EQ(answer.use_count(), 1) << "the frame let the answer go";
  EXPECT_TRUE(answer->give(boost::json::value("after the end")));
}

}  // namespace
}  // namespace tessoray::obs
