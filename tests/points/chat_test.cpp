#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "points/chat.hpp"
#include "points/change.hpp"

namespace tessoray::points {
namespace {
using test::Books;
using live::ChatKind;

live::ChatMessage line(std::string id, std::string name, std::uint64_t ts, ChatKind kind = ChatKind::Text,
                       std::string stream = "abc") {
  live::ChatMessage m;
  m.id = "m" + std::to_string(ts);
  m.streamId = std::move(stream);
  m.ts = ts;
  m.kind = kind;
  m.author.id = std::move(id);
  m.author.name = std::move(name);
  return m;
}

live::ChatBatch batch(std::vector<live::ChatMessage> ms, bool backlog = false) {
  live::ChatBatch b;
  b.videoId = ms.empty() ? "abc" : ms[0].streamId;
  b.messages = std::move(ms);
  b.backlog = backlog;
  return b;
}

void earning(Books& b, Rules r = {}) {
  r.enabled = true;
  auto l = b.points->change_hold();
  b.points->book.rules = r;
}

TEST(ChatIntoRegistry, FilesAuthorsAndCountsStreams) {
  Books b;
  auto first = line("", "@Bob", 1000);
  first.author.avatar = "http://pic/1";
  file_chat(*b.viewers, *b.points, batch({first, line("UCx", "X", 1500)}));
  auto bob = viewer_of(*b.viewers, "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, (Viewer{"", "@Bob", std::string("http://pic/1"), 1000, 1000, 1, 1, "abc", false, false, 0}));
  EXPECT_EQ(viewer_of(*b.viewers, "ucx")->id, "UCx");

  // Same stream, another stream, back again; an older line counts but leaves last_seen; a line
  // without a picture keeps the one known; flags follow the latest line.
  auto older = line("", "Bob", 900, ChatKind::SuperSticker, "abc");
  older.author.member = true;
  file_chat(*b.viewers, *b.points,
            batch({line("", "Bob", 2000, ChatKind::Text, "abc"), line("", "Bob", 3000, ChatKind::SuperChat, "xyz"),
                   line("", "Bob", 4000, ChatKind::Text, "abc"), older}));
  bob = viewer_of(*b.viewers, "bob");
  EXPECT_EQ(*bob, (Viewer{"", "Bob", std::string("http://pic/1"), 1000, 4000, 5, 3, "abc", true, false, 2}));
}

TEST(ChatIntoRegistry, SkipsBacklogSimulatorEmptyKeysAndNewcomersOfAFullRegistry) {
  Books b;
  file_chat(*b.viewers, *b.points, batch({line("", "Ann", 1)}, /*backlog=*/true));
  file_chat(*b.viewers, *b.points, batch({line("", "Ann", 1, ChatKind::Text, "simulator")}));
  file_chat(*b.viewers, *b.points, batch({line("  ", " @@ ", 1)}));
  EXPECT_EQ(viewer_count(*b.viewers), 0u);
  EXPECT_FALSE(b.viewers->saver.pending());  // nothing filed, nothing to save

  earning(b);
  {
    auto l = b.viewers->change_hold();
    for (std::size_t i = 0; i + 1 < kMaxViewers; ++i) b.viewers->registry["v" + std::to_string(i)] = {};
    b.viewers->registry["known"] = {"", "Known", std::nullopt, 1, 1, 1, 1, "abc", false, false, 0};
  }
  file_chat(*b.viewers, *b.points, batch({line("", "Known", 50), line("", "Newcomer", 60)}));
  EXPECT_EQ(viewer_count(*b.viewers), kMaxViewers);
  EXPECT_EQ(viewer_of(*b.viewers, "known")->messages, 2u);
  EXPECT_FALSE(viewer_of(*b.viewers, "newcomer"));
  // Not filed, but still paid.
  EXPECT_EQ(balance(*b.points, "newcomer"), 5);
}

TEST(ChatIntoPoints, AwardTable) {
  Rules r;
  r.chat = 5;
  r.super_chat = 200;
  r.member = 500;
  r.gift = 100;
  auto gift = [](std::optional<std::uint32_t> count) {
    auto m = line("", "Ann", 1, ChatKind::Gift);
    m.count = count;
    return m;
  };
  struct Case {
    const char* what;
    live::ChatMessage m;
    std::int64_t points;
    const char* reason;
  } cases[] = {
      {"text", line("", "Ann", 1, ChatKind::Text), 5, "chatting"},
      {"super chat", line("", "Ann", 1, ChatKind::SuperChat), 200, "Super Chat"},
      {"sticker", line("", "Ann", 1, ChatKind::SuperSticker), 200, "Super Chat"},
      {"member", line("", "Ann", 1, ChatKind::Member), 500, "membership"},
      {"milestone", line("", "Ann", 1, ChatKind::Milestone), 500, "membership"},
      {"gift of 5", gift(5), 500, "gifted memberships"},
      {"gift without a count", gift(std::nullopt), 100, "gifted memberships"},
      {"gift received", line("", "Ann", 1, ChatKind::GiftReceived), 0, nullptr},
      {"jewel", line("", "Ann", 1, ChatKind::Jewel), 0, nullptr},
  };
  for (auto& c : cases) {
    Books b;
    earning(b, r);
    std::vector<std::string> reasons;
    set_change_listener(*b.points, each_change([&](const boost::json::value& v) {
      reasons.emplace_back(v.at("reason").as_string());
    }));
    file_chat(*b.viewers, *b.points, batch({c.m}));
    EXPECT_EQ(balance(*b.points, "ann"), c.points) << c.what;
    if (c.reason) EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << c.what;
    else EXPECT_TRUE(reasons.empty()) << c.what;
  }
}

TEST(ChatIntoPoints, CooldownByLineTimeAndWhatSkipsEarning) {
  Books b;
  Rules r;
  r.chat = 5;
  r.chat_every_secs = 60;
  earning(b, r);
  file_chat(*b.viewers, *b.points,
            batch({line("", "Ann", 0), line("", "Ann", 30'000), line("", "Ann", 60'000), line("", "Ann", 90'000)}));
  EXPECT_EQ(balance(*b.points, "ann"), 10);
  // A line older than the last award is no time at all since it.
  file_chat(*b.viewers, *b.points, batch({line("", "Ann", 10)}));
  EXPECT_EQ(balance(*b.points, "ann"), 10);

  // A chat award of 0 earns nothing but still starts the viewer's cool-down.
  r.chat = 0;
  earning(b, r);
  file_chat(*b.viewers, *b.points, batch({line("", "Cy", 0)}));
  r.chat = 5;
  earning(b, r);
  file_chat(*b.viewers, *b.points, batch({line("", "Cy", 30'000), line("", "Cy", 60'000)}));
  EXPECT_EQ(balance(*b.points, "cy"), 5);

  // Earning off, backlog and the simulator pay nothing.
  file_chat(*b.viewers, *b.points, batch({line("", "Dee", 1, ChatKind::SuperChat)}, true));
  file_chat(*b.viewers, *b.points, batch({line("", "Dee", 1, ChatKind::SuperChat, "simulator")}));
  r.enabled = false;
  {
    auto l = b.points->change_hold();
    b.points->book.rules = r;
  }
  file_chat(*b.viewers, *b.points, batch({line("", "Dee", 1, ChatKind::SuperChat)}));
  EXPECT_FALSE(account_of(*b.points, "dee"));
  EXPECT_EQ(viewer_of(*b.viewers, "dee")->super_chats, 1u);  // the registry is still kept
}

TEST(ChatIntoPoints, CooldownTableIsEmptiedWholeWhenItOverflows) {
  Books b;
  earning(b);
  {
    auto l = b.points->cooldown_hold();
    for (std::size_t i = 0; i <= kCooldownEntries; ++i) b.points->chat_cooldown["c" + std::to_string(i)] = 0;
    b.points->chat_cooldown["ann"] = 0;  // would still be cooling down
  }
  file_chat(*b.viewers, *b.points, batch({line("", "New", 1000)}));
  {
    auto l = b.points->cooldown_hold();
    EXPECT_EQ(b.points->chat_cooldown.size(), 1u);
  }
  file_chat(*b.viewers, *b.points, batch({line("", "Ann", 1000)}));
  EXPECT_EQ(balance(*b.points, "ann"), 5);
}

TEST(ChatIntoPoints, FullBookLosesNewcomersAwardsAndOverflowingRulesSaturate) {
  Books b;
  Rules r;
  r.gift = std::numeric_limits<std::int64_t>::max() / 2;
  r.chat_every_secs = std::numeric_limits<std::uint64_t>::max();
  earning(b, r);
  {
    auto l = b.points->change_hold();
    for (std::size_t i = 0; i + 1 < kMaxWallets; ++i) b.points->book.accounts["w" + std::to_string(i)] = {"W", 0, 0, 0, 0};
    b.points->book.accounts["ann"] = {"Ann", 0, 0, 0, 0};
  }
  auto g = line("", "Ann", 1, ChatKind::Gift);
  g.count = 3;
  file_chat(*b.viewers, *b.points, batch({g, line("", "Ann", 2), line("", "Ann", 3), line("", "Zed", 4)}));
  EXPECT_EQ(balance(*b.points, "ann"), kMaxBalance);  // capped, not wrapped round
  EXPECT_EQ(account_of(*b.points, "ann")->earned, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(account_of(*b.points, "zed"));
  EXPECT_EQ(wallet_count(*b.points), kMaxWallets);
}

}  // namespace
}  // namespace tessoray::points

namespace tessoray::points {
namespace {

// Entries found under a shared hold are used under the exclusive one only while nothing was
// erased: batches racing removals and clears of the same viewers and wallets leave whole books.
TEST(ChatIntoBooks, BatchesRaceRemovalsAndClears) {
  Books b;
  earning(b);
  std::atomic<bool> stop{false};
  std::thread pruner([&] {
    for (int i = 0; !stop; ++i) {
      {
        auto l = b.viewers->change_hold();
        if (b.viewers->registry.erase("ann")) ++b.viewers->erasures;
      }
      {
        auto l = b.points->change_hold();
        if (i % 7 == 0) {
          b.points->book.accounts.clear();
          ++b.points->erasures;
        } else if (b.points->book.accounts.erase("bob")) {
          ++b.points->erasures;
        }
      }
      std::this_thread::yield();
    }
  });
  for (std::uint64_t round = 0; round < 300; ++round) {
    std::uint64_t ts = round * 61'000;
    file_chat(*b.viewers, *b.points,
              batch({line("", "Ann", ts), line("", "Bob", ts + 1, ChatKind::SuperChat), line("", "Cy", ts + 2)}));
  }
  stop = true;
  pruner.join();
  // Whatever survived was changed as a whole: the registry's Cy saw every line, wallets hold
  // whole awards.
  EXPECT_EQ(viewer_of(*b.viewers, "cy")->messages, 300u);
  for (const auto& [key, a] : b.points->book.accounts) EXPECT_EQ(a.points % 5, 0) << key;
}

// Streams filing their batches at once share holds of the books' locks, and no line is lost
// or counted twice: every viewer saw every line, every wallet every award.
TEST(ChatIntoBooks, EightStreamsAtOnceLoseNoLine) {
  Books b;
  earning(b);
  constexpr int kStreams = 8, kRounds = 25, kViewers = 10;
  std::vector<std::thread> streams;
  for (int s = 0; s < kStreams; ++s)
    streams.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<live::ChatMessage> lines;
        for (int v = 0; v < kViewers; ++v)
          lines.push_back(line("", "V" + std::to_string(v), static_cast<std::uint64_t>(r * 100 + v), ChatKind::SuperChat,
                               "stream" + std::to_string(s)));
        file_chat(*b.viewers, *b.points, batch(std::move(lines)));
      }
    });
  for (auto& t : streams) t.join();
  for (int v = 0; v < kViewers; ++v) {
    auto key = "v" + std::to_string(v);
    auto viewer = viewer_of(*b.viewers, key);
    ASSERT_TRUE(viewer) << key;
    EXPECT_EQ(viewer->messages, static_cast<std::uint64_t>(kStreams * kRounds)) << key;
    EXPECT_EQ(viewer->super_chats, static_cast<std::uint32_t>(kStreams * kRounds)) << key;
    EXPECT_EQ(balance(*b.points, key), 200 * kStreams * kRounds) << key;
  }
  // Each batch took each book's exclusive lock at most once, however they were shared.
  EXPECT_LE(b.viewers->batch_holds.holds(), static_cast<std::size_t>(kStreams * kRounds));
  EXPECT_LE(b.points->batch_holds.holds(), static_cast<std::size_t>(kStreams * kRounds));
}

// Work handed in while a hold is under way is done under the next hold, all of it at once,
// each piece once and in the order handed in; an error reaches its own caller only.
TEST(HoldSharer, WorkThatComesMeanwhileSharesTheNextHold) {
  HoldSharer sharer;
  std::mutex book;
  auto hold = [&] { return std::unique_lock(book); };
  std::vector<std::string> order;
  std::atomic<bool> first_in{false};
  std::thread a([&] {
    sharer.run([&] {
      first_in = true;
      // The first hold lasts until the other two wait behind it.
      EXPECT_TRUE(Books::eventually([&] { return sharer.waiting() == 2; }));
      order.push_back("a");
    }, hold);
  });
  ASSERT_TRUE(Books::eventually([&] { return first_in.load(); }));
  std::thread b([&] { sharer.run([&] { order.push_back("b"); }, hold); });
  ASSERT_TRUE(Books::eventually([&] { return sharer.waiting() == 1; }));
  std::string c_error;
  std::thread c([&] {
    try {
      sharer.run([&] {
        order.push_back("c");
        throw std::runtime_error("c failed");
      }, hold);
    } catch (const std::runtime_error& e) {
      c_error = e.what();
    }
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sharer.holds(), 2u);  // a's, then one for b and c together
  EXPECT_EQ(c_error, "c failed");
}

}  // namespace
}  // namespace tessoray::points
