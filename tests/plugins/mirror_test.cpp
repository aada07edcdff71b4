// Money, recent events, goals and the channel as the pages mirror them: the defaults before
// anything is mirrored, conversions and the currencies' own formats, the clamps of the lists,
// and goal changes sent to the pages with their checks.
#include "harness.hpp"
#include "plugins/api/mirror.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The formatter is called directly here, with no plugin running. The sign is written before the
// symbol and follows the value, not the rounded text: -0.001 keeps its minus as "-$0.00" while
// -0.0 has none. Rounding comes before grouping, so 999.999 turns into 1,000.00 with its comma.
// INR groups the last three digits and then pairs, which makes 123456789 read 12,34,56,789. A code
// without a symbol of its own is uppercased and put after the amount, whatever its length.
TEST(MoneyFormat, EachCurrencyInItsOwnWay) {
  struct Case {
    double value;
    std::string code, text;
  } cases[] = {
      {123456, "inr", "\u20b91,23,456.00"},
      {-123456, "INR", "-\u20b91,23,456.00"},
      {123456789, "INR", "\u20b912,34,56,789.00"},
      {1234567.891, "USD", "$1,234,567.89"},
      {-1500, "JPY", "-\u00a51,500"},
      {1234.6, "JPY", "\u00a51,235"},
      {12, "SEK", "12.00 SEK"},
      {12, "sekk", "12.00 SEKK"},
      {-0.001, "USD", "-$0.00"},
      {-0.0, "USD", "$0.00"},
      {999.999, "EUR", "\u20ac1,000.00"},
      {5, "usd", "$5.00"},
      {0.125, "USD", "$0.12"},  // an exact tie goes to the even digit
      {1e21, "USD", "$1,000,000,000,000,000,000,000.00"},
      {std::nan(""), "GBP", "\u00a3NaN"},
      {-INFINITY, "KRW", "-\u20a9inf"},
      {100, "BRL", "R$100.00"},
      {100, "CAD", "CA$100.00"},
      {100, "AUD", "A$100.00"},
      {100, "PHP", "\u20b1100.00"},
  };
  for (auto& c : cases) EXPECT_EQ(plugins::api::money::format(c.value, c.code), c.text) << c.value << " " << c.code;
}

// Runs a plugin with the two permissions these tables ask for: stream.read covers events and
// channel, overlay covers goals, and money works without either.
class Mirrored : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_main("", json::object{{"permissions", json::array{"stream.read", "overlay"}}});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to evaluate
    // Lua in a plugin that didn't load.
    ASSERT_TRUE(h.wait_loaded());
  }
  // The call is written the way pcall takes it, function first and then its arguments:
  // "money.format, 'lots'" becomes pcall(money.format, 'lots'). select(2, ...) drops the status,
  // so what comes back is the error text, or the function's own result if nothing was raised.
  std::string raised(const std::string& call) { return h.eval("select(2, pcall(" + call + "))"); }
  std::vector<json::object> calls() { return h.app_calls(); }
  PluginHarness h;
};

TEST_F(Mirrored, DefaultsBeforeThePagesMirrorAnything) {
  struct Case {
    std::string call, result;
  } cases[] = {
      {"money.currency()", "USD"},
      {"money.format(5)", "$5.00"},
      {"tostring(money.convert(10, 'EUR'))", "nil"},
      {"money.convert(10, 'usd', 'USD')", "10"},
      {"#events.recent()", "0"},
      {"#goals.list()", "0"},
      {"tostring(goals.get('subs'))", "nil"},
      {"tostring(channel.info())", "nil"},
      {"#channel.videos()", "0"},
      {"#channel.upcoming()", "0"},
  };
  // With nothing mirrored the lists are empty tables, so # works on them, while a single goal or
  // the channel itself is nil.
  for (auto& c : cases) EXPECT_EQ(h.eval(c.call), c.result) << c.call;
}

TEST_F(Mirrored, MoneyFromTheMirroredRates) {
  // Rates are units per US dollar, and USD needs no entry. 100 INR is 100 / 83 = 1.2048, given as
  // 1.2, and in EUR 1.2048 * 0.9 = 1.0843, given as 1.08. ZERO, NEG and TXT are there because a
  // rate that isn't a positive number must give nil, just as an unknown code does.
  h.platform->set_app_data("money", json::parse(R"({"currency":"inr","rates":{"INR":83,"EUR":0.9,"ZERO":0,"NEG":-2,"TXT":"3"}})"));
  struct Case {
    std::string call, result;
  } cases[] = {
      {"money.currency()", "inr"},
      {"money.format(123456)", "\u20b91,23,456.00"},
      {"money.convert(100, 'INR', 'USD')", "1.2"},
      {"money.convert(100, 'INR', 'EUR')", "1.08"},
      {"money.convert(830, 'INR')", "830"},
      {"money.convert(10, 'USD')", "830"},
      {"money.convert('10', 'usd', 'eur')", "9"},
      {"tostring(money.convert(1, 'USD', 'ZERO'))", "nil"},
      {"tostring(money.convert(1, 'NEG', 'USD'))", "nil"},
      {"tostring(money.convert(1, 'TXT', 'USD'))", "nil"},
      {"tostring(money.convert(1, 'XYZ', 'USD'))", "nil"},
      {"money.convert(1.005, 'USD', 'USD') == 1.0", "true"},
      {"math.type(money.convert(3, 'USD', 'USD'))", "float"},
  };
  // Without a target, convert uses the mirrored currency, hence 10 USD = 830. Converting a
  // currency to itself still rounds to cents, which is why 1.005 gives 1.0. The result is a float
  // even for a whole amount; eval prints such a float as "830", so math.type has to be asked
  // separately.
  for (auto& c : cases) EXPECT_EQ(h.eval(c.call), c.result) << c.call;
  // Mirroring again replaces what was there, and a currency that isn't a string falls back to USD.
  h.platform->set_app_data("money", json::parse(R"({"currency":5})"));
  EXPECT_EQ(h.eval("money.currency()"), "USD");
  EXPECT_TRUE(raised("money.format, 'lots'").starts_with("bad argument #1"));
}

TEST_F(Mirrored, ListsAreCutToWhatWasAskedFor) {
  json::array events, videos;
  // More entries than either cap allows (100 events, 50 videos), so a clamp shows in the count.
  // The numbered ids show which end is kept: e0 is first, so the third of recent(3) is e2.
  for (int i = 0; i < 150; ++i) events.push_back(json::object{{"id", "e" + std::to_string(i)}, {"type", "superchat"}});
  for (int i = 0; i < 60; ++i) videos.push_back(json::object{{"id", "v" + std::to_string(i)}});
  h.platform->set_app_data("events", events);
  h.platform->set_app_data(
      "channel", json::object{{"id", "UC1"}, {"name", "Ada"}, {"videos", videos},
                              {"upcoming", json::array{json::object{{"id", "u1"}, {"title", "Soon"}}}}});
  struct Case {
    std::string call, result;
  } cases[] = {
      {"#events.recent()", "20"},
      {"#events.recent(0)", "1"},
      {"#events.recent(-5)", "1"},
      {"#events.recent(500)", "100"},
      {"events.recent(3)[3].id", "e2"},
      {"#channel.videos()", "5"},
      {"#channel.videos(51)", "50"},
      {"channel.videos(1)[1].id", "v0"},
      {"channel.upcoming()[1].title", "Soon"},
      {"channel.info().name .. tostring(channel.info().videos) .. tostring(channel.info().upcoming)", "Adanilnil"},
  };
  // A count below 1 is raised to 1 and one above the cap is lowered to it, without an error.
  // channel.info leaves out both lists, which have functions of their own, so the name is followed
  // by two nils.
  for (auto& c : cases) EXPECT_EQ(h.eval(c.call), c.result) << c.call;
  // Clamping applies to whole numbers; a fraction such as 2.5 is refused as an argument instead of
  // being rounded.
  EXPECT_TRUE(raised("events.recent, 2.5").starts_with("bad argument #1"));
}

TEST_F(Mirrored, GoalsReadAndChangedThroughThePages) {
  // Covers a repeated name, a name differing in case and an entry that isn't an object. list
  // returns the four entries as they are, while get takes the first exact match and has to pass
  // over "junk" when it looks for a name that isn't there.
  h.platform->set_app_data("goals", json::parse(R"([{"name":"subs","title":"First","current":5},
      {"name":"subs","title":"Second"},{"name":"Subs","title":"Other case"},"junk"])"));
  EXPECT_EQ(h.eval("#goals.list()"), "4");
  EXPECT_EQ(h.eval("goals.get('subs').title"), "First");
  EXPECT_EQ(h.eval("goals.get('Subs').title"), "Other case");
  EXPECT_EQ(h.eval("tostring(goals.get('likes'))"), "nil");

  // The name rule applies to changes, not to reading: 'Subs' was found by goals.get just above and
  // is still refused by goals.set.
  const std::string bad = "a goal's name is 1-24 lowercase letters, digits or _ (like \"subs\")";
  for (auto call : {"goals.set, 'Subs', {}", "goals.set, '', {}", "goals.set, string.rep('a', 25), {}",
                    "goals.add, 'a-b', 1"})
    EXPECT_EQ(raised(call), bad) << call;
  // The limit is 1e9 inclusive, since exactly 1e9 is accepted further down. NaN and the infinities
  // get the same message.
  for (auto call : {"goals.add, 'subs', 1e9 + 1", "goals.add, 'subs', 0/0", "goals.add, 'subs', -math.huge"})
    EXPECT_EQ(raised(call), "goals.add takes a number") << call;
  // Must come before the accepted calls below: it shows that a refused change sent nothing to the
  // pages, and it makes the indexes of c start at the first accepted one.
  EXPECT_TRUE(calls().empty());

  // Unlike goals.add, goals.set doesn't raise on a bad field but sends it as null: a negative
  // current, a target over 1e12, a title that isn't a string, and in the third call a number
  // written as a string. The title's 70 characters are cut to 60, counted as characters, not
  // bytes, as each é takes two.
  h.eval("goals.set('subs', {current = -1, target = 2e12, title = 5})");
  h.eval("goals.set('subs', {current = 3, target = 1e12, title = string.rep('\\u{E9}', 70)})");
  h.eval("goals.set('subs', {current = '3'})");
  h.eval("answer = nil goals.add('subs', 1e9, function(g, err) answer = g and g.current or err end)");
  h.eval("goals.add('subs', -2.5)");
  auto c = calls();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].at("kind"), "goals.set");
  EXPECT_EQ(c[0].at("args"), json::parse(R"({"name":"subs","current":null,"target":null,"title":null})"));
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\u00e9";
  EXPECT_EQ(c[1].at("args"), json::value(json::object{{"name", "subs"}, {"current", 3.0}, {"target", 1e12}, {"title", sixty}}));
  EXPECT_TRUE(c[1].at("args").at("current").is_double());
  EXPECT_EQ(c[2].at("args").at("current"), nullptr);
  EXPECT_EQ(c[3].at("kind"), "goals.add");
  // The amount is written 1E9 so that it parses as a double. Boost.JSON doesn't treat an integer
  // and a double as equal, so 1000000000 would not match.
  EXPECT_EQ(c[3].at("args"), json::parse(R"({"name":"subs","amount":1E9})"));
  EXPECT_EQ(c[4].at("args").at("amount"), -2.5);
  // The answer carries the id and run of the call it belongs to, copied from the fourth call, the
  // one made with a callback.
  h.run->send(plugins::msg::Callback{json::parse(R"({"name":"subs","current":42})"), c[3].at("id").to_number<std::uint64_t>(),
                                     c[3].at("run").to_number<std::uint64_t>()});
  h.advance(10ms);
  EXPECT_EQ(h.eval("answer"), "42");
}

TEST(MirroredPermissions, MoneyNeedsNoneTheRestTheirOwn) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  // Shows that the plugin works and that money is open without permissions, so the refusals below
  // come from the missing permission.
  EXPECT_EQ(h.eval("money.format(1, 'EUR')"), "\u20ac1.00");
  for (auto [call, perm] : std::vector<std::pair<std::string, std::string>>{{"events.recent", "stream.read"},
                                                                           {"goals.list", "overlay"},
                                                                           {"goals.set", "overlay"},
                                                                           {"channel.info", "stream.read"}})
    EXPECT_TRUE(h.eval("select(2, pcall(" + call + (call == "goals.set" ? ", 'subs', {}" : "") + "))")
                    .starts_with(call + "() needs the \"" + perm + "\" permission"))
        << call;
}

}  // namespace
}  // namespace tessoray::test
