/*
 * Checks the rules by which balances change: the cap, the refusals, the running totals, setting to
 * a target, and transfers with their refunds. The tests place wallets straight into the book to
 * reach extreme states, then go through change, set_balance or move_points and compare the
 * returned balance, the stored account and the events heard. Listened collects those events under
 * its own mutex, because one test changes a wallet from two threads. A refusal must leave no trace
 * in the book, the events or the pending saves.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <thread>

#include "fixture.hpp"
#include "points/books.hpp"
#include "points/change.hpp"

namespace tessoray::points {
namespace {
using test::Books;
namespace json = boost::json;
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct Listened {
  std::mutex mu;
  std::vector<json::object> events;
  void install(PointsStore& s) {
    set_change_listener(s, each_change([this](const json::value& v) {
      std::lock_guard l(mu);
      events.push_back(v.as_object());
    }));
  }
};

TEST(Change, BalancesTotalsAndEvents) {
  Books b;
  Listened heard;
  heard.install(*b.points);
  ASSERT_EQ(change(*b.points, "ann", "Ann", 10, "why"), 10);
  auto a = account_of(*b.points, "ann");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Account{"Ann", 10, 10, 0, static_cast<std::uint64_t>(b.clock.wall_ms())}));
  EXPECT_EQ(heard.events.back(),
            (json::object{{"user", "ann"}, {"name", "Ann"}, {"points", 10}, {"delta", 10}, {"reason", "why"}}));

  // 999,999,990 + 50 would pass the cap, so the balance stops at kMaxBalance. The event and the
  // earned total still take the full 50, giving 10 + 50 = 60 earned. The empty name in the call
  // keeps "Ann".
  b.points->book.accounts["ann"].points = 999'999'990;
  ASSERT_EQ(change(*b.points, "ann", "", 50, "r"), kMaxBalance);
  EXPECT_EQ(heard.events.back().at("delta"), 50);
  EXPECT_EQ(heard.events.back().at("name"), "Ann");
  EXPECT_EQ(account_of(*b.points, "ann")->earned, 60);

  // A change of 0 succeeds and is still announced, which makes it the third event.
  ASSERT_EQ(change(*b.points, "ann", "Ann", 0, "r"), kMaxBalance);
  EXPECT_EQ(heard.events.size(), 3u);
  ASSERT_EQ(change(*b.points, "ann", "Ann", -kMaxBalance, "r"), 0);
  EXPECT_EQ(account_of(*b.points, "ann")->spent, kMaxBalance);
  EXPECT_TRUE(account_of(*b.points, "ann"));  // a wallet at 0 stays
}

TEST(Change, RefusalsCreateAndChangeNothing) {
  Books b;
  Listened heard;
  heard.install(*b.points);
  b.points->book.accounts["ann"] = {"Ann", 30, 30, 0, 5};
  // Adding 5 here would overflow 64 bits, and that is refused with kTooMany instead of being
  // capped as an ordinary excess is.
  b.points->book.accounts["big"] = {"Big", kMax - 1, 0, 0, 5};
  struct Case {
    std::string key, name;
    std::int64_t delta;
    std::string message;
  } cases[] = {
      {"", "Who", 5, kNoViewer},
      {"ann", "Annie", -50, "not enough points (Annie has 30)"},
      {"newbie", "Newbie", -5, "not enough points (Newbie has 0)"},
      {"big", "", 5, kTooMany},
  };
  for (const auto& c : cases) {
    auto r = change(*b.points, c.key, c.name, c.delta, "r");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(wallet_count(*b.points), 2u);
  // The refused take passed the name "Annie", but neither the name nor the updated time may have
  // been touched.
  EXPECT_EQ(*account_of(*b.points, "ann"), (Account{"Ann", 30, 30, 0, 5}));
  EXPECT_TRUE(heard.events.empty());
  EXPECT_FALSE(b.points->saver.pending());
}

TEST(Change, FullBookRefusesNewcomersAndFailedTakesDontFillIt) {
  Books b;
  // Stops one short of kMaxWallets, leaving a single place to be fought over.
  for (std::size_t i = 0; i + 1 < kMaxWallets; ++i) b.points->book.accounts["w" + std::to_string(i)] = {"W", 1, 0, 0, 0};
  // Refused takes by strangers leave no wallets behind, so the last place is still free.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(change(*b.points, "stranger" + std::to_string(i), "S", -1, "r"));
  EXPECT_EQ(wallet_count(*b.points), kMaxWallets - 1);
  ASSERT_EQ(change(*b.points, "last", "Last", 1, "r"), 1);
  auto full = change(*b.points, "one-more", "M", 1, "r");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kWalletFull);
  // A full book shuts out new keys only; a wallet already in it can still earn, here 1 + 4.
  EXPECT_EQ(change(*b.points, "w0", "W", 4, "r"), 5);
}

TEST(Change, TotalsSaturateInsteadOfOverflowing) {
  Books b;
  b.points->book.accounts["a"] = {"A", 0, kMax - 1, 0, 0};
  b.points->book.accounts["b"] = {"B", 10, 0, kMax - 1, 0};
  b.points->book.accounts["c"] = {"C", kMin, 0, 0, 0};
  ASSERT_TRUE(change(*b.points, "a", "", 5, "r"));
  EXPECT_EQ(account_of(*b.points, "a")->earned, kMax);
  ASSERT_TRUE(change(*b.points, "b", "", -5, "r"));
  EXPECT_EQ(account_of(*b.points, "b")->spent, kMax);
  EXPECT_EQ(sat_mul(kMax / 2, 3), kMax);
  EXPECT_EQ(sat_mul(kMin / 2, 3), kMin);
  // 0 - kMin is 2^63, one more than kMax, so the result stops at kMax.
  EXPECT_EQ(sat_sub(0, kMin), kMax);
  EXPECT_EQ(sat_add(kMin, -1), kMin);
  // A set towards a target from the lowest stored balance: the delta saturates, no overflow.
  auto set = set_balance(*b.points, "c", "", 5, "r");
  // 5 - kMin does not fit, so the delta stops at kMax. Added to kMin that would reach only -1, not
  // the target, and the set is refused.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kTooMany);
}

TEST(Change, SetEndsAtTheTargetWhileOthersChangeTheWallet) {
  Books b;
  Listened heard;
  heard.install(*b.points);
  // Targets are brought into the range 0 to kMaxBalance before the delta is worked out, so
  // 2,000,000,000 ends at the cap, and -5 ends at 0 with a delta of -kMaxBalance.
  ASSERT_EQ(set_balance(*b.points, "ann", "Ann", 2'000'000'000, "r"), kMaxBalance);
  ASSERT_EQ(set_balance(*b.points, "ann", "Ann", -5, "r"), 0);
  EXPECT_EQ(heard.events.back().at("delta"), -kMaxBalance);
  ASSERT_EQ(set_balance(*b.points, "ann", "Ann", 0, "r"), 0);
  EXPECT_EQ(heard.events.back().at("delta"), 0);
  // Each set's own event reports the target even with adds racing it.
  heard.events.clear();
  std::atomic<bool> stop{false};
  std::thread adder([&] {
    while (!stop) (void)change(*b.points, "ann", "Ann", 1, "add");
  });
  // Reading the balance and applying the difference must be one step. If an add could come in
  // between, a set would return 101 or more.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(set_balance(*b.points, "ann", "Ann", 100, "set"), 100);
  stop = true;
  adder.join();
  std::lock_guard l(heard.mu);
  for (const auto& e : heard.events)
    if (e.at("reason") == "set") { ASSERT_EQ(e.at("points"), 100); }
}

TEST(Change, TransferRefundsWhatACappedReceiverCannotTake) {
  Books b;
  Listened heard;
  heard.install(*b.points);
  b.points->book.accounts["giver"] = {"Giver", 500, 0, 0, 0};
  b.points->book.accounts["rich"] = {"Rich", kMaxBalance - 100, 0, 0, 0};
  // The receiver has room for 100 of the 300. The giver goes from 500 to 200, then gets 200 back
  // and ends at 400, so the events are the debit, the credit and the refund, and the sum of both
  // wallets is unchanged.
  auto m = move_points(*b.points, "giver", "Giver", "rich", "Rich", 300, "to Rich", "from Giver");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to, kMaxBalance);
  EXPECT_EQ(m->from, 400);
  EXPECT_EQ(balance(*b.points, "giver") + balance(*b.points, "rich"), 500 + kMaxBalance - 100);
  ASSERT_EQ(heard.events.size(), 3u);
  EXPECT_EQ(heard.events[2].at("reason"), "refund");
  EXPECT_EQ(heard.events[2].at("delta"), 200);

  // A refused credit gives the whole amount back.
  for (std::size_t i = wallet_count(*b.points); i < kMaxWallets; ++i)
    b.points->book.accounts["w" + std::to_string(i)] = {"W", 0, 0, 0, 0};
  // The debit of 50 goes through and the credit then fails because the book is full, so at_debit
  // is false and the giver is back at 400.
  auto refused = move_points(*b.points, "giver", "Giver", "newcomer", "New", 50, "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kWalletFull);
  EXPECT_FALSE(refused.error().at_debit);
  EXPECT_EQ(balance(*b.points, "giver"), 400);
  // Too few points: nothing moves.
  auto poor = move_points(*b.points, "giver", "Giver", "rich", "Rich", 1000, "a", "b");
  ASSERT_FALSE(poor);
  EXPECT_EQ(poor.error().message, "not enough points (Giver has 400)");
  EXPECT_TRUE(poor.error().at_debit);
}

// The bounds of plus and minus 1,000,000,000 are included. 1,000,000,001 is whole but out of
// range, and it gets the same kNotWhole message as a fraction, a NaN or an infinity.
TEST(Change, WholeNumber) {
  struct Case {
    double x;
    std::optional<std::int64_t> n;
  } cases[] = {{5, 5},
               {-5, -5},
               {1e9, 1'000'000'000},
               {-1e9, -1'000'000'000},
               {2.5, std::nullopt},
               {1'000'000'001, std::nullopt},
               {std::nan(""), std::nullopt},
               {INFINITY, std::nullopt},
               {-INFINITY, std::nullopt}};
  for (const auto& c : cases) {
    auto r = whole_number(c.x);
    if (c.n) EXPECT_EQ(r, *c.n) << c.x;
    else EXPECT_EQ(r.error(), kNotWhole) << c.x;
  }
}

}  // namespace
}  // namespace tessoray::points
