// Table tests of the readers that turn what users paste and what YouTube answers into
// records: links, counts, prices, picture addresses, chat items, watch pages.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "live/innertube.hpp"
#include "live/input.hpp"
#include "live/parse.hpp"
#include "live/records.hpp"
#include "live/session.hpp"
#include "util/text.hpp"

namespace tessoray::live {
namespace json = boost::json;

namespace {
// Reads a file under tests/fixtures/youtube whole. Binary mode keeps line ends and UTF-8 bytes as
// stored. A file that can't be opened yields an empty string instead of an error, and json::parse
// then throws on it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TESSORAY_SOURCE_DIR) + "/tests/fixtures/youtube/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Spelled out here in full, so a change of wording in the parser fails the table. The last three
// bytes are the UTF-8 form of the ellipsis character.
const std::string kLinkMsg =
    "That doesn't look like a YouTube live stream link. Paste the address of the stream, like "
    "https://www.youtube.com/watch?v=\xE2\x80\xA6";
const std::string kChannelMsg = input::kChannelLinkMessage;
}  // namespace

TEST(LinkParser, Table) {
  struct Case {
    const char* in;
    std::string want;  // the id, or the failure text
  };
  // An id has exactly 11 characters, so the rows with 10 and 12 fail, as do the 11-character ones
  // holding + or =. The host is matched without regard to case, empty path segments are skipped,
  // and v may stand anywhere in the query. Channel addresses get their own message, but only on a
  // youtube.com host: the same path on youtu.be gets the general one.
  const Case cases[] = {
      {"  dQw4w9WgXcQ \t", "dQw4w9WgXcQ"},
      {"", input::kEmptyLinkMessage},
      {"   ", input::kEmptyLinkMessage},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?feature=share&t=10&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://WWW.YouTube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?list=x", kLinkMsg},
      {"https://m.youtube.com/live/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/live", kLinkMsg},
      {"https://www.youtube.com//live//dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/live_chat?is_popout=1&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?t=3", "dQw4w9WgXcQ"},
      {"https://www.youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/channel/UCa1b2c3d4e5f6g7h8i9j0kL", kLinkMsg},
      {"https://www.youtube.com/channel/UCa1b2c3d4e5f6g7h8i9j0kL", kChannelMsg},
      {"https://www.youtube.com/@somebody", kChannelMsg},
      {"https://www.youtube.com/@somebody/live", kChannelMsg},
      {"https://www.youtube.com/c/Somebody", kChannelMsg},
      {"https://www.youtube.com/user/Somebody", kChannelMsg},
      {"https://www.youtube.com/", kLinkMsg},
      {"https://www.youtube.com/feed/trending", kLinkMsg},
      {"https://example.com/watch?v=dQw4w9WgXcQ", kLinkMsg},
      {"ftp://www.youtube.com/watch?v=dQw4w9WgXcQ", kLinkMsg},
      {"https://user:pw@www.youtube.com/watch?v=dQw4w9WgXcQ", kLinkMsg},
      {"https://www.youtube.com/watch?v=dQw4w9WgXc", kLinkMsg},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", kLinkMsg},
      {"dQw4w9WgXc+", kLinkMsg},
      {"dQw4w9WgX=Q", kLinkMsg},
      {"https://www.youtube.com/watch?v=dQw4w9 WgXcQ", kLinkMsg},
  };
  for (const auto& c : cases) {
    // The result holds either the id or the failure text, and both are strings, so one comparison
    // covers success and failure.
    auto r = input::parse_live_link(c.in);
    EXPECT_EQ(r ? *r : r.error(), c.want) << "input: " << c.in;
  }
}

TEST(ChannelInput, Table) {
  using K = input::ChannelRef::Kind;
  struct Case {
    const char* in;
    // Empty when the input must be refused; want then holds the failure text instead of the value.
    std::optional<K> kind;
    std::string want;  // value, or failure text
  };
  // A handle is stored without its @, and a bare word counts as a handle too. Two characters are
  // too few, and the 31 after the @ in the long row are too many. A video link gets the message
  // about videos only on a YouTube host; the same path on example.com is simply a bad channel.
  const Case cases[] = {
      {"UCa1b2c3d4e5f6g7h8i9j0kL", K::Id, "UCa1b2c3d4e5f6g7h8i9j0kL"},
      {"https://www.youtube.com/channel/UCa1b2c3d4e5f6g7h8i9j0kL", K::Id, "UCa1b2c3d4e5f6g7h8i9j0kL"},
      {"@river_fan", K::Handle, "river_fan"},
      {"river.fan", std::nullopt, input::kChannelBad},  // has a dot: read as a link on no YouTube host
      {"riverfan", K::Handle, "riverfan"},
      {"ab", std::nullopt, input::kChannelBad},
      {"river fan", std::nullopt, input::kChannelBad},
      {"@abcdefghijklmnopqrstuvwxyz01234", std::nullopt, input::kChannelBad},
      {"https://www.youtube.com/@river_fan/streams", K::Handle, "river_fan"},
      {"youtube.com/c/RiverFan", K::Legacy, "RiverFan"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt, input::kChannelVideo},
      {"https://youtube.com/shorts/dQw4w9WgXcQ", std::nullopt, input::kChannelVideo},
      {"https://example.com/watch?v=dQw4w9WgXcQ", std::nullopt, input::kChannelBad},
      {"https://www.youtube.com/", std::nullopt, input::kChannelBad},
      {"  ", std::nullopt, input::kChannelEmpty},
  };
  for (const auto& c : cases) {
    auto r = input::parse_channel_input(c.in);
    if (c.kind) {
      // Has to be an ASSERT, since the next lines dereference r. A failure here leaves the whole
      // test, so the rows after it are not run.
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->kind, *c.kind) << c.in;
      EXPECT_EQ(r->value, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.want) << c.in;
    }
  }
}

TEST(Readers, CountText) {
  // A suffix letter or word scales the number, and the result is rounded to a whole one, so 2.5
  // gives 3. A value too large for 64 bits stops at UINT64_MAX instead of wrapping. A full stop
  // after the digits is ignored, but two decimal points make the text unreadable.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1,234 watching", 1234},       {"1.5K", 1500},        {"2 million subscribers", 2000000},
      {"3m", 3},                      {"no digits", std::nullopt}, {"1.2.3", std::nullopt},
      {"  12 ", 12},                  {"1.2M views", 1200000}, {"4 thousand", 4000},
      {"7B", 7000000000ull},          {"2.5", 3},            {"99999999999999999999B", UINT64_MAX},
      {"Started 5.", 5},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse::count_text(in), want) << in;
  // Spaces, no-break spaces and narrow no-break spaces as thousands separators; a space is a
  // separator only before a group of exactly three digits.
  const std::pair<const char*, std::optional<std::uint64_t>> spaced[] = {
      {"29 528 watching", 29528},
      {"29\xC2\xA0" "528 spectateurs", 29528},
      {"29\xE2\x80\xAF" "528", 29528},
      {"1\xE2\x80\xAF" "234\xE2\x80\xAF" "567 Aufrufe", 1234567},
      {"2 500 000 views", 2500000},
      {"12 345K", 12345000},
      {"12 watching", 12},
      {"3 4", 3},
      {"1 2345", 1},
      {"5 000 thousand", 5000000},
      {"1.5 000", 2},
      {"29  528", 29},
      {"29\xC2\xA0" "52", 29},
  };
  for (const auto& [in, want] : spaced) EXPECT_EQ(parse::count_text(in), want) << in;
}

TEST(Readers, PricesAndCurrencies) {
  struct Case {
    const char* in;
    // Empty when the text must be refused as an amount; currency is then not compared.
    std::optional<double> value;
    std::string currency;
  };
  // The same mark can group digits or start the decimals. When both marks occur, the last one is
  // the decimal: 1.234,56 is 1234.56. A single mark before three digits groups them, so €1.000 is
  // 1000, while before one or two digits it is a decimal, so $1,23 is 1.23. Groups need not be
  // three digits long, as the rupee row shows.
  const Case cases[] = {
      {"CA$10.00", 10.0, "CAD"},
      {"\xC2\xA5" "500", 500.0, "JPY"},  // ¥500
      {"500 PLN", 500.0, "PLN"},
      {"5,00\xC2\xA0\xE2\x82\xAC", 5.0, "EUR"},            // 5,00 €
      {"1.234,56\xC2\xA0\xE2\x82\xAC", 1234.56, "EUR"},    // 1.234,56 €
      {"$1,234.56", 1234.56, "USD"},
      {"\xC2\xA5" "1,000", 1000.0, "JPY"},                 // ¥1,000
      {"\xE2\x82\xB9" "1,00,000.00", 100000.0, "INR"},     // ₹1,00,000.00
      {"R$ 25,90", 25.9, "BRL"},
      {"1\xC2\xA0" "234,50 z\xC5\x82", 1234.5, "PLN"},     // 1 234,50 zł
      {"CHF 1'234.50", 1234.5, "CHF"},
      {"\xE2\x82\xAC" "1.000", 1000.0, "EUR"},             // €1.000
      {"$5", 5.0, "USD"},
      {"A$2.5", 2.5, "AUD"},
      {"EUR", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"1.2.3 $", std::nullopt, ""},
      {"$1-2", std::nullopt, ""},
      {"$1,23", 1.23, "USD"},
  };
  for (const auto& c : cases) {
    auto a = parse::currency(c.in);
    if (!c.value) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    // Allows a difference of a few units in the last place, so the reader may build the fraction
    // by any ordinary arithmetic.
    EXPECT_DOUBLE_EQ(a->value, *c.value) << c.in;
    EXPECT_EQ(a->currency, c.currency) << c.in;
  }
  // A symbol is translated to its three-letter code, while three letters that stand for no listed
  // symbol come back as they are.
  EXPECT_EQ(parse::currency_code("NT$"), "TWD");
  EXPECT_EQ(parse::currency_code("XYZ"), "XYZ");
}

TEST(Readers, ImageAllowList) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"//yt3.ggpht.com/a=s64", "https://yt3.ggpht.com/a=s64"},
      {"https://i.ytimg.com/vi/x/hq.jpg", "https://i.ytimg.com/vi/x/hq.jpg"},
      {"https://lh3.googleusercontent.com/p", "https://lh3.googleusercontent.com/p"},
      {"https://www.gstatic.com/x.png", "https://www.gstatic.com/x.png"},
      {"https://www.youtube.com/s/x.svg", "https://www.youtube.com/s/x.svg"},
      {"https://ytimg.com/x", "https://ytimg.com/x"},
      {"http://i.ytimg.com/vi/x/hq.jpg", std::nullopt},
      {"https://evilytimg.com/x", std::nullopt},
      {"https://ytimg.com.evil.example/x", std::nullopt},
      {"https://i.ytimg.com/" + std::string(701 - 20, 'a'), std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse::allowed_image_url(std::string_view(in)), want) << in;
  // The longest address still accepted, the other side of the 701 row above.
  std::string exact = "https://i.ytimg.com/" + std::string(700 - 20, 'a');
  // Guards the 20 in the line above: if the prefix is edited, this fails before the limit is
  // tested at the wrong length.
  ASSERT_EQ(exact.size(), 700u);
  EXPECT_TRUE(parse::allowed_image_url(std::string_view(exact)));
  EXPECT_FALSE(parse::allowed_image_url(std::nullopt));
}

TEST(Readers, CleanTextAndNumbers) {
  // The zero-width space is removed before the limit is applied, so it uses up none of the three
  // characters.
  EXPECT_EQ(parse::clean_text("a\xE2\x80\x8B" "bcd", 3), "abc");
  EXPECT_EQ(parse::clean_text("    ", 10), "");
  // The line break and the no-break space each become a plain space, while the bell and the
  // right-to-left override vanish without leaving one.
  EXPECT_EQ(parse::clean_text("a\nb\xC2\xA0" "c\x07\xE2\x80\xAE", 10), "a b c");
  // The limit counts characters, not bytes: the two that are kept take three bytes.
  EXPECT_EQ(parse::clean_text("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  // A double is accepted only when it is whole. Strings may have spaces around them and a leading
  // plus, but nothing after the digits. The long string is 2^64, one more than the type can hold,
  // and is refused, unlike in count_text, which stops at the maximum.
  const std::pair<json::value, std::optional<std::uint64_t>> numbers[] = {
      {json::value(5), 5},          {json::value(-1), std::nullopt}, {json::value(2.0), 2},
      {json::value(2.5), std::nullopt}, {json::value(" +42 "), 42},   {json::value("+"), std::nullopt},
      {json::value("4x"), std::nullopt}, {json::value("18446744073709551616"), std::nullopt},
      {json::value(true), std::nullopt},
  };
  for (const auto& [v, want] : numbers) EXPECT_EQ(parse::number_value(&v), want) << json::serialize(v);
  // The top byte, FF, is dropped and the other three are written as lower-case hex.
  const json::value fh = 0xFF1E88E5ull;
  EXPECT_EQ(parse::colour(&fh), "#1e88e5");
}

TEST(Readers, IsoTimes) {
  // The fraction .25 means 250 ms, and a time without a zone is read as UTC. An offset is
  // subtracted to reach UTC, so -02:00 adds 7,200,000 ms and +0530 takes away 19,800,000. Times
  // before 1970 are refused, as the unsigned result can't express them, and so is a date without a
  // time.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"2024-05-01T18:30:00.25-02:00", 1714595400250ull},
      {"2024-05-01T18:30:00.25Z", 1714588200250ull},
      {"2024-05-01T18:30:00", 1714588200000ull},
      {"2024-05-01 18:30:00+0530", 1714588200000ull - 19800000ull},
      {"2024-05-01T18:30:00+05", 1714588200000ull - 18000000ull},
      {"2024-13-01T18:30:00Z", std::nullopt},
      {"2024-05-01T18:30:00X", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-05-01", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse::iso_time_ms(std::string_view(in)), want) << in;
}

TEST(Readers, InputChecks) {
  EXPECT_FALSE(input::normalise_url(std::string(2049, 'a')));
  EXPECT_FALSE(input::normalise_url("youtube.com/a b"));
  EXPECT_FALSE(input::normalise_url("ftp://youtube.com/"));
  // Input without a scheme is given https, which is why the buffer is longer than the text passed
  // in.
  auto u = input::normalise_url("youtube.com/watch");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->buffer(), "https://youtube.com/watch");
  // Letters outside ASCII are allowed in a handle.
  EXPECT_TRUE(input::is_handle("\xC3\xA9t\xC3\xA9_1"));
  EXPECT_FALSE(input::is_handle("ab"));
  // An empty string holds no wrong character, so this check alone doesn't prove that an id is
  // present.
  EXPECT_FALSE(input::has_non_id_char(""));
  EXPECT_TRUE(input::has_non_id_char("ab\xC3\xA9"));
}

TEST(ChatItems, EachKindMatchesItsGoldenRecord) {
  auto cases = json::parse(fixture("chat_items.json"));
  // Without a minimum, a fixture emptied by mistake would pass, since the loop would have nothing
  // to compare.
  ASSERT_GE(cases.as_array().size(), 8u);
  for (const auto& c : cases.as_array()) {
    const auto& o = c.as_object();
    // The arrival time comes from the fixture, not from the clock, so the golden records stay the
    // same on each run.
    auto m = parse::parse_item(o.at("item"), o.at("arrival").to_number<std::uint64_t>());
    ASSERT_TRUE(m) << o.at("name");
    // Comparing the serialized text makes member order count, which comparing json::value objects
    // would not. A field moved in to_json therefore needs the golden records updated.
    EXPECT_EQ(json::serialize(to_json(*m)), json::serialize(o.at("golden"))) << o.at("name");
  }
}

TEST(ChatItems, ItemsThatYieldNothing) {
  // In turn: no id, text that is blank once cleaned, a renderer that isn't turned into a message,
  // a gift purchase with nothing but an id, and a renderer that isn't an object. Each must give an
  // empty result, not an exception.
  const char* items[] = {
      R"({"liveChatTextMessageRenderer": {"message": {"runs": [{"text": "no id"}]}}})",
      R"({"liveChatTextMessageRenderer": {"id": "x", "message": {"runs": [{"text": "   "}]}}})",
      R"({"liveChatViewerEngagementMessageRenderer": {"id": "x"}})",
      R"({"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer": {"id": "x"}})",
      R"({"liveChatTextMessageRenderer": "not an object"})",
  };
  for (const char* t : items) EXPECT_FALSE(parse::parse_item(json::parse(t), 5)) << t;
  // The renderer is the first member in byte order of the names.
  auto m = parse::parse_item(
      json::parse(R"({"zzz": {"id": "ignored"}, "liveChatTextMessageRenderer": {"id": "a", "message": {"runs": [{"text": "x"}]}}})"),
      5);
  // The name starting with "l" sorts before "zzz", so it is chosen although it comes second in the
  // text.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "a");
}

TEST(ChatItems, MessageBudgetCountsEmojiAsTwo) {
  // The 598 letters and the emoji's 2 fill the budget of 600 exactly, so the run "cut" is dropped
  // whole and two parts remain.
  json::value msg = json::parse(
      R"({"runs":[{"text":")" + std::string(598, 'a') +
      R"("},{"emoji":{"emojiId":"x/y","isCustomEmoji":true,"image":{"thumbnails":[{"url":"https://yt3.ggpht.com/e"}]}}},{"text":"cut"}]})");
  auto parts = parse::message_runs(&msg);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].text.size(), 598u);
  EXPECT_TRUE(parts[1].emoji);
  // A single run over the budget is shortened to 600, not dropped.
  json::value long_msg = json::parse(R"({"runs":[{"text":")" + std::string(700, 'b') + R"("}]})");
  EXPECT_EQ(parse::message_runs(&long_msg).at(0).text.size(), 600u);
}

TEST(Records, ConnectingStateJson) {
  LiveState s;
  s.phase = LivePhase::Connecting;
  s.videoId = "dQw4w9WgXcQ";
  s.chat = ChatAvailability::Connecting;
  // Fields that were never set are written as null, not left out, and the comparison also fixes
  // the order of the members.
  EXPECT_EQ(to_text(to_json(s)),
            R"({"phase":"connecting","videoId":"dQw4w9WgXcQ","title":null,"channelId":null,"channelName":null,)"
            R"("thumbnail":null,"startedAt":null,"scheduledAt":null,"viewers":null,"peakViewers":0,"likes":null,)"
            R"("totalViews":null,"subscribersText":null,"chat":"connecting","chatNote":null,"updatedAt":null,)"
            R"("history":[],"error":null,"diag":{"requests":0,"lastError":null,"chatIntervalMs":null,)"
            R"("metadataIntervalMs":null,"chatView":null}})");
  // Only two fields are set; the empty lists and the false backlog come from the defaults of the
  // record.
  ChatBatch b;
  b.videoId = "v";
  b.removedIds = {"gone"};
  EXPECT_EQ(to_text(to_json(b)), R"({"videoId":"v","messages":[],"removedIds":["gone"],"removedAuthors":[],"backlog":false})");
}

TEST(WebClient, ScrapeKeysAndErrors) {
  EXPECT_EQ(innertube::scrape_keys(R"(x "INNERTUBE_API_KEY":"AIzaKey_1","INNERTUBE_CONTEXT_CLIENT_VERSION":"2.20260101.00.00")"),
            (std::pair<std::string, std::string>{"AIzaKey_1", "2.20260101.00.00"}));
  // The client version is found under either of two names, with or without CONTEXT in it.
  EXPECT_TRUE(innertube::scrape_keys(R"("INNERTUBE_API_KEY":"k","INNERTUBE_CLIENT_VERSION":"1.0")"));
  // Both refusals concern the key: this one has 80 characters, the next contains a plus sign.
  EXPECT_FALSE(innertube::scrape_keys("\"INNERTUBE_API_KEY\":\"" + std::string(80, 'k') + "\",\"INNERTUBE_CLIENT_VERSION\":\"1\""));
  EXPECT_FALSE(innertube::scrape_keys(R"("INNERTUBE_API_KEY":"a+b","INNERTUBE_CLIENT_VERSION":"1")"));
  // A status without wording of its own is shown by number, while 429 and 503 each have a
  // sentence.
  EXPECT_EQ(innertube::error_text(YoutubeError::of_status(451)), "YouTube refused the request (451).");
  EXPECT_EQ(innertube::error_text(YoutubeError::of_status(429)),
            "YouTube is limiting requests from this network right now. Tessoray will keep trying, slower.");
  EXPECT_EQ(innertube::error_text(YoutubeError::of_status(503)), "YouTube had a problem answering. Tessoray will try again.");
  // The detail given to network() does not reach the user.
  EXPECT_EQ(innertube::error_text(YoutubeError::network("x")), "Can't reach YouTube. Check your connection.");
}

TEST(WebClient, AllChatConversion) {
  // The length is given explicitly, so the string holds 13 bytes. The one that matters is the 04
  // at offset 11, right after the 08. Since 13 leaves a remainder of 1 when divided by 3, the
  // base64 ends in two = signs and the padding is exercised too.
  std::string raw = std::string("\x0a\x05hello\x82\x01\x0c\x08\x04\x10\x01", 13);
  std::string token = util::base64_encode(raw);
  // The token in the form used in web addresses: - and _ replace + and /, and each = is escaped as
  // %3D.
  std::string typed;
  for (char c : token) {
    if (c == '+') typed += '-';
    else if (c == '/') typed += '_';
    else if (c == '=') typed += "%3D";
    else typed += c;
  }
  auto conv = session::all_chat(typed);
  ASSERT_TRUE(conv);
  std::string back = *conv;
  // Undoes that rewriting so the plain base64 decoder can read the result. An escaped = moves i on
  // by three, any other character by one; the comma evaluates back[i] before i is raised.
  std::string std_form;
  for (std::size_t i = 0; i < back.size();) {
    if (back.compare(i, 3, "%3D") == 0) std_form += '=', i += 3;
    else std_form += back[i] == '-' ? '+' : back[i] == '_' ? '/' : back[i], ++i;
  }
  auto bytes = util::base64_decode(std_form);
  ASSERT_TRUE(bytes);
  // The conversion changes 04 to 01 in place, and the next check shows that the eleven bytes
  // before it are untouched.
  EXPECT_EQ((*bytes)[11], '\x01');
  EXPECT_EQ(bytes->substr(0, 11), raw.substr(0, 11));
  // A token that can't be converted gives an empty result, so the caller has to handle having no
  // converted token.
  EXPECT_FALSE(session::all_chat("plain-token"));
  EXPECT_FALSE(session::all_chat("abc%2F"));
}

TEST(WatchPage, Reading) {
  // Builds a page with both documents, each assigned in a different style: a var for the player
  // and a window["..."] member for the layout. The scraper has to find both.
  auto page = [](std::string player, std::string layout = "{}") {
    return "<script>var ytInitialPlayerResponse = " + player + ";</script><script>window[\"ytInitialData\"] = " +
           layout + ";</script>";
  };
  // With neither document in the page, the answer depends on what else is there: a consent form
  // gets its own message, anything else counts as a changed page. If only the layout document is
  // present, the video is reported as one that can't be opened.
  EXPECT_EQ(innertube::scrape_watch_page("<html>nothing</html>", "x").error(), kChangedPage);
  EXPECT_EQ(innertube::scrape_watch_page("<form action=\"https://consent.youtube.com/save\">", "x").error(),
            "YouTube is asking for cookie consent in your region, so Tessoray couldn't read the page.");
  EXPECT_EQ(innertube::scrape_watch_page("ytInitialData = {}", "x").error(), "Tessoray couldn't open that video.");
  EXPECT_EQ(innertube::scrape_watch_page(page(R"({"playabilityStatus":{"status":"LOGIN_REQUIRED"}})"), "x").error(),
            "That video needs a signed-in account to watch (it may be private or age-restricted).");
  // For the status ERROR, the reason given by the page is passed on word for word.
  EXPECT_EQ(innertube::scrape_watch_page(page(R"({"playabilityStatus":{"status":"ERROR","reason":"Gone."}})"), "x").error(),
            "Gone.");
  // Text before the brace hides the document.
  EXPECT_EQ(innertube::scrape_watch_page("ytInitialPlayerResponse = x{\"videoDetails\":{}}", "x").error(), kChangedPage);

  auto upcoming = innertube::scrape_watch_page(
      page(R"({"playabilityStatus":{"status":"LIVE_STREAM_OFFLINE","liveStreamability":{"liveStreamabilityRenderer":{"offlineSlate":{"liveStreamOfflineSlateRenderer":{"scheduledStartTime":"1767300000"}}}}},"videoDetails":{"isUpcoming":true,"title":"Soon","author":"Chan","channelId":"UCa1b2c3d4e5f6g7h8i9j0kL"}})",
           R"({"contents":{"segmentedLikeDislikeButtonViewModel":{"likeButtonViewModel":{"accessibilityText":"like this video along with 1,234 other people"}}},"liveChatRenderer":{"continuations":[{"reloadContinuationData":{"continuation":"C0"}}]}})"),
      "x");
  // The error text is streamed only on failure, when the result does hold an error.
  ASSERT_TRUE(upcoming) << upcoming.error();
  EXPECT_EQ(upcoming->kind, innertube::WatchInfo::Kind::Upcoming);
  // The page gives the start as a string of seconds, and the record keeps milliseconds.
  EXPECT_EQ(upcoming->scheduledAt, 1767300000000ull);
  // Taken from the sentence on the like button, from which the number 1,234 has to be picked out.
  EXPECT_EQ(upcoming->likes, 1234u);
  EXPECT_EQ(upcoming->continuation, "C0");
  EXPECT_EQ(upcoming->channelId, "UCa1b2c3d4e5f6g7h8i9j0kL");

  auto ended = innertube::scrape_watch_page(
      page(R"({"videoDetails":{"isLiveContent":true},"microformat":{"playerMicroformatRenderer":{"liveBroadcastDetails":{"startTimestamp":"2024-05-01T18:30:00Z","endTimestamp":"x"}}}})",
           R"({"liveChatRenderer":{"continuations":[{"reloadContinuationData":{"continuation":"C0"}}]}})"),
      "x");
  ASSERT_TRUE(ended);
  // The end time "x" is no valid time, yet its presence is enough to mark the stream as ended.
  EXPECT_EQ(ended->kind, innertube::WatchInfo::Kind::Ended);
  // The stream is over but the page still carries a chat continuation, so its chat can be
  // replayed.
  EXPECT_TRUE(ended->replay);
  EXPECT_EQ(ended->startedAt, 1714588200000ull);

  // An ordinary upload is read successfully and is told apart only by its kind, so callers must
  // check kind as well as the result.
  auto upload = innertube::scrape_watch_page(page(R"({"videoDetails":{"title":"Cat"}})"), "x");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, innertube::WatchInfo::Kind::NotLive);
}

}  // namespace tessoray::live
