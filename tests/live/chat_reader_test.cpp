// The chat answer reader that goes from text straight to records: the golden items and
// the recorded answer give the same records as the Boost.JSON reading, and what is refused,
// what counts of a repeated key and what is not chat are decided as before.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <sstream>

#include "live/chat_reader.hpp"
#include "live/parse.hpp"
#include "live/records.hpp"

namespace tessoray::live {
namespace json = boost::json;
using chat_reader::Outcome;

namespace {
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TESSORAY_SOURCE_DIR) + "/tests/fixtures/youtube/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An answer holding `actions` (a JSON array text) and a timed continuation.
std::string answer(const std::string& actions, const std::string& continuations =
                                                   R"([{"timedContinuationData":{"timeoutMs":4000,"continuation":"n1"}}])") {
  return R"({"responseContext":{"x":1},"continuationContents":{"liveChatContinuation":{"continuations":)" +
         continuations + R"(,"actions":)" + actions + "}}}";
}
std::string add(const std::string& item) { return R"({"addChatItemAction":{"item":)" + item + "}}"; }
std::string text_item(const std::string& id, const std::string& text) {
  return R"({"liveChatTextMessageRenderer":{"id":")" + id + R"(","timestampUsec":"1767225600000000","message":{"runs":[{"text":")" +
         text + R"("}]},"authorName":{"simpleText":"@a"}}})";
}

void expect_same(const chat_reader::Read& a, const chat_reader::Read& b, const std::string& what) {
  EXPECT_EQ(a.outcome, b.outcome) << what;
  EXPECT_EQ(a.answer.batch.messages, b.answer.batch.messages) << what;
  EXPECT_EQ(a.answer.batch.removedIds, b.answer.batch.removedIds) << what;
  EXPECT_EQ(a.answer.batch.removedAuthors, b.answer.batch.removedAuthors) << what;
  EXPECT_EQ(a.answer.batch.videoId, b.answer.batch.videoId) << what;
  EXPECT_EQ(a.answer.next, b.answer.next) << what;
  EXPECT_EQ(a.answer.timeout_ms, b.answer.timeout_ms) << what;
  EXPECT_EQ(a.answer.timed, b.answer.timed) << what;
}

// Reads with the fast reader, checks the Boost.JSON reading agrees, and gives the result.
chat_reader::Read read_both(const std::string& text, const std::string& what) {
  auto fast = chat_reader::read(std::string_view(text), "vid", 77);
  expect_same(fast, chat_reader::read_with_boost(text, "vid", 77), what);
  return fast;
}
}  // namespace

TEST(ChatReader, EachGoldenItemInAnAnswerGivesItsRecord) {
  auto cases = json::parse(fixture("chat_items.json"));
  ASSERT_GE(cases.as_array().size(), 8u);
  for (const auto& c : cases.as_array()) {
    const auto& o = c.as_object();
    auto text = answer("[" + add(json::serialize(o.at("item"))) + "]");
    auto r = chat_reader::read(std::string_view(text), "vid", o.at("arrival").to_number<std::uint64_t>());
    ASSERT_EQ(r.outcome, Outcome::Chat) << o.at("name");
    ASSERT_EQ(r.answer.batch.messages.size(), 1u) << o.at("name");
    EXPECT_EQ(json::serialize(to_json(r.answer.batch.messages[0])), json::serialize(o.at("golden"))) << o.at("name");
  }
}

TEST(ChatReader, RecordedAnswerReadsAsTheBoostReadingDoes) {
  auto text = fixture("get_live_chat_100.json");
  auto fast = chat_reader::read(std::string_view(text), "vid", 5);
  ASSERT_EQ(fast.outcome, Outcome::Chat);
  EXPECT_EQ(fast.answer.batch.messages.size(), 100u);
  EXPECT_EQ(fast.answer.batch.removedIds.size(), 1u);
  EXPECT_EQ(fast.answer.next, "{{NEXT}}");
  EXPECT_EQ(fast.answer.timeout_ms, 5000u);
  EXPECT_FALSE(fast.answer.timed);
  expect_same(fast, chat_reader::read_with_boost(text, "vid", 5), "recorded answer");
  // The reader that grows the caller's text for its padding leaves the text as it was.
  std::string owned = text;
  auto again = chat_reader::read(owned, "vid", 5);
  EXPECT_EQ(owned, text);
  expect_same(again, fast, "owned text");
}

TEST(ChatReader, TextsThatAreNotJsonAreUnreadable) {
  // A chat answer nested `depth` levels deep in all.
  auto deep = [](int depth) {
    int inner = depth - 4;  // the answer's three objects and the innermost one
    return R"({"continuationContents":{"liveChatContinuation":{"a":)" + std::string(inner, '[') + "{}" +
           std::string(inner, ']') + "}}}";
  };
  const std::string cases[] = {
      "",
      "   ",
      "<html>not json</html>",
      answer("[" + add(text_item("a", "x")) + ",]"),                   // trailing comma
      answer("[" + add(text_item("a", "x")) + "]") + " {}",            // trailing text
      answer("[" + add(text_item("a", "x")) + "]") + std::string(1, '\0'),
      "\xEF\xBB\xBF" + answer("[]"),                                   // byte-order mark
      answer("[]").substr(0, 40),                                      // cut short
      answer(R"([{"x":"\ud800"}])"),                                   // lone surrogate
      answer(R"([{"x":"\q"}])"),                                       // unknown escape
      answer("[\"\xFF\"]"),                                            // not UTF-8
      answer(R"([{"x":"a)" + std::string(1, '\x01') + R"("}])"),      // raw control character
      answer("[/* note */]"),
      answer("[NaN]"),
      answer("[01]"),
      deep(129),
  };
  for (const auto& text : cases) {
    auto r = read_both(text, text.substr(0, 80));
    EXPECT_EQ(r.outcome, Outcome::Unreadable) << text.substr(0, 80);
  }
  // One level less than the limit is still read.
  auto ok = read_both(deep(128), "128 levels");
  EXPECT_EQ(ok.outcome, Outcome::Chat);
}

TEST(ChatReader, JsonWithoutChatAndOddShapes) {
  struct Case {
    std::string text;
    Outcome outcome;
    std::size_t messages;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"{}", Outcome::NoChat, 0, {}},
      {"[1,2]", Outcome::NoChat, 0, {}},
      {"\"text\"", Outcome::NoChat, 0, {}},
      {"null", Outcome::NoChat, 0, {}},
      {R"({"continuationContents":[{"liveChatContinuation":{}}]})", Outcome::NoChat, 0, {}},
      {R"({"continuationContents":{"liveChatContinuation":null}})", Outcome::Chat, 0, {}},
      {R"({"continuationContents":{"liveChatContinuation":"x"}})", Outcome::Chat, 0, {}},
      // Numbers beyond what simdjson holds are still JSON.
      {answer("[" + add(text_item("a", "x")) + R"(,{"big":123456789012345678901234567890,"huge":1e400}])"), Outcome::Chat, 1,
       "n1"},
      {answer("[]", R"([{"timedContinuationData":{"timeoutMs":1e400,"continuation":"n2"}}])"), Outcome::Chat, 0, "n2"},
      // A continuation list given as an object is read by its member "0".
      {answer("[]", R"({"0":{"reloadContinuationData":{"continuation":"n3"}}})"), Outcome::Chat, 0, "n3"},
      {answer("[]", R"([{"timedContinuationData":{"continuation":5}}])"), Outcome::Chat, 0, {}},
      {answer(R"([{"addChatItemAction":{"item":null}},{"replaceChatItemAction":{"replacementItem":)" + text_item("r", "y") +
              "}}]"),
       Outcome::Chat, 1, "n1"},
  };
  for (const auto& c : cases) {
    auto r = read_both(c.text, c.text.substr(0, 80));
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
    EXPECT_EQ(r.answer.batch.messages.size(), c.messages) << c.text;
    EXPECT_EQ(r.answer.next, c.next) << c.text;
  }
}

TEST(ChatReader, ARepeatedKeyCountsWithItsLastValue) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;  // the messages' ids
    std::vector<std::string> texts;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      // The whole chat part given twice: the second.
      {R"({"continuationContents":{"liveChatContinuation":{"actions":[)" + add(text_item("first", "x")) +
           R"(]}},"continuationContents":{"liveChatContinuation":{"actions":[)" + add(text_item("second", "y")) + "]}}}",
       {"second"}, {"y"}, {}},
      // A renderer's id and message given twice.
      {answer("[" +
              add(R"({"liveChatTextMessageRenderer":{"id":"one","id":"two","message":{"runs":[{"text":"a"}]},"message":{"runs":[{"text":"b"}]}}})") +
              "]"),
       {"two"}, {"b"}, "n1"},
      // One renderer name twice in an item.
      {answer("[" + add(R"({"liveChatTextMessageRenderer":{"id":"one","message":{"runs":[{"text":"a"}]}},"liveChatTextMessageRenderer":{"id":"two","message":{"runs":[{"text":"b"}]}}})") +
              "]"),
       {"two"}, {"b"}, "n1"},
      // An item whose first renderer by name comes later in the text.
      {answer("[" + add(R"({"zzz":{"id":"z"},"liveChatTextMessageRenderer":{"id":"t","message":{"runs":[{"text":"c"}]}}})") + "]"),
       {"t"}, {"c"}, "n1"},
      // The continuation given twice.
      {answer("[]", R"([{"timedContinuationData":{"continuation":"old","continuation":"new"}}])"), {}, {}, "new"},
  };
  for (const auto& c : cases) {
    auto r = read_both(c.text, c.text.substr(0, 80));
    ASSERT_EQ(r.outcome, Outcome::Chat) << c.text;
    std::vector<std::string> ids, texts;
    for (const auto& m : r.answer.batch.messages) {
      ids.push_back(m.id);
      texts.push_back(m.parts.empty() ? "" : m.parts[0].text);
    }
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(texts, c.texts) << c.text;
    EXPECT_EQ(r.answer.next, c.next) << c.text;
  }
}

TEST(ChatReader, LargeAnswerIsReadWithAPassingParser) {
  // Past the size the kept parser holds: the same records as the Boost.JSON reading.
  std::string actions = "[";
  for (int i = 0; i < 12000; ++i) {
    if (i) actions += ',';
    actions += add(text_item("id" + std::to_string(i), "message number " + std::to_string(i)));
  }
  actions += "]";
  auto text = answer(actions);
  ASSERT_GT(text.size(), 1u << 20);
  auto r = read_both(text, "large");
  ASSERT_EQ(r.outcome, Outcome::Chat);
  EXPECT_EQ(r.answer.batch.messages.size(), 12000u);
  EXPECT_EQ(r.answer.batch.messages.back().id, "id11999");
  // The kept parser still reads small answers afterwards.
  auto small = read_both(answer("[" + add(text_item("s", "x")) + "]"), "small after large");
  EXPECT_EQ(small.answer.batch.messages.size(), 1u);
}

TEST(ChatReader, ARecordReadOverAnEarlierOneEndsAsAFreshRead) {
  // The session keeps one read between polls: every answer read over what any other left
  // (with the stream id and backlog flag the session set meanwhile) must equal a fresh read.
  std::vector<std::string> answers = {fixture("get_live_chat_100.json")};
  std::string golden_all = "[";
  const auto items = json::parse(fixture("chat_items.json"));
  for (const auto& c : items.as_array()) {
    auto one = add(json::serialize(c.at("item")));
    answers.push_back(answer("[" + one + "]"));
    golden_all += (golden_all.size() > 1 ? "," : "") + one;
  }
  answers.push_back(answer(golden_all + "]", "[]"));  // every kind, and no continuation
  const std::string member_text =
      R"({"liveChatTextMessageRenderer":{"id":"m1","message":{"runs":[{"text":"  a"},{"emoji":{"emojiId":"x/y","isCustomEmoji":true,)"
      R"("shortcuts":[":e:"],"image":{"thumbnails":[{"url":"//yt3.ggpht.com/e"}]}}},{"text":"b "}]},"authorName":{"simpleText":"@m"},)"
      R"("authorPhoto":{"thumbnails":[{"url":"https://evil.example/p"}]},"authorBadges":[{"liveChatAuthorBadgeRenderer":)"
      R"x({"customThumbnail":{"thumbnails":[{"url":"https://yt3.ggpht.com/b"}]},"tooltip":"Member (1 month)"}}]}})x";
  const std::string plain_text = text_item("p1", "plain");
  answers.push_back(answer("[" + add(member_text) + "," + add(plain_text) + "," +
                           R"({"removeChatItemByAuthorAction":{"externalChannelId":"UCgone"}},)"
                           R"({"removeChatItemAction":{"targetItemId":"t1"}},{"removeChatItemAction":{"targetItemId":"t2"}}])"));
  answers.push_back(answer("[" + add(plain_text) + "," + add(member_text) + "]", R"([{"reloadContinuationData":{"continuation":"r"}}])"));
  // Items that give no message (no text, no id, an unknown renderer) between ones that do.
  answers.push_back(answer("[" + add(text_item("e", " ")) + "," + add(R"({"liveChatTextMessageRenderer":{"message":{"runs":[{"text":"x"}]}}})") +
                           "," + add(R"({"somethingElse":{"id":"s"}})") + "," + add(plain_text) + "]"));
  answers.push_back(answer("[]", R"([{"timedContinuationData":{"continuation":5}}])"));
  answers.push_back("{}");
  answers.push_back("not json");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (std::size_t j = 0; j < answers.size(); ++j) {
      std::string first = answers[i], second = answers[j];
      chat_reader::Read r;
      chat_reader::read(first, "vid", 5, r);
      for (auto& m : r.answer.batch.messages) m.streamId = "other";
      r.answer.batch.backlog = true;
      chat_reader::read(second, "vid", 77, r);
      auto fresh = chat_reader::read(std::string_view(answers[j]), "vid", 77);
      auto what = "answer " + std::to_string(j) + " read over answer " + std::to_string(i);
      // Compared whole and briefly: a difference shows as the page text of the two batches.
      const auto& a = r.answer;
      const auto& b = fresh.answer;
      EXPECT_EQ(r.outcome, fresh.outcome) << what;
      EXPECT_TRUE(a.batch.messages == b.batch.messages && a.batch.removedIds == b.batch.removedIds &&
                  a.batch.removedAuthors == b.batch.removedAuthors && a.batch.videoId == b.batch.videoId &&
                  a.batch.backlog == b.batch.backlog && a.next == b.next && a.timeout_ms == b.timeout_ms &&
                  a.timed == b.timed)
          << what << "\n" << chat_batch_text(a.batch).substr(0, 2000) << "\n" << chat_batch_text(b.batch).substr(0, 2000);
    }
  }
}

TEST(ChatBatchText, IsTheRecordsJsonByteForByte) {
  // Every kind of message from the recorded answer and the golden items, plus the texts a
  // writer gets wrong: quotes, back-slashes, control characters, non-ASCII, odd amounts.
  ChatBatch b;
  b.videoId = "v\"id\\";
  b.backlog = true;
  b.messages = chat_reader::read(std::string_view(fixture("get_live_chat_100.json")), "vid", 5).answer.batch.messages;
  const auto items = json::parse(fixture("chat_items.json"));
  for (const auto& c : items.as_array())
    b.messages.push_back(*parse::parse_item(c.at("item"), 1));
  ChatMessage odd;
  odd.id = std::string("a\x01\b\t\n\f\r\x1f\x7f\"\\/", 13);
  odd.streamId = "caf\xC3\xA9 \xF0\x9F\x8E\x89";
  odd.ts = UINT64_MAX;
  odd.author.name = "\xE2\x80\xAE";
  odd.author.id = "abcdefghijklmnop\"qrstuvwxyz012345\\6789abcdefghijk\x1fl";  // escapes past the first words
  odd.author.memberLabel = "";
  odd.parts = {ChatPart::of_emoji("u\"", "l\\"), ChatPart::of_text("")};
  odd.amountText = "";
  odd.count = 0;
  for (double v : {0.0, 5.0, 0.1, 1e21, 123456.789, -2.5, std::nan(""), HUGE_VAL}) {
    odd.amount = ChatAmount{v, "EUR"};
    b.messages.push_back(odd);
  }
  // Every character that needs escaping at every place of strings up to three blocks of 16
  // long, and strings with none: the text is written a block at a time.
  for (std::size_t len = 0; len <= 48; ++len) {
    ChatMessage m;
    m.id = std::string(len, 'x');
    for (std::size_t at = 0; at < len; ++at)
      for (char c : {'"', '\\', '\x01', '\n', '\x1f'}) {
        std::string t(len, 'a');
        t[at] = c;
        m.parts.push_back(ChatPart::of_text(t));
      }
    m.author.name = std::string(len, '\xC3');  // high bytes pass as they are
    b.messages.push_back(std::move(m));
  }
  b.removedIds = {"r1", "r\"2"};
  b.removedAuthors = {"UCx"};
  ASSERT_GT(b.messages.size(), 100u);
  EXPECT_EQ(chat_batch_text(b), to_text(to_json(b)));
  ChatBatch empty;
  EXPECT_EQ(chat_batch_text(empty), to_text(to_json(empty)));
}

}  // namespace tessoray::live
