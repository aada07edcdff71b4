// The shared asynchronous pieces: the one-shot, the lock of coroutines, the broadcast ring, the
// batch of wake-ups.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/async/async_lock.hpp"
#include "util/async/broadcast.hpp"
#include "util/async/latch.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/wake_batch.hpp"

namespace tessoray::util {
namespace {
namespace asio = boost::asio;

TEST(OneShot, TheFirstOutcomeWinsAndLaterOnesAreRefused) {
  using Shot = OneShot<std::string>;
  enum class Do { Send, Close, Expire };
  struct Case {
    const char* name;
    std::vector<Do> steps;
    Shot::End end;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"send", {Do::Send}, Shot::End::Value, "v0"},
      {"send then close", {Do::Send, Do::Close}, Shot::End::Value, "v0"},
      {"two sends", {Do::Send, Do::Send}, Shot::End::Value, "v0"},
      {"close then send", {Do::Close, Do::Send}, Shot::End::Closed, std::nullopt},
      {"expire then close", {Do::Expire, Do::Close}, Shot::End::Expired, std::nullopt},
      {"close then expire", {Do::Close, Do::Expire}, Shot::End::Closed, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto shot = std::make_shared<Shot>(io.get_executor());
    int n = 0;
    for (Do d : c.steps) {
      const bool first = n == 0;
      switch (d) {
        case Do::Send: EXPECT_EQ(shot->send("v" + std::to_string(n)), first) << c.name; break;
        case Do::Close: shot->close(); break;
        case Do::Expire: shot->expire(); break;
      }
      ++n;
    }
    EXPECT_TRUE(shot->done()) << c.name;
    std::optional<std::pair<Shot::End, std::optional<std::string>>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await shot->wait(); }, asio::detached);
    io.run();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, c.end) << c.name;
    EXPECT_EQ(got->second, c.value) << c.name;
  }
}

TEST(AsyncLock, WaitersTakeTheLockInArrivalOrderAndOneAtATime) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> trace;
  int holders = 0, most = 0;
  auto worker = [&](const char* name) -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    most = std::max(most, ++holders);
    trace.push_back(std::string(name) + "+");
    // Hand the thread to the others while holding the lock.
    co_await asio::post(io, asio::use_awaitable);
    co_await asio::post(io, asio::use_awaitable);
    trace.push_back(std::string(name) + "-");
    --holders;
  };
  for (const char* n : {"a", "b", "c"}) asio::co_spawn(io, worker(n), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_EQ(most, 1);
}

// Set once, from any thread: a wait under way when it is set completes, a later one at once,
// and a wait that lost a race leaves the latch for the next one.
TEST(Latch, SetOnceAndEveryLaterWaitSeesIt) {
  asio::io_context io;
  Latch latch(io.get_executor());
  std::vector<std::string> trace;
  auto waiter = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (latch.wait() || asio::post(io, asio::use_awaitable));
    trace.push_back(first.index() == 0 ? "set early" : "not set");
    co_await latch.wait();  // under way when the other thread sets it
    trace.push_back("woke");
    co_await latch.wait();
    trace.push_back("woke again");
  };
  auto setter = [&]() -> asio::awaitable<void> {
    // After the waiter's race and into its second wait.
    for (int i = 0; i < 4; ++i) co_await asio::post(io, asio::use_awaitable);
    std::thread([&] { trace.push_back(latch.set() ? "set" : "already set"); }).join();
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, setter(), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"not set", "set", "woke", "woke again"}));
  EXPECT_TRUE(latch.is_set());
  EXPECT_FALSE(latch.set());
}

TEST(Broadcast, LagAndSubscribers) {
  auto b = Broadcast<int>::create(4);
  EXPECT_EQ(b->send(1), 0u);  // nobody listens: dropped
  auto r = b->subscribe();
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Empty>(r->try_recv()));
  for (int i = 0; i < 6; ++i) b->send(i);
  auto first = r->try_recv();
  ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(first));
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(first).missed, 2u);
  for (int want = 2; want < 6; ++want) EXPECT_EQ(std::get<int>(r->try_recv()), want);
  auto late = b->subscribe();
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Empty>(late->try_recv()));
  EXPECT_EQ(b->receiver_count(), 2u);
  late.reset();
  EXPECT_EQ(b->receiver_count(), 1u);
}

// Wake-ups kept while a batch is open are given once per key, in the order first asked, when
// the outermost batch closes; without a batch the caller is told to wake at once.
TEST(WakeBatch, EachKeyWakesOnceWhenTheOutermostBatchCloses) {
  struct Case {
    const char* name;
    int depth;                      // batches open around the asks (0: none)
    std::vector<int> keys;          // asked in this order
    std::vector<int> woken;         // what ran when the batches closed
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"no batch", 0, {1, 1}, {}, false},
      {"one key asked three times", 1, {1, 1, 1}, {1}, true},
      {"keys in the order first asked", 1, {2, 1, 2, 3, 1}, {2, 1, 3}, true},
      {"nested batches give at the outer end", 2, {1, 2}, {1, 2}, true},
  };
  int keys[4] = {};
  for (const auto& c : cases) {
    std::vector<int> woken;
    std::vector<bool> told;
    auto ask = [&] {
      for (int k : c.keys)
        told.push_back(WakeBatch::defer(&keys[k], nullptr, [&woken, k] { woken.push_back(k); }));
    };
    if (c.depth == 0) {
      EXPECT_FALSE(WakeBatch::active()) << c.name;
      ask();
    } else {
      WakeBatch outer;
      if (c.depth == 2) {
        WakeBatch inner;
        ask();
      } else {
        ask();
      }
      EXPECT_TRUE(WakeBatch::active()) << c.name;
      EXPECT_TRUE(woken.empty()) << c.name << ": woken before the batch closed";
    }
    EXPECT_FALSE(WakeBatch::active()) << c.name;
    EXPECT_EQ(woken, c.woken) << c.name;
    for (bool t : told) EXPECT_EQ(t, c.deferred) << c.name;
  }
}

// What a kept wake-up holds lives until it has run, even when its owner let go meanwhile.
TEST(WakeBatch, AKeptWakeUpHoldsWhatItWakes) {
  std::weak_ptr<int> watch;
  int seen = 0;
  {
    WakeBatch batch;
    auto owner = std::make_shared<int>(7);
    watch = owner;
    int* raw = owner.get();
    ASSERT_TRUE(WakeBatch::defer(raw, owner, [raw, &seen] { seen = *raw; }));
    owner.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessoray::util
