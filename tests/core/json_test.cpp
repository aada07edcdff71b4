/*
 * Checks the JSON and Base64 helpers against exact texts. The strict parser refuses repeated keys,
 * a byte-order mark, comments and anything after the first value, while the marking parser lets
 * repeats through under altered names that unmark_key turns back. The writer is compared byte for
 * byte in its layouts and key orders.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

using namespace tessoray;
namespace json = boost::json;

TEST(StrictJson, RefusesWhatTheLenientReaderWouldAccept) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":{"b":1,"c":2},"d":[{"b":1},{"b":2}]})", true},  // same key in sibling objects is fine
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"k":1,"k":1}})", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 /* c */})", false},
      {"", false},
      {R"({"a")", false},
  };
  for (const auto& c : cases) {
    auto r = util::parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
  }
  // The refusal has to name its cause, not just fail.
  auto dup = util::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate"), std::string::npos);
}

TEST(JsonWriter, LayoutsOrderAndNumbers) {
  auto v = json::parse(R"({"z":1.0,"a":{"y":[],"b":{}},"m":0.25,"n":-3,"s":"q\"\n"})");
  // Sorting reaches nested objects too ("b" before "y"), and 1.0 keeps its decimal point, so it
  // reads back as a double.
  EXPECT_EQ(util::write_json(v, util::Layout::Compact, util::KeyOrder::Sorted),
            R"({"a":{"b":{},"y":[]},"m":0.25,"n":-3,"s":"q\"\n","z":1.0})");
  EXPECT_EQ(util::write_json(v), R"({"z":1.0,"a":{"y":[],"b":{}},"m":0.25,"n":-3,"s":"q\"\n"})");
  EXPECT_EQ(util::write_json(json::parse(R"({"a":[1,2],"b":{}})"), util::Layout::Pretty),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(util::write_json(json::value(1e300)), "1e+300");
  // Round-trips exactly.
  for (double d : {0.1, 1.0 / 3.0, 123456789.125, -0.0})
    EXPECT_EQ(json::parse(util::write_json(json::value(d))).as_double(), d);
}

TEST(Base64, RoundTripsAndRefusesBadText) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10", 3)}) {
    auto e = util::base64_encode(s);
    auto d = util::base64_decode(e);
    ASSERT_TRUE(d) << e;
    EXPECT_EQ(*d, s);
  }
  // "foo" fills the group "Zm9v"; the lone "b" left over becomes "Yg" and two padding signs.
  EXPECT_EQ(util::base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(util::base64url_encode("\xfb\xff"), "-_8");
  // Refused in turn: a length that isn't a multiple of four, padding before the end, and a
  // character outside the alphabet.
  EXPECT_FALSE(util::base64_decode("Zm9"));
  EXPECT_FALSE(util::base64_decode("Zm=v"));
  EXPECT_FALSE(util::base64_decode("Zm9v!A=="));
}

TEST(StrictJson, MarkingKeepsRepeatsUnderMarkedNames) {
  auto v = util::parse_marking_duplicates(R"({"a":1,"b":{"k":1,"k":2},"a":3})");
  ASSERT_TRUE(v) << v.error();
  std::vector<std::pair<std::string, bool>> top;
  for (auto& m : v->as_object()) {
    auto [key, dup] = util::unmark_key(m.key());
    top.emplace_back(std::string(key), dup);
  }
  // Source order is kept, and only the later "a" counts as the repeat.
  EXPECT_EQ(top, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}, {"a", true}}));
  auto& inner = v->at("b").as_object();
  // Marking works inside nested objects as well: both "k" members survive, the first value first.
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner.begin()->value(), 1);
  EXPECT_FALSE(util::parse_marking_duplicates(R"({"a":1} x)"));
}
