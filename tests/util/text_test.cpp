// The text rules: strict and loose reading of UTF-8, the repairs, white space and its
// trims, counting characters, percent-encoding and Base64. Each table holds the cases where
// the rules part ways.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/text.hpp"

namespace tessoray::util {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, StrictAndLooseReading) {
  struct Case {
    std::string text;
    std::optional<char32_t> strict;  // none: not well-formed
    char32_t loose;
    std::size_t loose_length;
    bool stray;
  };
  const std::vector<Case> cases = {
      {"a", U'a', U'a', 1, false},
      {std::string(1, '\0'), U'\0', U'\0', 1, false},
      {"\xC3\xA9", U'é', U'é', 2, false},
      {"\xE2\x82\xAC", U'€', U'€', 3, false},
      {"\xF0\x9F\x98\x80", U'\U0001F600', U'\U0001F600', 4, false},
      // Overlong, surrogate, past U+10FFFF: refused strictly, read loosely as what they spell.
      {"\xC0\x80", std::nullopt, 0, 2, false},
      {"\xED\xA0\x80", std::nullopt, 0xD800, 3, false},
      {"\xF4\x90\x80\x80", std::nullopt, 0x110000, 4, false},
      // A stray byte stands for itself; a cut-short sequence is a stray lead byte.
      {"\x85", std::nullopt, 0x85, 1, true},
      {"\xFF", std::nullopt, 0xFF, 1, true},
      {"\xE2\x82", std::nullopt, 0xE2, 1, true},
      {"\xE2(\xAC", std::nullopt, 0xE2, 1, true},
  };
  for (const auto& c : cases) {
    auto strict = decode_utf8(c.text, 0);
    EXPECT_EQ(strict ? std::optional<char32_t>(strict->value) : std::nullopt, c.strict) << c.text;
    if (strict) {
      EXPECT_EQ(strict->length, c.text.size()) << c.text;
    }
    auto loose = decode_utf8_loose(c.text, 0);
    EXPECT_EQ(loose.value, c.loose) << c.text;
    EXPECT_EQ(loose.length, c.loose_length) << c.text;
    EXPECT_EQ(loose.stray, c.stray) << c.text;
    EXPECT_EQ(is_utf8(c.text), c.strict.has_value()) << c.text;
  }
}

// What the value store checks its files by.
TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_utf8("\xFF"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xE2\x82"));          // cut short
  EXPECT_EQ(repair_utf8_per_byte("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(repair_utf8_per_byte("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, Appending) {
  for (char32_t c : {U'a', U'é', U'€', U'\U0001F600', char32_t(0x10FFFF)}) {
    std::string out;
    append_utf8(out, c);
    auto back = decode_utf8(out, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c);
    EXPECT_EQ(back->length, out.size());
  }
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, kFFFD + kFFFD);
}

TEST(Utf8, TheRepairs) {
  struct Case {
    std::string text, per_byte, maximal, per_run, per_sequence, loose;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain", "plain", "plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + kFFFD + "b", "a" + kFFFD + "b", "a" + kFFFD + "b", "a" + kFFFD + "b",
       "a" + kFFFD + "b"},
      // A cut-short sequence: one replacement per byte, or one for the whole part.
      {"a\xE2\x82" "b", "a" + kFFFD + kFFFD + "b", "a" + kFFFD + "b", "a" + kFFFD + "b", "a" + kFFFD + "b",
       "a" + kFFFD + kFFFD + "b"},
      {"\xF0\x9F\x98", kFFFD + kFFFD + kFFFD, kFFFD, kFFFD, kFFFD, kFFFD + kFFFD + kFFFD},
      // An overlong form and a surrogate are never a part of anything (but the loose repair
      // keeps them), and a run of continuation bytes goes with the byte before it (wholly, or
      // up to the length the first byte announces).
      {"\xC0\x80", kFFFD + kFFFD, kFFFD + kFFFD, kFFFD, kFFFD, "\xC0\x80"},
      {"\xC0\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD + kFFFD, kFFFD, kFFFD + kFFFD,
       "\xC0\x80" + kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD, kFFFD, kFFFD, "\xED\xA0\x80"},
      {"\x80\x80\x80" "a", kFFFD + kFFFD + kFFFD + "a", kFFFD + kFFFD + kFFFD + "a", kFFFD + "a",
       kFFFD + kFFFD + kFFFD + "a", kFFFD + kFFFD + kFFFD + "a"},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + kFFFD, "\xE2\x82\xAC" + kFFFD, "\xE2\x82\xAC" + kFFFD,
       "\xE2\x82\xAC" + kFFFD, "\xE2\x82\xAC" + kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8_per_byte(c.text), c.per_byte) << c.text;
    EXPECT_EQ(repair_utf8(c.text), c.maximal) << c.text;
    EXPECT_EQ(repair_utf8_per_run(c.text), c.per_run) << c.text;
    EXPECT_EQ(repair_utf8_per_sequence(c.text), c.per_sequence) << c.text;
    EXPECT_EQ(repair_utf8_loose(c.text), c.loose) << c.text;
    EXPECT_TRUE(is_utf8(repair_utf8(c.text)));
  }
  EXPECT_EQ(scalars_of("a\xC3\xA9\xFF\x80" "b"), (std::u32string{U'a', U'é', 0xFFFD, U'b'}));
}

TEST(WhiteSpace, TheCharactersAndTheTrims) {
  for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t(c);
  // Zero-width and other format characters are not white space.
  for (char32_t c : std::initializer_list<char32_t>{0x08, 0x0E, 0x1F, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x180E, 0x3001, 0x61})
    EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t(c);

  struct Case {
    std::string text, strict, loose;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b", "a b"},
      {"\t\n\xC2\xA0x\xE3\x80\x80", "x", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
      {"   ", "", ""},
      {"", "", ""},
      // Strictly, trimming stops at a byte that begins nothing; loosely a lone 0xA0 byte is
      // the no-break space of Latin-1.
      {"\xA0x\xA0", "\xA0x\xA0", "x"},
      {" \xFF x \xFF ", "\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.strict) << c.text;
    EXPECT_EQ(trim_white_space_loose(c.text), c.loose) << c.text;
  }
  EXPECT_EQ(white_space_length("a\xE2\x80\xA8", 1), 3u);
  EXPECT_EQ(white_space_length("a\xE2\x80\xA8", 0), 0u);
  EXPECT_EQ(white_space_length("\xE2\x80", 0), 0u);
}

TEST(Characters, CountedAndCutLoosely) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string first_two;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "ab"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC"},
      {"\xFF\xFE" "a", 3, "\xFF\xFE"},
      {"\xE2\x82", 2, "\xE2\x82"},
      {"a", 1, "a"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.text), c.count) << c.text;
    EXPECT_EQ(first_chars(c.text, 2), c.first_two) << c.text;
  }
  EXPECT_TRUE(is_control(0x00) && is_control(0x1F) && is_control(0x7F) && is_control(0x9F));
  EXPECT_FALSE(is_control(0x20) || is_control(0xA0));
}

// Counting by first bytes agrees with the loose count on UTF-8 and counts a stray
// continuation byte as nothing; a piece is a first byte and at most three continuation bytes.
TEST(Characters, CountedByFirstBytesAndPieces) {
  struct Case {
    std::string text;
    std::size_t loose, by_first_bytes;
    std::string first_two;  // by first bytes
  };
  const std::vector<Case> cases = {
      {"", 0, 0, ""},
      {"abc", 3, 3, "ab"},
      {"\xC3\xA9t\xC3\xA9", 3, 3, "\xC3\xA9t"},
      {"\xF0\x9F\x98\x80!", 2, 2, "\xF0\x9F\x98\x80!"},
      {"\x80\x80" "ab", 4, 2, "\x80\x80" "ab"},
      {"a\xE2\x82", 3, 2, "a\xE2\x82"},
      {"\xE2(b", 3, 3, "\xE2("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.text), c.loose) << c.text;
    EXPECT_EQ(char_count_by_first_bytes(c.text), c.by_first_bytes) << c.text;
    EXPECT_EQ(first_chars_by_first_bytes(c.text, 2), c.first_two) << c.text;
  }
  const std::pair<std::string, std::size_t> pieces[] = {
      {"a", 1}, {"\xC3\xA9x", 2}, {"\xF0\x9F\x98\x80\x80", 4}, {"\x80\x80\x80\x80\x80", 4}, {"\xE2(", 1}};
  for (const auto& [text, length] : pieces) EXPECT_EQ(piece_length(text, 0), length) << text;
}

// A limit in UTF-16 units is checked before the text is, so text that isn't UTF-8 is counted
// by its first bytes too.
TEST(Characters, Utf16Length) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},          {"abc", 3},        {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2},
      {"\x80\xBF", 0}, {"\xE2\x82", 1}, {"\xFF", 2},     {"\xF0", 2},
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(utf16_length(text), units) << text;
}

// The encoders part ways only over which characters they leave as they are; each row is one
// of those characters (or a "%" before hex digits) through all three.
TEST(PercentEncoding, EachEncoderKeepsItsOwnCharacters) {
  struct Case {
    std::string text;
    std::string form, path, reference;
  };
  const std::vector<Case> cases = {
      {"aZ09", "aZ09", "aZ09", "aZ09"},
      {"-._", "-._", "-._", "-._"},
      {"~", "%7E", "~", "~"},
      {"*", "*", "%2A", "*"},
      {" ", "+", "%20", "%20"},
      {"+", "%2B", "%2B", "+"},
      {"/", "%2F", "/", "/"},
      {"?", "%3F", "%3F", "?"},
      {"#", "%23", "%23", "#"},
      {"!$&'(),;=:@", "%21%24%26%27%28%29%2C%3B%3D%3A%40", "%21%24%26%27%28%29%2C%3B%3D%3A%40", "!$&'(),;=:@"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D",
       "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      // A "%" is always encoded, but a reference keeps one that already begins an escape.
      {"%41", "%2541", "%2541", "%41"},
      {"%4g%", "%254g%25", "%254g%25", "%254g%25"},
      {"%%2f", "%25%252f", "%25%252f", "%25%2f"},
      {std::string("\0\x7F\xC3\xA9\xFF", 5), "%00%7F%C3%A9%FF", "%00%7F%C3%A9%FF", "%00%7F%C3%A9%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.text), c.form) << c.text;
    EXPECT_EQ(percent_encode_path(c.text), c.path) << c.text;
    EXPECT_EQ(percent_encode_reference(c.text), c.reference) << c.text;
  }
}

TEST(PercentEncoding, DecodingLeavesWhatIsNoEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},   {"%2e%2E", ".."},  {"%C3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
      {"%", "%"},         {"%4", "%4"},      {"%4g", "%4g"},         {"%%41", "%A"},
      {"100%", "100%"},   {"a+b", "a+b"},    {"%41%", "A%"},         {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
  // Every byte encoded by any of the encoders comes back as it was.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode_path(all)), all);
  EXPECT_EQ(percent_decode(percent_encode_reference(all)), all);
}

// The two readers agree on canonical standard Base64 and part ways over the rest: the
// padding, the URL alphabet and bits set past the last byte.
TEST(Base64, TheTwoReadersPartWays) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded, either;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Zm9v", "foo", "foo"},
      {"QQ==", "A", "A"},
      {"+/8=", "\xFB\xFF", "\xFB\xFF"},
      {"QR==", "A", std::nullopt},  // bits past the last byte
      {"QQ", std::nullopt, "A"},
      {"-_8", std::nullopt, "\xFB\xFF"},
      {"-_8=", std::nullopt, "\xFB\xFF"},
      {"+/8", std::nullopt, std::nullopt},  // the standard alphabet wants its padding
      {"Zm=v", std::nullopt, std::nullopt},
      {"Q===", std::nullopt, std::nullopt},
      {"QQ==QQ==", std::nullopt, std::nullopt},
      {" QQ==", std::nullopt, std::nullopt},
      {"Zm9v\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
    EXPECT_EQ(base64_decode_either(c.text), c.either) << c.text;
  }
}

TEST(Base64, WritingAndReadingBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF\xFE", "+//+"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    std::string url = text;
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(bytes), url) << text;
    EXPECT_EQ(base64_decode(text), bytes) << text;
    EXPECT_EQ(base64_decode_either(text), bytes) << text;
    EXPECT_EQ(base64_decode_either(url), bytes) << url;
  }
}

TEST(Http, ReasonPhrases) {
  struct Case {
    int status;
    std::optional<std::string_view> reason;
  };
  for (auto [status, reason] : std::vector<Case>{{200, "OK"},
                                                 {206, "Partial Content"},
                                                 {308, "Permanent Redirect"},
                                                 {404, "Not Found"},
                                                 {426, "Upgrade Required"},
                                                 {431, "Request Header Fields Too Large"},
                                                 {503, "Service Unavailable"},
                                                 {299, std::nullopt},
                                                 {0, std::nullopt},
                                                 {999, std::nullopt}})
    EXPECT_EQ(http_reason(status), reason) << status;
}

// The days agree with std::chrono's calendar wherever that holds the date, and run on past a
// month's end the way the readers that don't check the ranges have always counted.
TEST(Dates, DaysFromCivil) {
  using namespace std::chrono;
  for (auto ymd : {year{1970} / January / 1, year{2000} / February / 29, year{2026} / December / 19,
                   year{1969} / December / 31, year{1} / January / 1, year{9999} / December / 31,
                   year{1600} / March / 1, year{-4713} / November / 24})
    EXPECT_EQ(days_from_civil(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())),
              sys_days(ymd).time_since_epoch().count())
        << int(ymd.year()) << "-" << unsigned(ymd.month()) << "-" << unsigned(ymd.day());
  EXPECT_EQ(days_from_civil(2026, 2, 29), days_from_civil(2026, 3, 1));
  EXPECT_EQ(days_from_civil(2025, 13, 1), days_from_civil(2026, 1, 1));
  EXPECT_EQ(days_from_civil(2026, 1, 0), days_from_civil(2025, 12, 31));
}

}  // namespace
}  // namespace tessoray::util
