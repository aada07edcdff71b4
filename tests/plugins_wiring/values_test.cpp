// Chat lines and streams as plugin values, the chat queries, middleware registration and
// stream.list/state, on the headless host with the fake platform's chat and streams.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../plugins/harness.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/runtime/convert.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using live::ChatKind;
using live::ChatMessage;
using live::LiveState;

// Checks the chat and stream side of the plugin API at three levels. Records built by hand go
// straight through the conversion functions, to JSON and to Lua tables; lower-casing and random
// picks are called as plain functions; and Lua snippets run in a started plugin, where
// permissions, option parsing and limits come into play. The small builders below give the records
// their defaults, and times are set relative to this constant so that age filters have exact
// answers.
constexpr std::uint64_t kNow = 1'767'225'600'000;  // the virtual clock's wall start

// The author id is made from the name, so two lines with the same name count as one author unless
// a test sets the id itself.
ChatMessage line(std::string id, std::string author, std::string text, std::uint64_t ts = kNow - 1000,
                 std::string stream = "vidA", ChatKind kind = ChatKind::Text) {
  ChatMessage m;
  m.id = std::move(id);
  m.streamId = std::move(stream);
  m.ts = ts;
  m.kind = kind;
  m.author.name = author;
  m.author.id = "UC" + author;
  m.parts.push_back(live::ChatPart::of_text(std::move(text)));
  return m;
}

// Viewer counts, likes and start time stay unset, so a test sees them only where it fills them in.
LiveState stream(std::string id, std::optional<std::string> title, live::LivePhase phase = live::LivePhase::Live) {
  LiveState s;
  s.videoId = std::move(id);
  s.title = std::move(title);
  s.phase = phase;
  return s;
}

TEST(ChatValue, MembersByKindAndSource) {
  auto plain = plugins::chat::chat_to_value(line("m1", "Ann", "hello"), std::nullopt, false);
  // These members are left out entirely when the message has no such data, unlike the avatar
  // below, which is present as null.
  for (const char* absent : {"amount", "amount_text", "headline", "count", "color", "stream_title"})
    EXPECT_FALSE(plain.contains(absent)) << absent;
  EXPECT_EQ(plain.at("kind"), "text");
  EXPECT_EQ(plain.at("author").at("avatar"), nullptr);
  EXPECT_EQ(plain.at("author").at("is_owner"), false);
  EXPECT_EQ(plain.at("simulated"), false);

  auto paid = line("m2", "Bob", "thanks", kNow, "vidA", ChatKind::SuperChat);
  paid.amount = live::ChatAmount{5.0, "USD"};
  paid.amountText = "$5.00";
  paid.color = "#1de9b6";
  auto pv = plugins::chat::chat_to_value(paid, std::string("My stream"), true);
  EXPECT_EQ(pv.at("amount").at("value").as_double(), 5.0);
  EXPECT_EQ(pv.at("amount").at("currency"), "USD");
  EXPECT_EQ(pv.at("amount_text"), "$5.00");
  EXPECT_EQ(pv.at("stream_title"), "My stream");
  EXPECT_EQ(pv.at("backlog"), true);
  EXPECT_EQ(pv.at("kind"), "super_chat");
  // JSON has no infinity, so the number becomes null while the amount object itself stays.
  paid.amount->value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(plugins::chat::chat_to_value(paid, std::nullopt, false).at("amount").at("value"), nullptr);

  auto gift = line("m3", "Cy", "", kNow, "vidA", ChatKind::Gift);
  gift.count = 5;
  EXPECT_EQ(plugins::chat::chat_to_value(gift, std::nullopt, false).at("count"), 5);
  EXPECT_EQ(plugins::chat::chat_event_name(ChatKind::GiftReceived), "chat.gift_received");

  EXPECT_EQ(plugins::chat::chat_to_value(line("s", "A", "x", kNow, "simulator"), std::nullopt, false).at("simulated"),
            true);
  // Only the exact stream id counts as simulated; an id that merely contains the word does not.
  EXPECT_EQ(plugins::chat::chat_to_value(line("s", "A", "x", kNow, "my-simulator-1"), std::nullopt, false)
                .at("simulated"),
            false);

  // The text joins the parts in order, with an emoji standing as its name: "hi " and ":wave:" give
  // "hi :wave:".
  auto emoji = line("m4", "Di", "hi ");
  emoji.parts.push_back(live::ChatPart::of_emoji("https://e.example/x.png", ":wave:"));
  EXPECT_EQ(plugins::chat::chat_to_value(emoji, std::nullopt, false).at("text"), "hi :wave:");
}

// The tables pushed straight from the records are the tables the JSON values convert to,
// also when one maker serves lines of several streams in turn (it reuses the last line's
// stream id and title only while they stay the same).
TEST(ChatValue, DirectTableMatchesTheJsonValue) {
  // The NaN amount sends both paths through the case of a number that JSON can't hold.
  auto paid = line("m2", "Bob", "thanks", kNow, "simulator", ChatKind::SuperChat);
  paid.amount = live::ChatAmount{std::numeric_limits<double>::quiet_NaN(), "EUR"};
  paid.amountText = "EUR 5.00";
  paid.author.avatar = "https://a.example/b.png";
  paid.author.memberLabel = "Member (1 year)";
  auto gift = line("m3", "Cy", "", kNow, "vidA", ChatKind::Gift);
  gift.count = 5;
  gift.headline = "Sent 5 gift memberships";
  gift.color = "#ffca28";
  auto emoji = line("m4", "Di", "hi ");
  emoji.parts.push_back(live::ChatPart::of_emoji("https://e.example/x.png", ":wave:"));
  auto other = line("m5", "Ed", "yo", kNow, "vidB", ChatKind::Member);
  other.author.memberBadge = "https://b.example/m.png";
  // The order matters, because the maker remembers the last stream. The three emoji rows keep vidA
  // while the title goes from S to S2 to none; then vidB and vidA follow each other with the same
  // title S2. A maker that compared only the id or only the title would give a stale value in one
  // of these steps.
  struct Case {
    ChatMessage m;
    std::optional<std::string> title;
    bool backlog;
  } cases[] = {{paid, std::string("T"), true},        {gift, std::nullopt, false},
               {emoji, std::string("S"), false},      {emoji, std::string("S2"), true},
               {emoji, std::nullopt, false},          {other, std::string("S2"), false},
               {gift, std::string("S2"), false},      {paid, std::nullopt, false}};
  lua_State* L = luaL_newstate();
  plugins::chat::ChatTables tables(L);
  ASSERT_EQ(lua_gettop(L), 1);  // the maker's names
  // Declared outside the loop so that it outlives each push, as the text view may point into it.
  std::string scratch;
  for (auto& c : cases) {
    plugins::engine::value_to_lua(L, plugins::chat::chat_to_value(c.m, c.title, c.backlog));
    ASSERT_TRUE(tables.push(c.m, plugins::chat::message_text_view(c.m, scratch), c.title ? &*c.title : nullptr,
                            c.backlog));
    std::size_t b1 = 1000, b2 = 1000;
    // The JSON route was pushed first and lies at -2; the direct table is on top at -1. Both are
    // read back by the same function, so a difference comes from how the tables were built.
    auto via_json = plugins::engine::lua_to_value(L, -2, 0, b1);
    auto direct = plugins::engine::lua_to_value(L, -1, 0, b2);
    ASSERT_TRUE(via_json && direct);
    EXPECT_EQ(*direct, *via_json) << c.m.id << "\n" << json::serialize(*via_json) << "\n" << json::serialize(*direct);
    // Drops the two tables but keeps slot 1, the maker's names, which the next push still needs.
    lua_settop(L, 1);
  }
  lua_close(L);
}

TEST(StreamValue, RecordAndTotals) {
  auto s = stream("simulator", std::nullopt);
  s.viewers = 7;
  s.peakViewers = 9;
  s.chat = live::ChatAvailability::On;
  auto v = plugins::chat::stream_to_value(s);
  EXPECT_EQ(v.at("id"), "simulator");
  EXPECT_EQ(v.at("simulated"), true);
  EXPECT_EQ(v.at("phase"), "live");
  EXPECT_EQ(v.at("chat"), "on");
  EXPECT_EQ(v.at("title"), nullptr);
  EXPECT_EQ(v.at("peak_viewers"), 9);
  EXPECT_EQ(plugins::chat::stream_to_value(stream("abc", "t")).at("simulated"), false);

  // With no streams the number of streams is 0, but viewers is null: unknown is kept apart from a
  // real zero.
  auto none = plugins::chat::stream_totals({});
  EXPECT_EQ(none.at("streams"), 0);
  EXPECT_EQ(none.at("live"), false);
  EXPECT_EQ(none.at("viewers"), nullptr);
  EXPECT_EQ(none.at("title"), nullptr);

  // Each of the three lacks something, to show that totals skip unset values: viewers is 4 from b
  // alone, started_at is the smaller of 1000 and 900, and likes is null because no stream has any.
  // Ended and upcoming streams don't make live true.
  auto a = stream("a", std::nullopt, live::LivePhase::Ended);
  a.startedAt = 1000;
  auto b = stream("b", "B", live::LivePhase::Upcoming);
  b.startedAt = 900;
  b.viewers = 4;
  auto c = stream("c", "C", live::LivePhase::Ended);
  // A single stream passes on its own title, even a missing one; the "3 streams" wording is for
  // several.
  EXPECT_EQ(plugins::chat::stream_totals({a}).at("title"), nullptr);
  auto three = plugins::chat::stream_totals({a, b, c});
  EXPECT_EQ(three.at("title"), "3 streams");
  EXPECT_EQ(three.at("viewers"), 4);
  EXPECT_EQ(three.at("likes"), nullptr);
  EXPECT_EQ(three.at("started_at"), 900);
  EXPECT_EQ(three.at("live"), false);
}

// The queries' lower-casing: every character the text reads, overlong forms too, and any
// sequence that spells no scalar value kept byte for byte.
TEST(ChatQueries, LowerCasing) {
  // Two literals are split after \xFF because a hex escape takes every hex digit that follows, and
  // the B would be read as part of it. In the overlong pair, C1 81 carries the bits of 0x41, an
  // "A", so it comes out as a one-byte "a". After a broken sequence reading goes on at the next
  // character, which is why the trailing Z and Q are still lowered.
  const std::pair<std::string, std::string> cases[] = {
      {"Ann BOB", "ann bob"},
      {"\u00c9LODIE \u0130", "\u00e9lodie i"},
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
      {"A\xFF" "B\x80", "a\xFF" "b\x80"},
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},          // a surrogate
      {"\xF4\x90\x80\x80Z", "\xF4\x90\x80\x80z"},  // past U+10FFFF
      {"\xC1\x81", "a"},                           // an overlong "A"
      {"\xE2\x82Q", "\xE2\x82q"},                  // cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plugins::chat::lower(in), out) << in;
}

TEST(ChatQueries, RandomPicksByAuthorOrByLine) {
  // Ten lines against one keeps the two ways of drawing apart: Bob is one of two authors but only
  // one of eleven lines.
  std::vector<ChatMessage> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(line("a" + std::to_string(i), "Ann", "x"));
  ms.push_back(line("b0", "Bob", "y"));
  // With one pick per author, each distinct author is one draw among the sorted keys.
  std::vector<std::size_t> asked;
  // Takes the place of the random source: it notes how many choices it was offered and picks the
  // last, which makes the result exact.
  auto last = [&](std::size_t n) {
    asked.push_back(n);
    return n - 1;
  };
  auto picks = plugins::chat::random_picks(ms, 1, true, last);
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].id, "b0");  // "UCBob" sorts after "UCAnn"
  EXPECT_EQ(asked, (std::vector<std::size_t>{2}));
  asked.clear();
  // Drawing by line offers all 11 messages, and index 10 is Bob's, the last one added.
  picks = plugins::chat::random_picks(ms, 1, false, last);
  EXPECT_EQ(asked, (std::vector<std::size_t>{11}));
  EXPECT_EQ(picks[0].id, "b0");
  // Three wanted, two authors: two picks, one each.
  picks = plugins::chat::random_picks(ms, 3, true);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_NE(picks[0].author.id, picks[1].author.id);
  // Fairness by author: Bob about half the time over many draws.
  int bob = 0;
  // By author the expected count is 2000 of 4000 with a standard deviation of about 32, so the
  // bounds lie more than nine deviations away and chance won't fail the test. Drawing by line
  // would give only about 364.
  for (int i = 0; i < 4000; ++i)
    if (plugins::chat::random_picks(ms, 1, true)[0].id == "b0") ++bob;
  EXPECT_GT(bob, 1700);
  EXPECT_LT(bob, 2300);
}

// Starts a plugin over a known chat: seven recent lines, 90 s to 10 ms old, and 300 very old ones.
// The chat and streams are set before the plugin starts, so its first query already sees them.
struct QueryHarness : PluginHarness {
  QueryHarness() {
    std::vector<ChatMessage> chat;
    auto ann = line("1", "Ann", "Hello World", kNow - 90'000);
    auto ann2 = line("2", "@ann", "second", kNow - 30'000);
    // The same author under another spelling of the name; without this line the id would be
    // "UC@ann" and the lines would count as two people.
    ann2.author.id = "UCAnn";
    auto bob = line("3", "Bob", "buy now", kNow - 400, "vidB");
    bob.author.member = true;
    auto sc = line("4", "Cy", "big thanks", kNow - 200, "vidA", ChatKind::SuperChat);
    auto member = line("5", "Di", "", kNow - 100, "vidA", ChatKind::Member);
    auto gift = line("6", "Ed", "", kNow - 50, "vidB", ChatKind::Gift);
    auto ann3 = line("7", "Ann", "third", kNow - 10);
    chat = {ann, ann2, bob, sc, member, gift, ann3};
    for (int i = 0; i < 300; ++i) chat.push_back(line("old" + std::to_string(i), "Old", "old", 1000 + i));
    // vidB has no title, which is what makes stream_title nil for its lines.
    platform->set_live(chat, {stream("vidA", "Stream A"), stream("vidB", std::nullopt)});
    start_main("", json::object{{"permissions", json::array{"chat.read", "chat.middleware", "stream.read"}}});
    wait_loaded();
  }
};

// For chats.random, leaving count out gives one message or nil, while giving it returns a list,
// which may be empty. Authors are unique by default, so three picks among ann's three lines yield
// 1, and 3 once unique_author is false.
TEST(ChatQueries, TheQueryTable) {
  QueryHarness h;
  // A limit is cut to a whole number and held between 1 and 300: 0 and -3 give 1, 2.9 gives 2,
  // 1000 gives 300. Without one, get returns 50. count ignores the limit, so limit = 5 still
  // counts 300.
  struct Case {
    std::string code, result;
  } cases[] = {
      {"#chats.get()", "50"},
      {"chats.get()[50].id", "7"},
      {"#chats.get({limit = 0})", "1"},
      {"#chats.get({limit = -3})", "1"},
      {"#chats.get({limit = 2.9})", "2"},
      {"#chats.get({limit = 1000})", "300"},
      {"chats.count({limit = 5})", "300"},
      {"chats.count({kind = 'superchat'})", "1"},
      {"chats.count({kind = 'super_chat'})", "1"},
      {"chats.count({kind = {'member', 'gift'}})", "2"},
      {"chats.count({kind = 5})", "300"},
      {"chats.count({author = '@Ann'})", "3"},
      {"chats.count({author = 'ucbob'})", "1"},
      {"chats.count({exclude = '@ann', since = 120})", "7"},
      {"chats.count({exclude = {'@ANN'}, since = 120})", "4"},
      {"chats.count({since = 60})", "6"},
      {"chats.count({since = 0.5})", "5"},
      {"chats.count({members_only = 'yes', since = 120})", "7"},
      {"chats.count({members_only = true})", "1"},
      {"chats.count({contains = 'WORLD'})", "1"},
      {"chats.count({contains = ''})", "300"},
      {"chats.count({stream = 'vidB'})", "2"},
      {"chats.get({stream = 'vidA', limit = 1})[1].stream_title", "Stream A"},
      {"chats.get({stream = 'vidB', limit = 1})[1].stream_title", "nil"},
      {"tostring(chats.get({limit = 1})[1].backlog)", "false"},
      {"chats.get({kind = 'super_chat'})[1].amount", "nil"},
      {"(function() local a = chats.authors({since = 120}) return a[1].name .. a[1].count .. ' ' .. a[2].name .. a[2].count end)()",
       "Ann3 Bob1"},
      {"chats.random({author = 'nobody'})", "nil"},
      {"#chats.random({author = 'nobody', count = 2})", "0"},
      {"#chats.random({since = 120, count = 3, author = 'ann'})", "1"},
      {"#chats.random({since = 120, count = 3, author = 'ann', unique_author = false})", "3"},
      {"#chats.random({since = 120, count = 0})", "1"},
      {"chats.random({stream = 'vidB', kind = 'gift'}).author.name", "Ed"},
      {"select(2, pcall(chats.get, 5)):match('bad argument #1') ~= nil", "true"},
      {"select(2, pcall(chats.count, {kind = {true}})):match('error converting') ~= nil", "true"},
      {"#stream.list()", "2"},
      {"stream.list()[1].title .. ' ' .. stream.state().title", "Stream A 2 streams"},
  };
  // Results are compared as text, so a Lua nil is expected as "nil" and a number as its digits.
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.result) << c.code;
}

TEST(ChatQueries, NeedTheirPermissions) {
  PluginHarness h;
  h.start_main("", json::object{{"permissions", json::array{}}});
  h.wait_loaded();
  // The arguments are valid ones, print being a function, so a refusal can't be blamed on them.
  // The text is checked as well, because a call to a missing function would also fail.
  for (const char* call : {"chats.get()", "chats.count()", "chats.use(print)", "stream.list()", "stream.state()"}) {
    auto [text, ok] = h.repl(call);
    EXPECT_FALSE(ok) << call;
    EXPECT_NE(text.find("permission"), std::string::npos) << text;
  }
}

TEST(ChatMiddleware, RegistrationLimitAndCount) {
  PluginHarness h;
  // Fills the limit exactly while the plugin loads. ids is a global so that the later snippets can
  // reach it.
  h.start_main("ids = {} for i = 1, 20 do ids[i] = chats.use(function() end) end",
               json::object{{"permissions", json::array{"chat.middleware"}}});
  h.wait_loaded();
  EXPECT_EQ(h.run->shared().middleware.load(), 20u);
  auto [text, ok] = h.repl("chats.use(function() end)");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "too many middleware functions (the limit is 20)");
  // Removing the same id twice gives true and then false, and the count drops by one only, from 20
  // to 19.
  EXPECT_EQ(h.eval("tostring(chats.unuse(ids[3])) .. tostring(chats.unuse(ids[3]))"), "truefalse");
  EXPECT_EQ(h.run->shared().middleware.load(), 19u);
  // A removed function frees its place: the call refused at 20 succeeds again at 19.
  EXPECT_EQ(h.eval("type(chats.use(function() end))"), "number");
  EXPECT_EQ(h.run->shared().middleware.load(), 20u);
}

}  // namespace
}  // namespace tessoray::test
