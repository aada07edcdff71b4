// The points and viewers commands through the command layer, on an app with its real setup.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "core/state.hpp"
#include "points/books.hpp"
#include "points/change.hpp"
#include "points/notice.hpp"
#include "test_support.hpp"

namespace tessoray::points {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using test::TestApp;

// Runs commands on a full test app and records what its listener hears. The listener captures this
// object's address, so a PointsApp must stay where it was built. Seed with wallet() and viewer(),
// then go through ok() or fails().
struct PointsApp {
  TestApp t;
  std::mutex mu;
  std::vector<json::object> heard;
  PointsApp() {
    set_change_listener(points(), each_change([this](const json::value& v) {
      // The lock covers the append, since a change may be reported from another thread than the
      // test's.
      std::lock_guard l(mu);
      heard.push_back(v.as_object());
    }));
  }
  PointsStore& points() { return *t.app().state->points; }
  ViewerStore& viewers() { return *t.app().state->viewers; }
  // Writes straight into the book under its change lock instead of going through change(), so
  // seeding sends nothing to the listener and heard still starts empty. A key already there is
  // overwritten. The two zeros are earned and spent.
  void wallet(const std::string& key, const std::string& name, std::int64_t pts, std::uint64_t updated = 0) {
    auto l = points().change_hold();
    points().book.accounts[key] = {name, pts, 0, 0, updated};
  }
  void viewer(const std::string& key, const std::string& id, const std::string& name, std::uint64_t first,
              std::uint64_t last, std::uint64_t messages) {
    auto l = viewers().change_hold();
    // Filled by position: after the message count come one stream, last stream "s", not a member,
    // not a moderator and no super chats. The viewers_list test spells these out in JSON.
    viewers().registry[key] = {id, name, std::nullopt, first, last, messages, 1, "s", false, false, 0};
  }
  // A refused command is recorded as a failure but does not stop the test, so the caller still
  // gets whatever value came back.
  json::value ok(const std::string& cmd, json::object args = {}) {
    auto r = t.call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << " " << json::serialize(args) << ": " << r.error();
    return r.value;
  }
  // The opposite of ok(): success is the failure here, and the error text is handed back so that
  // the caller can compare it.
  std::string fails(const std::string& cmd, json::object args = {}) {
    auto r = t.call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << " " << json::serialize(args) << " answered " << json::serialize(r.value);
    return r.error();
  }
};

// Collects one member from each entry of a JSON array, in order. Strings come out bare and other
// values as their JSON text, so a rank of 1 compares as "1". An entry without the member throws.
std::vector<std::string> field(const json::value& list, const char* f) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) {
    const auto& v = e.at(f);
    out.push_back(v.is_string() ? std::string(v.as_string()) : json::serialize(v));
  }
  return out;
}

TEST(PointsCommands, ListRanksSearchesAndPages) {
  PointsApp a;
  a.wallet("k-bob", "Bob", 10);
  a.wallet("k-alice", "alice", 10);
  a.wallet("k-carl", "Carl", 30);
  a.wallet("k-dan", "dan", 5);
  a.wallet("xbobx", "Eve", 1);
  // Ranks go by points, highest first. Bob and alice both hold 10, and Bob comes first although
  // "k-alice" is the lower key: the tie follows the names, with capital B before small a. Eve
  // matches "bob" only through her key "xbobx". A query of just "@" and spaces filters nothing.
  struct Case {
    json::object args;
    std::vector<std::string> names, ranks;
    std::size_t matched;
  } cases[] = {
      {{}, {"Carl", "Bob", "alice", "dan", "Eve"}, {"1", "2", "3", "4", "5"}, 5},
      // The search keeps each wallet's place in the whole ranking; it reads names and keys.
      {{{"query", "  @@BoB "}}, {"Bob", "Eve"}, {"2", "5"}, 2},
      {{{"query", " @ "}}, {"Carl", "Bob", "alice", "dan", "Eve"}, {"1", "2", "3", "4", "5"}, 5},
      {{{"limit", 0}}, {}, {}, 5},
      {{{"limit", 2}, {"offset", 1}}, {"Bob", "alice"}, {"2", "3"}, 5},
      {{{"offset", 5}}, {}, {}, 5},
  };
  for (auto& c : cases) {
    auto r = a.ok("points_list", c.args);
    EXPECT_EQ(field(r.at("accounts"), "name"), c.names) << json::serialize(c.args);
    EXPECT_EQ(field(r.at("accounts"), "rank"), c.ranks) << json::serialize(c.args);
    // matched counts what the search found before paging, so it is still 5 with a limit of 0 or an
    // offset past the end; count is the whole book whatever the query.
    EXPECT_EQ(r.at("matched"), c.matched);
    EXPECT_EQ(r.at("count"), 5);
  }
  auto r = a.ok("points_list");
  EXPECT_EQ(r.at("rules"), json::parse(R"({"enabled":false,"name":"points","chat":5,"chat_every_secs":60,)"
                                       R"("super_chat":200,"member":500,"gift":100})"));
  EXPECT_EQ(r.at("accounts").at(0), json::parse(R"({"id":"k-carl","name":"Carl","points":30,"earned":0,)"
                                                R"("spent":0,"updated":0,"rank":1})"));
  // With the five above this makes 1505 wallets, enough to show both bounds: a limit of 5000 is
  // cut to 1000, and no limit means 100.
  for (int i = 0; i < 1500; ++i) a.wallet("w" + std::to_string(i), "W", 0);
  EXPECT_EQ(a.ok("points_list", {{"limit", 5000}}).at("accounts").as_array().size(), 1000u);
  EXPECT_EQ(a.ok("points_list").at("accounts").as_array().size(), 100u);
  // A negative or fractional page argument is refused, whereas a limit that is too large is only
  // lowered.
  EXPECT_NE(a.fails("points_list", {{"limit", -1}}), "");
  EXPECT_NE(a.fails("points_list", {{"offset", 1.5}}), "");
}

TEST(PointsCommands, GetLooksViewersUp) {
  PointsApp a;
  a.wallet("bob-old", "Bob", 5, 100);
  a.wallet("bob-new", "@bob", 7, 200);
  a.wallet("uc1", "Stored", 9);
  // Two viewers share the name Reggie once case is ignored; last seen 50 beats 40, so "ucreg" is
  // the one found.
  a.viewer("ucreg", "UCreg", "Reggie", 1, 50, 1);
  a.viewer("reggie2", "", "reggie", 1, 40, 1);
  // known is true for a wallet or a registered viewer: Reggie has no wallet, so he is known with 0
  // points, while Zed is in neither book and gets a key made from his name. With an id, the
  // trimmed name from the request is shown instead of the stored "Stored".
  struct Case {
    std::string id, name;
    std::string key, shown;
    std::int64_t points;
    bool known;
  } cases[] = {
      {"", " @Bob ", "bob-new", "@bob", 7, true},       // the wallet changed last
      {"UC1", " Page Name ", "uc1", "Page Name", 9, true},  // an id is used as it is
      {"", "Reggie", "ucreg", "Reggie", 0, true},        // the viewer seen last
      {"", "@Zed", "zed", "@Zed", 0, false},
      {"", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = a.ok("points_get", {{"id", c.id}, {"name", c.name}});
    EXPECT_EQ(r, (json::object{{"key", c.key}, {"name", c.shown}, {"points", c.points}, {"known", c.known}}))
        << c.id << "|" << c.name;
  }
}

TEST(PointsCommands, ChangeSetAndAdjust) {
  PointsApp a;
  a.wallet("bob", "Bob", 10);
  // The cases run in order on one wallet, each starting from the balance the last one left: 10 + 5
  // = 15, then 5,000,000,000 more stops at the cap, a set to -5 stops at 0, and so on. Reordering
  // them changes the expected balances and the event positions read below.
  struct Case {
    json::object args;
    std::int64_t balance;
  } cases[] = {
      {{{"amount", 5}}, 15},
      {{{"amount", 5'000'000'000LL}}, kMaxBalance},
      {{{"amount", -5}, {"set", true}}, 0},
      {{{"amount", 2'000'000'000}, {"set", true}}, kMaxBalance},
      {{{"amount", kMaxBalance}, {"set", true}}, kMaxBalance},
      {{{"amount", -5'000'000'000LL}, {"set", nullptr}}, 0},
  };
  for (auto& c : cases) {
    json::object args{{"id", ""}, {"name", "@bob"}, {"reason", "why"}};
    // The case's own arguments are laid over the shared ones, so "set" is absent unless a case
    // names it.
    for (auto& kv : c.args) args[kv.key()] = kv.value();
    EXPECT_EQ(a.ok("points_change", args), c.balance) << json::serialize(c.args);
  }
  // Setting the balance it has is still a change, of 0.
  EXPECT_EQ(a.heard.at(4).at("delta"), 0);
  // Each case sends one event, so position 2 is the set to -5: it took the balance from the cap
  // down to 0, and the delta is that real movement, not the amount asked for.
  EXPECT_EQ(a.heard.at(2).at("delta"), -kMaxBalance);
  // The balance is 0 after the last case, so even -1 is refused. The message uses the name stored
  // in the wallet, "Bob", not the "bob" of the request.
  EXPECT_EQ(a.fails("points_change", {{"id", ""}, {"name", "bob"}, {"amount", -1}, {"reason", ""}}),
            "not enough points (Bob has 0)");
  EXPECT_EQ(a.fails("points_change", {{"id", ""}, {"name", ""}, {"amount", 1}, {"reason", ""}}), kNoViewer);
  EXPECT_NE(a.fails("points_change", {{"id", ""}, {"name", "bob"}, {"amount", 1.5}, {"reason", ""}}), "");

  // A reason keeps its first 80 characters.
  a.ok("points_change", {{"id", ""}, {"name", "bob"}, {"amount", 1}, {"reason", std::string(100, 'r')}});
  EXPECT_EQ(a.heard.back().at("reason").as_string().size(), 80u);

  // Adjust: the key made from the id and name, the reason "the streamer".
  EXPECT_EQ(a.ok("points_adjust", {{"id", ""}, {"name", "@Bob"}, {"delta", 4}}), 5);
  EXPECT_EQ(a.heard.back().at("reason"), "the streamer");
  // The event's user is the wallet's key. "@Bob" without an id becomes "bob", the wallet left at 1
  // by the change with the long reason, which is why adding 4 answered 5.
  EXPECT_EQ(a.heard.back().at("user"), "bob");
  // An id with no wallet opens one. 3,000,000,000 is over the cap, and the event reports the part
  // that was credited.
  EXPECT_EQ(a.ok("points_adjust", {{"id", "UCnew"}, {"name", "New"}, {"delta", 3'000'000'000LL}}), kMaxBalance);
  EXPECT_EQ(a.heard.back().at("delta"), kMaxBalance);
}

// Chat can move hundreds of balances a second: the pages hear of them as one "points://wallets"
// word per gap of the app's clock, never one per change, and a change after a word is told again.
TEST(PointsCommands, WalletChangesReachThePagesGatheredOncePerGap) {
  PointsApp a;
  auto& clock = a.t.clock();
  auto& notice = a.points().notice;
  // Counts the words since the last clear_events(), so each round below has to clear before it
  // makes its changes.
  auto heard = [&] { return a.t.events_named(kWalletsEvent).size(); };
  // The wait starts on the clock's time when its task runs; the clock stands still meanwhile.
  auto pass_gap = [&] {
    // The clock may move only once the notice's task is asleep on it. Advancing earlier would let
    // the task start its wait from the later time, and the word would not come within this gap.
    // Call it straight after the changes, before anything else moves the clock.
    const auto due = clock.now() + WalletsNotice::kGap;
    ASSERT_TRUE(a.t.wait_for([&] { return clock.has_sleeper_until(due); }));
    EXPECT_EQ(heard(), 0u) << "told before the gap";
    clock.advance(WalletsNotice::kGap);
  };
  a.t.clear_events();
  // 500 changes over 40 wallets, plus the adjustment below, make the 501 that must end in a single
  // word.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(change(a.points(), "v" + std::to_string(i % 40), "V", 3, "chat").has_value());
  a.ok("points_adjust", {{"id", ""}, {"name", "Bob"}, {"delta", 4}});
  ASSERT_NO_FATAL_FAILURE(pass_gap());
  // Waiting for pending() to clear as well as for the word makes sure this round is over, so the
  // next change starts a gap of its own.
  ASSERT_TRUE(a.t.wait_for([&] { return heard() == 1 && !notice.pending(); }));
  EXPECT_EQ(a.t.events_named(kWalletsEvent).at(0).target, "all");
  EXPECT_EQ(heard(), 1u) << "501 changes, one word";

  // A removal and a change of the rules are changes of the list too.
  a.t.clear_events();
  // Removes the wallet that the adjustment above created; without it there would be nothing to
  // remove and no change to tell.
  a.ok("points_remove", {{"id", "bob"}});
  ASSERT_NO_FATAL_FAILURE(pass_gap());
  ASSERT_TRUE(a.t.wait_for([&] { return heard() == 1 && !notice.pending(); }));
  a.t.clear_events();
  a.ok("points_set_rules", {{"rules", json::parse(R"({"enabled":true,"name":"gems","chat":1,"chat_every_secs":10,)"
                                                  R"("super_chat":1,"member":1,"gift":1})")}});
  ASSERT_NO_FATAL_FAILURE(pass_gap());
  ASSERT_TRUE(a.t.wait_for([&] { return heard() == 1 && !notice.pending(); }));

  // Changes all the time: still no more than one word per gap of the clock.
  a.t.clear_events();
  // Taken before the first change, so the limit at the end covers all the time the clock moves,
  // including the extra steps of the drain.
  const auto start = clock.now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(change(a.points(), "steady", "Steady", 1, "chat").has_value());
    clock.advance(std::chrono::milliseconds(10));
  }
  // The last change may still be waiting for its gap, and only this test moves the clock, so the
  // condition itself pushes it on by 10 ms at each check until nothing is pending.
  ASSERT_TRUE(a.t.wait_for([&] {
    if (!notice.pending()) return true;
    clock.advance(std::chrono::milliseconds(10));
    return false;
  }));
  ASSERT_TRUE(a.t.wait_for([&] { return heard() > 0; })) << "the last change was never told";
  // Whole gaps only, as the division drops the remainder; the one added below allows for the part
  // gap. If the clock moved 3.5 gaps, up to 4 words pass.
  const auto gaps = (clock.now() - start) / WalletsNotice::kGap;
  EXPECT_LE(heard(), static_cast<std::size_t>(gaps) + 1);
}

TEST(PointsCommands, TransferChecksAndMoves) {
  PointsApp a;
  a.wallet("giver", "Giver", 20);
  // Leaves room for exactly 10 more points, which the partial transfer below depends on.
  a.wallet("rich", "Rich", kMaxBalance - 10);
  // Registered but without a wallet: enough to be a receiver, and the first transfer that goes
  // through opens the wallet.
  a.viewer("taker", "", "Taker", 1, 1, 1);
  auto transfer = [&](std::string from, std::string to_id, std::string to, json::value amount) {
    return a.t.call("points_transfer", {{"fromId", ""}, {"fromName", from}, {"toId", to_id}, {"toName", to},
                                        {"amount", amount}, {"reason", "gift"}});
  };
  // The first case has both an unknown receiver and an amount of 0 and gets the receiver's error,
  // so that check comes first. An unknown id with no name leaves a blank in the message, hence the
  // two spaces. "@giver" is the sender again once the "@" and case are ignored.
  struct Case {
    std::string from, to_id, to;
    std::int64_t amount;
    std::string error;
  } refusals[] = {
      {"Giver", "", "Zed", 0, "no viewer called Zed has chatted yet"},
      {"Giver", "UCnobody", "", 5, "no viewer called  has chatted yet"},
      {"Giver", "", "Taker", 0, "give a number of points above 0"},
      {"Giver", "", "Taker", -3, "give a number of points above 0"},
      {"Giver", "", "@giver", 5, "that's the same viewer"},
      {"Giver", "", "Taker", 50, "not enough points (Giver has 20)"},
  };
  for (const auto& c : refusals) EXPECT_EQ(transfer(c.from, c.to_id, c.to, c.amount).error(), c.error) << c.to;
  // A refusal leaves no trace: the sender keeps all 20 and no empty wallet is opened for the
  // receiver.
  EXPECT_EQ(balance(a.points(), "giver"), 20);
  EXPECT_FALSE(account_of(a.points(), "taker"));

  auto r = transfer("Giver", "", "Taker", 15);
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value, (json::object{{"from", 5}, {"to", 15}, {"toName", "Taker"}}));
  // A receiver near the cap takes what fits; the rest goes back to the sender.
  r = transfer("Taker", "", "Rich", 15);
  ASSERT_TRUE(r.ok) << r.error();
  // Rich was 10 below the cap, so of the 15 sent 10 stay and 5 return: the sender goes from 15 to
  // 0 and back to 5.
  EXPECT_EQ(r.value, (json::object{{"from", 5}, {"to", kMaxBalance}, {"toName", "Rich"}}));
  // The returned part is a change of its own, told last with its own reason instead of the "gift"
  // of the request.
  EXPECT_EQ(a.heard.back().at("reason"), "refund");
  EXPECT_EQ(a.heard.back().at("delta"), 5);

  // A receiver the full book can't take: the sender gets everything back.
  a.viewer("late", "", "Late", 1, 1, 1);
  // Starts from the number of wallets already there so that the book ends at exactly kMaxWallets.
  // Late has no wallet, so paying him would need one more.
  for (std::size_t i = wallet_count(a.points()); i < kMaxWallets; ++i) a.wallet("w" + std::to_string(i), "W", 0);
  EXPECT_EQ(transfer("Giver", "", "Late", 5).error(), kWalletFull);
  EXPECT_EQ(balance(a.points(), "giver"), 5);
}

TEST(PointsCommands, RemoveTellsPluginsAndForgetsTheCooldown) {
  PointsApp a;
  a.wallet("bob", "Bob", 120);
  a.wallet("low", "Low", std::numeric_limits<std::int64_t>::min());
  {
    auto l = a.points().cooldown_hold();
    a.points().chat_cooldown["bob"] = 1;
    // A cooldown without a wallet, to see that removal clears it even when it has no wallet to
    // remove.
    a.points().chat_cooldown["nobody"] = 1;
  }
  // The id is matched exactly as a key here: "Bob" is not folded to "bob", so nothing is removed
  // and nobody is told.
  EXPECT_EQ(a.ok("points_remove", {{"id", "Bob"}}), false);
  EXPECT_TRUE(a.heard.empty());
  EXPECT_EQ(a.ok("points_remove", {{"id", "bob"}}), true);
  // Plugins see a removal as a change down to 0, with the whole balance as a negative delta.
  EXPECT_EQ(a.heard.back(), (json::object{{"user", "bob"}, {"name", "Bob"}, {"points", 0}, {"delta", -120},
                                          {"reason", "the streamer"}}));
  EXPECT_EQ(a.ok("points_remove", {{"id", "bob"}}), false);
  // Removing a wallet that is already gone answers false and sends no second event.
  EXPECT_EQ(a.heard.size(), 1u);
  EXPECT_EQ(a.ok("points_remove", {{"id", "nobody"}}), false);
  {
    auto l = a.points().cooldown_hold();
    // "bob" went with his wallet and "nobody" went although that call answered false.
    EXPECT_TRUE(a.points().chat_cooldown.empty());
  }
  // The lowest 64-bit balance has no opposite: the delta saturates.
  EXPECT_EQ(a.ok("points_remove", {{"id", "low"}}), true);
  EXPECT_EQ(a.heard.back().at("delta"), std::numeric_limits<std::int64_t>::max());
}

TEST(PointsCommands, RulesAreClampedAndBadOnesRefused) {
  PointsApp a;
  // Each set starts from the defaults, not from the rules in force: the third case leaves out
  // "enabled" and gets false right after the second set it to true. Numbers are pulled into range
  // (chat -5 to 0, the seconds to 10 through 3600, gift 2000000 to 1000000), a name is trimmed and
  // cut to 20 letters, and a blank one becomes "points". An array fills the fields in order and
  // may stop early.
  struct Case {
    const char* given;
    const char* kept;
  } cases[] = {
      {R"({"name":"   "})", R"({"enabled":false,"name":"points","chat":5,"chat_every_secs":60,"super_chat":200,"member":500,"gift":100})"},
      {R"({"enabled":true,"name":"  Gems  ","chat":-5,"chat_every_secs":0,"gift":2000000,"other":1})",
       R"({"enabled":true,"name":"Gems","chat":0,"chat_every_secs":10,"super_chat":200,"member":500,"gift":1000000})"},
      {R"({"name":"abcdefghijklmnopqrstuvwxy","chat_every_secs":100000})",
       R"({"enabled":false,"name":"abcdefghijklmnopqrst","chat":5,"chat_every_secs":3600,"super_chat":200,"member":500,"gift":100})"},
      {R"([true,"\u00e9\u00e9",1,20])", R"({"enabled":true,"name":"\u00e9\u00e9","chat":1,"chat_every_secs":20,"super_chat":200,"member":500,"gift":100})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.ok("points_set_rules", {{"rules", json::parse(c.given)}}), nullptr);
    EXPECT_EQ(a.ok("points_list").at("rules"), json::parse(c.kept)) << c.given;
  }
  // What can't be read as rules is refused whole instead of clamped: a negative number of seconds,
  // a fraction, a name that isn't text, eight values for seven fields, or a bare number.
  for (const char* bad : {R"({"chat_every_secs":-1})", R"({"chat":1.5})", R"({"name":3})", "[1,2,3,4,5,6,7,8]", "5"}) {
    auto e = a.fails("points_set_rules", {{"rules", json::parse(bad)}});
    EXPECT_TRUE(e.starts_with("Invalid argument \"rules\" for command \"points_set_rules\": ")) << e;
    // The 1 comes from the last accepted case above; the default of 5 here would mean a refused
    // set had reset the rules.
    EXPECT_EQ(a.ok("points_list").at("rules").at("chat"), 1) << bad;  // unchanged
  }
}

TEST(PointsCommands, ClearKeepsACopyFirstAndRemovesNothingWhenItCantWriteOne) {
  PointsApp a;
  a.wallet("a", "A", 1, 11);
  a.wallet("b", "B", 2, 12);
  a.wallet("c", "C", 3, 13);
  {
    auto l = a.points().cooldown_hold();
    a.points().chat_cooldown["a"] = 1;
  }
  // The copy's name holds the wall time in milliseconds, which can be worked out beforehand
  // because the virtual clock does not move until the test advances it.
  auto now = static_cast<std::uint64_t>(a.t.clock().wall_ms());
  auto copy = a.t.data_dir() / ("points-cleared-" + std::to_string(now) + ".json");
  PointsFile before;
  // Taken before any clear, as the expected content of the copy once the book is empty.
  before.accounts = a.points().book.accounts;

  // A file already under the copy's name is never written over, and nothing is removed.
  test::write_text(copy, "someone else's");
  auto e = a.fails("points_clear");
  EXPECT_TRUE(e.starts_with("Couldn't read or write the app's files: ")) << e;
  EXPECT_EQ(test::read_text(copy), "someone else's");
  EXPECT_EQ(wallet_count(a.points()), 3u);

  fs::remove(copy);
  EXPECT_EQ(a.ok("points_clear"), 3);
  EXPECT_EQ(test::read_text(copy), points_cleared_text(before));
  EXPECT_EQ(wallet_count(a.points()), 0u);
  {
    auto l = a.points().cooldown_hold();
    EXPECT_TRUE(a.points().chat_cooldown.empty());
  }
  // Gives a second copy a different name, so that one written for the empty book would show up in
  // the count below.
  a.t.clock().advance(std::chrono::milliseconds(5));
  EXPECT_EQ(a.ok("points_clear"), 0);
  std::size_t copies = 0;
  for (const auto& f : fs::directory_iterator(a.t.data_dir()))
    if (f.path().filename().string().starts_with("points-cleared-")) ++copies;
  EXPECT_EQ(copies, 1u);
  // Unlike points_remove, a clear sends no change for each wallet it drops.
  EXPECT_TRUE(a.heard.empty());
}

TEST(ViewersCommands, ListGetForgetAndClear) {
  PointsApp a;
  a.viewer("anna", "", "Anna", 10, 500, 3);
  a.viewer("ucjo", "UCjo", "Joanne", 5, 700, 9);
  a.viewer("ucann", "UCann", "Zed", 1, 600, 3);
  a.viewer("bob", "", "Bob", 20, 100, 3);
  auto names = [](const json::value& r) { return field(r.at("viewers"), "name"); };
  auto r = a.ok("viewers_list");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Joanne", "Zed", "Anna", "Bob"}));
  EXPECT_EQ(r.at("count"), 4);
  EXPECT_EQ(r.at("matched"), 4);
  EXPECT_EQ(r.at("viewers").at(1), json::parse(R"({"id":"UCann","name":"Zed","avatar":null,"first_seen":1,)"
                                               R"("last_seen":600,"messages":3,"streams":1,"last_stream":"s",)"
                                               R"("member":false,"moderator":false,"super_chats":0})"));
  // The default order, checked above, is last seen first. By messages, Joanne leads with 9 and the
  // three with 3 follow as Anna, Bob, Zed rather than by last seen, which would put Zed ahead. By
  // first_seen the earliest comes first: Zed at 1, then Joanne at 5. The order's name is read
  // without regard to case.
  struct Case {
    json::object args;
    std::vector<std::string> names;
    std::size_t matched;
  } cases[] = {
      {{{"query", "ann"}}, {"Joanne", "Anna"}, 2},  // names only, not ids or keys
      {{{"query", "  @@ "}}, {"Joanne", "Zed", "Anna", "Bob"}, 4},
      {{{"by", "messages"}}, {"Joanne", "Anna", "Bob", "Zed"}, 4},
      {{{"by", "Messages"}}, {"Joanne", "Anna", "Bob", "Zed"}, 4},
      {{{"by", "first_seen"}, {"limit", 2}}, {"Zed", "Joanne"}, 4},
      {{{"limit", 0}}, {}, 4},
      {{{"offset", 4}}, {}, 4},
  };
  for (auto& c : cases) {
    auto page = a.ok("viewers_list", c.args);
    EXPECT_EQ(names(page), c.names) << json::serialize(c.args);
    EXPECT_EQ(page.at("matched"), c.matched) << json::serialize(c.args);
  }

  // viewer_get: the key of the id and name, the wallet with its rank.
  a.wallet("carl", "Carl", 30);
  // Bob and alice tie at 10 behind Carl's 30, and the name decides as in points_list: Bob is 2 and
  // alice 3.
  a.wallet("bob", "Bob", 10);
  a.wallet("alice", "alice", 10);
  auto g = a.ok("viewer_get", {{"id", ""}, {"name", "@Bob"}});
  EXPECT_EQ(g.at("key"), "bob");
  EXPECT_EQ(g.at("viewer").at("name"), "Bob");
  EXPECT_EQ(g.at("account"), json::parse(R"({"id":"bob","name":"Bob","points":10,"earned":0,"spent":0,"updated":0,"rank":2})"));
  EXPECT_EQ(a.ok("viewer_get", {{"id", ""}, {"name", "alice"}}).at("account").at("rank"), 3);
  // With an id given, the name plays no part in the search. Joanne has no wallet, so the account
  // is null; Carl below is the reverse, a wallet with no viewer.
  g = a.ok("viewer_get", {{"id", "UCjo"}, {"name", "whatever"}});
  EXPECT_EQ(g.at("viewer").at("name"), "Joanne");
  EXPECT_EQ(g.at("account"), nullptr);
  g = a.ok("viewer_get", {{"id", ""}, {"name", "Carl"}});
  EXPECT_EQ(g.at("viewer"), nullptr);
  EXPECT_EQ(g.at("account").at("rank"), 1);
  EXPECT_EQ(a.ok("viewer_get", {{"id", ""}, {"name", ""}}),
            (json::object{{"key", ""}, {"viewer", nullptr}, {"account", nullptr}}));
  EXPECT_EQ(a.ok("viewer_get", {{"id", ""}, {"name", "Joanne"}}).at("viewer"), nullptr);  // filed by channel id

  EXPECT_EQ(a.ok("viewers_forget", {{"id", ""}, {"name", "nobody"}}), false);
  EXPECT_EQ(a.ok("viewers_forget", {{"id", ""}, {"name", "@bob"}}), true);
  EXPECT_TRUE(account_of(a.points(), "bob"));  // the wallet stays

  // Copied after bob was forgotten, so it holds the three viewers that the clear should save and
  // remove.
  ViewersFile before{a.viewers().registry};
  auto now = static_cast<std::uint64_t>(a.t.clock().wall_ms());
  auto copy = a.t.data_dir() / ("viewers-cleared-" + std::to_string(now) + ".json");
  test::write_text(copy, "kept");
  EXPECT_TRUE(a.fails("viewers_clear").starts_with("Couldn't read or write the app's files: "));
  EXPECT_EQ(viewer_count(a.viewers()), 3u);
  EXPECT_EQ(test::read_text(copy), "kept");
  fs::remove(copy);
  EXPECT_EQ(a.ok("viewers_clear"), 3);
  EXPECT_EQ(test::read_text(copy), viewers_cleared_text(before));
  // The clock has not moved, so the first copy still sits under the name a second one would take.
  // Answering 0 instead of failing shows that an empty registry makes no copy.
  EXPECT_EQ(a.ok("viewers_clear"), 0);
  // Even an empty clear rewrites viewers.json.
  a.viewers().saver.flush();
  EXPECT_EQ(test::read_text(a.t.data_dir() / "viewers.json"), "{\"viewers\":{}}");
}

}  // namespace
}  // namespace tessoray::points
