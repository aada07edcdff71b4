/*
 * Checks that the points and viewers books survive the trip between memory and disk: what their
 * strict readers accept, the exact bytes their writers give, when a save reaches the disk, and how
 * the registry is queried. The reading and text tests are tables of inputs and results. The saving
 * tests build a Books fixture, change or fill its stores, ask for a save, then pass the delay or
 * flush before they read the result. Some give the saver a writer of their own, to hold a write up
 * or inspect its text, and guard what they share with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "points/books.hpp"
#include "points/change.hpp"
#include "points/chat.hpp"

namespace tessoray::points {
namespace {
using test::Books;
namespace fs = std::filesystem;

// The id wins if anything is left of it after trimming; a blank one, even of tabs and wide spaces,
// falls back to the name. The name also loses its leading @ signs, and lower-casing reaches past
// ASCII, as the accented row shows. When both are blank the key is empty, which stands for no
// viewer.
TEST(ViewerKey, FromIdElseName) {
  struct Case {
    std::string id, name, key;
  } cases[] = {
      {"  UCAbC ", "anyone", "ucabc"},
      {"", " @@Some One", "some one"},
      {" \t\u3000", "@Bob", "bob"},
      {"", "", ""},
      {"", "  @@ ", ""},
      {"", "\u00c9LODIE", "\u00e9lodie"},
      {"UCx", "", "ucx"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_key(c.id, c.name), c.key) << c.id << "|" << c.name;
}

// The books' trim is the text module's strict one: an overlong form spells no space, and a
// byte that begins no character ends the trim.
TEST(TextRules, TrimAndCut) {
  // The cut works on the raw text, so leading spaces use up its three places, and it counts
  // characters, not bytes: the two bytes C0 A0 count as one, which leaves room for "an".
  struct Case {
    std::string text, trimmed, first_three;
  } cases[] = {
      {" \t\u3000ann\u00a0 ", "ann", " \t\u3000"},
      {"\u2028\u00e9l\u00e9a\u2029", "\u00e9l\u00e9a", "\u2028\u00e9l"},
      {"\xC0\xA0" "ann", "\xC0\xA0" "ann", "\xC0\xA0" "an"},  // an overlong space
      {"ann \xFF ", "ann \xFF", "ann"},
      {" \x85" "ann", "\x85" "ann", " \x85" "a"},  // a stray byte counts one character
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(first_chars(c.text, 3), c.first_three) << c.text;
  }
}

// Points must be spelled as an integer, so 7.0 and 7e0 are refused although their value is whole.
// A field given twice is refused, but a wallet key given twice is not. An account may also be an
// array in field order, with the name and points required and at most five places. Unknown fields
// are skipped, whitespace may follow the document, and nothing else may. 9223372036854775808 is
// one more than a signed 64-bit number holds.
TEST(StrictReading, PointsFile) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"accounts":{"ann":{"name":"Ann","points":7}}})", true},
      {R"({"accounts":{"ann":{"name":"Ann","points":7.0}}})", false},
      {R"({"accounts":{"ann":{"name":"Ann","points":7e0}}})", false},
      {R"({"accounts":{"ann":{"name":"Ann","points":7,"points":8}}})", false},
      {R"({"accounts":{"ann":{"name":"Ann","points":7},"ann":{"name":"Ann2","points":9}}})", true},
      {R"({"accounts":{"ann":["Ann",7,1,2,3]}})", true},
      {R"({"accounts":{"ann":["Ann",7,1,2,3,4]}})", false},
      {R"({"accounts":{"ann":["Ann"]}})", false},
      {R"({"accounts":{"ann":{"name":"Ann"}}})", false},
      {R"({"accounts":{"ann":{"name":"Ann","points":7,"mystery":[1,{}]}},"other":1})", true},
      {R"({"accounts":{}} x)", false},
      {"{\"accounts\":{}}  \n", true},
      {R"({"accounts":{"ann":{"name":"Ann","points":7,"updated":-1}}})", false},
      {R"({"accounts":{"ann":{"name":"Ann","points":9223372036854775808}}})", false},
      {R"({"rules":{"enabled":true}})", true},
      {R"({"rules":{"enabled":1}})", false},
      {R"({"rules":[true,"gems",1,2,3,4,5]})", true},
      {R"({"rules":[true,"gems",1,2,3,4,5,6]})", false},
      {R"({"accounts":{},"accounts":{}})", false},
      {"\xEF\xBB\xBF{}", false},
      {"[]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_points(c.text).has_value(), c.ok) << c.text;

  // Of two wallets under one key the later replaces the earlier, with no merging and no error.
  auto dup = parse_points(R"({"accounts":{"ann":{"name":"Ann","points":7},"ann":{"name":"Ann2","points":9}}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->accounts.at("ann").name, "Ann2");
  auto keys = parse_points(R"({"accounts":{"  UC X ":{"name":"Ann","points":7}}})");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->accounts.contains("  UC X "));  // kept as written, not made again
  auto only = parse_points(R"({"accounts":{"ann":{"name":"Ann","points":7}},"rules":{"enabled":true}})");
  ASSERT_TRUE(only);
  // Only the name and points are required; earned, spent and updated read as 0 when left out.
  EXPECT_EQ(only->accounts.at("ann"), (Account{"Ann", 7, 0, 0, 0}));
  // Rules that the file leaves out keep the values a fresh Rules has, so setting the one field
  // gives the expected whole.
  Rules enabled;
  enabled.enabled = true;
  EXPECT_EQ(only->rules, enabled);
}

TEST(StrictReading, ViewersFile) {
  // Holds just the fields a viewer must have; last_stream, member, moderator, super_chats and the
  // avatar may be missing.
  const std::string full =
      R"({"id":"UCx","name":"X","first_seen":1,"last_seen":2,"messages":3,"streams":1})";
  // 4294967296 is 2^32, one past what the 32-bit streams count holds, so it is refused rather than
  // wrapped to 0. A null is accepted for the avatar but not for the name. In the array form the
  // third place is the avatar, so the row with six values ends at messages and fails for want of
  // streams.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"viewers":{"ucx":)" + full + "}}", true},
      {R"({"viewers":{"ucx":{"id":"UCx","name":"X","first_seen":1,"last_seen":2,"messages":3,"streams":-1}}})", false},
      {R"({"viewers":{"ucx":{"id":"UCx","name":"X","first_seen":1,"last_seen":2,"messages":3,"streams":4294967296}}})", false},
      {R"({"viewers":{"ucx":{"id":"UCx","name":"X","first_seen":1,"last_seen":2,"messages":3,"streams":1,"avatar":null}}})", true},
      {R"({"viewers":{"ucx":{"id":"UCx","name":null,"first_seen":1,"last_seen":2,"messages":3,"streams":1}}})", false},
      {R"({"viewers":{"ucx":["UCx","X",null,1,2,3,1,"s",true,false,4]}})", true},
      {R"({"viewers":{"ucx":["UCx","X",null,1,2,3]}})", false},
      {R"({"viewers":{"ucx":)" + full + "}} {}", false},
      {R"({"viewers":[]})", false},
      {"{}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_viewers(c.text).has_value(), c.ok) << c.text;
}

TEST(FileBytes, LiveFilesAreCompactAndSorted) {
  PointsFile p;
  // Filed before "ann" on purpose, so that the text shows the sorting. The values are name,
  // points, earned, spent and updated, in that order, while the text below has them by field name.
  // A negative balance is written as it stands.
  p.accounts["zed"] = {"Zed \"Z\"", -5, 10, 15, 1700};
  p.accounts["ann"] = {"Ann\n", 7, 0, 0, 0};
  EXPECT_EQ(points_text(p),
            R"({"accounts":{"ann":{"earned":0,"name":"Ann\n","points":7,"spent":0,"updated":0},)"
            R"("zed":{"earned":10,"name":"Zed \"Z\"","points":-5,"spent":15,"updated":1700}},)"
            R"("rules":{"chat":5,"chat_every_secs":60,"enabled":false,"gift":100,"member":500,"name":"points","super_chat":200}})");
  ViewersFile v;
  // An avatar that is not known is written as null, not left out.
  v.viewers["ucx"] = {"UCx", "X", std::nullopt, 1, 2, 3, 1, "abc", true, false, 4};
  v.viewers["b\u00e9"] = {"", "B\u00e9", std::string("http://a/p.png"), 5, 6, 7, 8, "", false, true, 0};
  // Keys in byte order whatever order they were filed in.
  EXPECT_EQ(viewers_text(v),
            "{\"viewers\":{\"b\u00e9\":{\"avatar\":\"http://a/p.png\",\"first_seen\":5,"
            "\"id\":\"\",\"last_seen\":6,\"last_stream\":\"\",\"member\":false,\"messages\":7,\"moderator\":true,"
            "\"name\":\"B\u00e9\",\"streams\":8,\"super_chats\":0},\"ucx\":{\"avatar\":null,\"first_seen\":1,"
            "\"id\":\"UCx\",\"last_seen\":2,\"last_stream\":\"abc\",\"member\":true,\"messages\":3,"
            "\"moderator\":false,\"name\":\"X\",\"streams\":1,\"super_chats\":4}}}");
  // What is written reads back as the same book.
  EXPECT_EQ(parse_points(points_text(p))->accounts, p.accounts);
  EXPECT_EQ(parse_viewers(viewers_text(v))->viewers, v.viewers);
}

// These copies differ from the live files in layout and in field order: two spaces of indent,
// fields as the structs declare them, and no newline after the last brace. The expected strings
// are exact, so moving a field within its struct changes this output.
TEST(FileBytes, ClearedCopiesArePrettyInDeclarationOrder) {
  PointsFile p;
  p.accounts["ann"] = {"Ann", 7, 8, 1, 99};
  EXPECT_EQ(points_cleared_text(p),
            "{\n  \"accounts\": {\n    \"ann\": {\n      \"name\": \"Ann\",\n      \"points\": 7,\n"
            "      \"earned\": 8,\n      \"spent\": 1,\n      \"updated\": 99\n    }\n  },\n"
            "  \"rules\": {\n    \"enabled\": false,\n    \"name\": \"points\",\n    \"chat\": 5,\n"
            "    \"chat_every_secs\": 60,\n    \"super_chat\": 200,\n    \"member\": 500,\n    \"gift\": 100\n  }\n}");
  ViewersFile empty;
  // An empty map stays on one line as {} even in the indented form.
  EXPECT_EQ(viewers_cleared_text(empty), "{\n  \"viewers\": {}\n}");
  ViewersFile v;
  v.viewers["ucx"] = {"UCx", "X", std::nullopt, 1, 2, 3, 1, "abc", true, false, 4};
  EXPECT_EQ(viewers_cleared_text(v),
            "{\n  \"viewers\": {\n    \"ucx\": {\n      \"id\": \"UCx\",\n      \"name\": \"X\",\n"
            "      \"avatar\": null,\n      \"first_seen\": 1,\n      \"last_seen\": 2,\n      \"messages\": 3,\n"
            "      \"streams\": 1,\n      \"last_stream\": \"abc\",\n      \"member\": true,\n"
            "      \"moderator\": false,\n      \"super_chats\": 4\n    }\n  }\n}");
}

TEST(Saving, BurstGivesOneWriteAndAChangeDuringAWriteASecond) {
  Books b;
  // Ten changes each ask for a save before the delay has passed, and they must fold into a single
  // write that holds all ten points.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(change(*b.points, "ann", "Ann", 1, "t"));
  b.pass_save_delay();
  ASSERT_TRUE(Books::eventually([&] { return b.points->saver.writes() == 1; }));
  EXPECT_EQ(parse_points(test::read_text(b.points_path()))->accounts.at("ann").points, 10);
  // The text goes to a temporary file first, and none may be left behind once the write is done.
  EXPECT_FALSE(fs::exists(b.dir / "points.json.tmp"));

  // A write held up on the disk: a change made meanwhile gets a write of its own, after it.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> calls{0};
  b.points->saver.set_writer([&](const fs::path& p, std::string_view text) {
    // fetch_add gives the count before this call, so just the first write stops here. The second
    // must run through, and it could not set the promise again without throwing.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release_f.wait();
    }
    return write_through_tmp(p, text);
  });
  ASSERT_TRUE(change(*b.points, "ann", "Ann", 1, "t"));
  b.pass_save_delay();
  // Waits until the first write is inside the writer with its text already made. Without this the
  // next change could still slip into that text, and one write would be enough.
  entered.get_future().wait();
  ASSERT_TRUE(change(*b.points, "ann", "Ann", 5, "t"));
  b.pass_save_delay();  // the newer save wakes while the older one still writes
  release.set_value();
  // The saver counts from the start of the test, so the burst's write and these two make 3, while
  // calls began with the new writer and reaches 2.
  ASSERT_TRUE(Books::eventually([&] { return b.points->saver.writes() == 3; }));
  EXPECT_EQ(calls.load(), 2);
  // 10 from the burst, then 1 and 5. A result of 11 would mean that the older text landed last or
  // the second save was lost.
  EXPECT_EQ(parse_points(test::read_text(b.points_path()))->accounts.at("ann").points, 16);
}

TEST(Saving, BooksLargerThanOneHoldOfTheLockAreWrittenWhole) {
  Books b;
  ViewersFile v;
  PointsFile p;
  p.rules.name = "Gems";
  // Past two holds' worth, with keys whose order differs from the order they were made in.
  for (int i = 0; i < 2'345; ++i) {
    // 10,007 is prime and larger than the number of rounds, so the keys are distinct, yet they
    // jump about: 0, 7919, 5831 and so on. A repeated key would leave the book smaller than meant.
    auto key = std::to_string(i * 7919 % 10'007);
    v.viewers[key] = {"UC" + key, "Viewer " + key, std::nullopt, 1, 2, 3, 1, "s", false, false, 0};
    p.accounts[key] = {"Viewer " + key, i, i, 0, 5};
  }
  b.viewers->registry = v.viewers;
  b.points->book = p;
  spawn_save_viewers(*b.viewers);
  spawn_save_points(*b.points);
  b.viewers->saver.flush();
  b.points->saver.flush();
  // The saved file must match, byte for byte, the text made in one go from the untouched copy, so
  // a key skipped or doubled between two holds would show.
  EXPECT_EQ(test::read_text(b.viewers_path()), viewers_text(v));
  EXPECT_EQ(test::read_text(b.points_path()), points_text(p));
}

// Transfers run on four threads while saves are taken one after another, each save overlapping
// at least one transfer. Every file written holds exactly the points that exist: a transfer is
// never half in one (two wallets), and wallets written in different holds of the lock still
// belong to one moment (a book of many holds). A start after a kill, with no exit save, reads
// the last file's total back.
TEST(Saving, EverySaveTakenWhileTransfersRunHoldsThePointsThatExist) {
  constexpr std::int64_t kEach = 1'000;
  constexpr int kSaves = 40;
  // With two wallets every transfer touches both, which tests for half transfers; with 20,000 the
  // copy spans many holds, which tests that they agree.
  for (std::size_t wallets : {std::size_t{2}, std::size_t{20'000}}) {
    SCOPED_TRACE(wallets);
    Books b;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < wallets; ++i) {
      // 100,003 is prime and exceeds both sizes, so no two wallets share a key and the total is
      // exact.
      keys.push_back("UCwallet" + std::to_string(i * 7919 % 100'003));
      b.points->book.accounts[keys.back()] = {"W" + std::to_string(i), kEach, kEach, 0, 1};
    }
    const std::int64_t total = kEach * static_cast<std::int64_t>(wallets);
    auto sum_of = [](std::string_view text) -> std::int64_t {
      auto f = parse_points(text);
      // The true total is positive, so -1 can't be mistaken for it and a file that fails to parse
      // counts as a wrong save.
      if (!f) return -1;
      std::int64_t sum = 0;
      for (const auto& [k, a] : f->accounts) sum += a.points;
      return sum;
    };
    std::mutex mu;
    std::vector<std::int64_t> sums;
    b.points->saver.set_writer([&](const fs::path& p, std::string_view text) {
      {
        std::lock_guard l(mu);
        sums.push_back(sum_of(text));
      }
      return write_through_tmp(p, text);
    });
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moves{0};
    std::vector<std::thread> movers;
    for (unsigned t = 0; t < 4; ++t)
      movers.emplace_back([&, t] {
        std::minstd_rand rng(t + 1);
        while (!stop) {
          // The step added to from lies between 1 and wallets - 1, so to is never the same wallet.
          // With two wallets the step is 1, which always picks the other one.
          auto from = rng() % wallets, to = (from + 1 + rng() % (wallets - 1)) % wallets;
          // A giver who is short of points is refused, and such a try is not counted. The empty
          // names leave the stored ones alone.
          if (move_points(*b.points, keys[from], "", keys[to], "", 1 + rng() % 50, "to", "from")) ++moves;
        }
      });
    std::uint64_t hold_max_ns = 0;
    for (int k = 0; k < kSaves; ++k) {
      // Waiting for two more finished transfers makes sure the movers are running again before the
      // next save is asked for.
      auto before = moves.load();
      while (moves.load() < before + 2) std::this_thread::yield();
      spawn_save_points(*b.points);
      // Flushing in each round stops the saves from folding together, which is why exactly kSaves
      // sums are expected below.
      b.points->saver.flush();
      hold_max_ns = std::max(hold_max_ns, b.points->saver.last_hold_ns());
    }
    stop = true;
    // The book is read without its lock further down, so the movers must be gone first.
    for (auto& m : movers) m.join();
    // The longest hold is put in the test report only; no limit is asserted, since it depends on
    // the machine.
    RecordProperty("hold_max_us_" + std::to_string(wallets), std::to_string(hold_max_ns / 1000));
    {
      std::lock_guard l(mu);
      ASSERT_EQ(sums.size(), static_cast<std::size_t>(kSaves));
      for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], total) << "save " << i;
    }
    std::int64_t live = 0;
    for (const auto& [k, a] : b.points->book.accounts) live += a.points;
    EXPECT_EQ(live, total);
    // The process ends here without its exit save; the next start reads the last file.
    b.open();
    std::int64_t restored = 0;
    for (const auto& [k, a] : b.points->book.accounts) restored += a.points;
    EXPECT_EQ(restored, total);
    EXPECT_EQ(wallet_count(*b.points), wallets);
  }
}

// The registry's saves are of one moment too: every chat batch here counts a line for a viewer
// at each end of the key order, so every file gives both the same count.
TEST(Saving, EverySaveTakenWhileChatRunsHoldsWholeBatches) {
  Books b;
  // The keys "ucm10000" to "ucm14999" sort between "uca-first" and "ucz-last", so a save must copy
  // thousands of entries between the two that it has to keep in step.
  for (int i = 0; i < 5'000; ++i) {
    auto key = "ucm" + std::to_string(10'000 + i);
    b.viewers->registry[key] = {key, "V", std::nullopt, 1, 1, 0, 1, "s", false, false, 0};
  }
  live::ChatBatch batch;
  batch.videoId = "s";
  for (const char* id : {"UCa-first", "UCz-last"}) {
    live::ChatMessage m;
    m.id = id;
    m.streamId = "s";
    m.ts = 5;
    m.author.id = id;
    m.author.name = id;
    batch.messages.push_back(m);
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
  // Nothing goes to disk here: the text is parsed and success is returned, so the saver carries on
  // as after a real write.
  b.viewers->saver.set_writer([&](const fs::path&, std::string_view text) -> Status {
    auto f = parse_viewers(text);
    std::lock_guard l(mu);
    // A file that can't be parsed is noted as an unequal pair, so the comparison at the end fails
    // for it.
    if (!f) counts.emplace_back(~0ull, 0);
    else {
      auto at = [&](const char* k) { auto it = f->viewers.find(k); return it == f->viewers.end() ? 0 : it->second.messages; };
      counts.emplace_back(at("uca-first"), at("ucz-last"));
    }
    return {};
  });
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> batches{0};
  std::thread chat([&] {
    while (!stop) {
      registry_pass(*b.viewers, batch);
      ++batches;
    }
  });
  for (int k = 0; k < 40; ++k) {
    // At least two batches must finish between saves, so both viewers are in the registry by the
    // first one and the counts keep moving.
    auto before = batches.load();
    while (batches.load() < before + 2) std::this_thread::yield();
    spawn_save_viewers(*b.viewers);
    b.viewers->saver.flush();
  }
  stop = true;
  chat.join();
  std::lock_guard l(mu);
  ASSERT_EQ(counts.size(), 40u);
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i].first, counts[i].second) << "save " << i;
}

TEST(Saving, PendingChangesAreWrittenAtExit) {
  Books b;
  ASSERT_TRUE(change(*b.points, "ann", "Ann", 3, "t"));
  {
    auto l = b.viewers->change_hold();
    b.viewers->registry["ann"] = {"", "Ann", std::nullopt, 1, 1, 1, 1, "s", false, false, 0};
  }
  // Editing the registry directly asks for no save, so it is asked for here, whereas change has
  // already done so for the points. The flushes then write without the delay having passed.
  spawn_save_viewers(*b.viewers);
  b.points->saver.flush();
  b.viewers->saver.flush();
  EXPECT_EQ(parse_points(test::read_text(b.points_path()))->accounts.at("ann").points, 3);
  EXPECT_EQ(parse_viewers(test::read_text(b.viewers_path()))->viewers.size(), 1u);
}

TEST(Saving, DamagedFileIsMovedAsideNeverWrittenOver) {
  Books b;
  // 7.5 is no integer, so the reader refuses the whole file and the book starts empty.
  test::write_text(b.points_path(), "{\"accounts\":{\"ann\":{\"name\":\"Ann\",\"points\":7.5}}}");
  // The first name for a damaged copy is already taken, so the new one must go to "-2" and leave
  // the older intact.
  test::write_text(b.dir / "points.json.damaged", "older damage");
  test::write_text(b.viewers_path(), "not json");
  b.open();
  EXPECT_EQ(wallet_count(*b.points), 0u);
  EXPECT_EQ(viewer_count(*b.viewers), 0u);
  // Nothing is touched until a save.
  EXPECT_EQ(test::read_text(b.viewers_path()), "not json");
  // The first save is what moves the damaged file aside, before the new text takes its place.
  ASSERT_TRUE(change(*b.points, "bob", "Bob", 1, "t"));
  spawn_save_viewers(*b.viewers);
  b.points->saver.flush();
  b.viewers->saver.flush();
  EXPECT_EQ(test::read_text(b.dir / "points.json.damaged"), "older damage");
  EXPECT_EQ(test::read_text(b.dir / "points.json.damaged-2"),
            "{\"accounts\":{\"ann\":{\"name\":\"Ann\",\"points\":7.5}}}");
  EXPECT_EQ(test::read_text(b.dir / "viewers.json.damaged"), "not json");
  EXPECT_TRUE(parse_points(test::read_text(b.points_path()))->accounts.contains("bob"));
  EXPECT_EQ(test::read_text(b.viewers_path()), "{\"viewers\":{}}");
}

TEST(Queries, ViewersQueryFiltersSortsAndPages) {
  Books b;
  auto put = [&](std::string key, std::string name, std::uint64_t first, std::uint64_t last, std::uint64_t msgs,
                 std::uint32_t streams) {
    b.viewers->registry[key] = {"", name, std::nullopt, first, last, msgs, streams, "", false, false, 0};
  };
  put("k1", "Bob", 10, 50, 3, 1);
  put("k2", "Lobo", 5, 60, 3, 2);
  put("k3", "B o", 1, 70, 9, 1);
  put("k4", "Zed", 20, 40, 3, 1);
  put("k5", "amy", 30, 30, 3, 1);
  auto names = [](const ViewerPage& p) {
    std::vector<std::string> out;
    for (auto& [k, v] : p.viewers) out.push_back(v.name);
    return out;
  };
  // The query is cleaned like a name and matched anywhere, ignoring case: " @Bo" finds Bob and
  // Lobo but not "B o". Order names are exact, so "Streams" falls back to messages, where "B o"
  // leads with 9. first_seen runs upwards, the others downwards. matched is counted before paging,
  // so it stays 5 for a limit of 0 or an offset at the end.
  struct Case {
    std::optional<std::string> query;
    std::string by;
    std::size_t offset, limit, matched;
    std::vector<std::string> names;
  } cases[] = {
      {" @Bo", "messages", 0, 100, 2, {"Bob", "Lobo"}},
      {std::nullopt, "Streams", 0, 100, 5, {"B o", "Bob", "Lobo", "Zed", "amy"}},
      {std::nullopt, "streams", 0, 1, 5, {"Lobo"}},
      {std::nullopt, "first_seen", 0, 2, 5, {"B o", "Lobo"}},
      {std::nullopt, "last_seen", 1, 2, 5, {"Lobo", "Bob"}},
      {"  @@ ", "messages", 4, 10, 5, {"amy"}},
      {std::nullopt, "messages", 0, 0, 5, {}},
      {std::nullopt, "messages", 5, 10, 5, {}},
  };
  for (const auto& c : cases) {
    auto p = viewers_query(*b.viewers, c.query, c.by, c.offset, c.limit);
    EXPECT_EQ(p.matched, c.matched) << c.by;
    EXPECT_EQ(names(p), c.names) << c.by << " " << c.query.value_or("-");
  }
}

}  // namespace
}  // namespace tessoray::points
