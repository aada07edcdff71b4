// tts and clipboard from a running plugin: what each call hands the pages, the defaults and
// clamps of the spoken options, the length checks, and the answers reaching the callbacks.
#include "harness.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs one plugin with both permissions. The tests read the calls it makes to the app and send the
// answers back themselves.
class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_main("", json::object{{"permissions", json::array{"tts", "clipboard"}}});
    ASSERT_TRUE(h.wait_loaded());
  }
  // Expects a function and its arguments separated by commas. Gives the error message if the call
  // raised.
  std::string raised(const std::string& call) { return h.eval("select(2, pcall(" + call + "))"); }
  std::vector<json::object> calls() { return h.app_calls(); }
  json::object last() { return h.last_app_call(); }
  PluginHarness h;
};

// The table pairs each call with the full set of arguments expected. Rate is held to 0.5 to 2, a
// pitch below 0 becomes 0 and a volume above 1 becomes 1. A voice or rate of the wrong type gives
// the default, but a NaN pitch goes out as null. interrupt = 0 is true because 0 is truthy in Lua.
TEST_F(Speech, SpokenOptionsWithTheirDefaultsAndClamps) {
  struct Case {
    std::string call;
    json::value args;
  } cases[] = {
      {"tts.say('  hello  ')",
       json::parse(R"({"text":"hello","voice":null,"rate":1,"pitch":1,"volume":1,"interrupt":false})")},
      {"tts.say(42, {voice = 'Alex', rate = 5, pitch = -1, volume = 2, interrupt = 0})",
       json::parse(R"({"text":"42","voice":"Alex","rate":2,"pitch":0,"volume":1,"interrupt":true})")},
      {"tts.say('x', {voice = 7, rate = '2', pitch = 0/0, volume = 0.25, interrupt = false})",
       json::parse(R"({"text":"x","voice":null,"rate":1,"pitch":null,"volume":0.25,"interrupt":false})")},
      {"tts.say('x', {rate = 0.1, pitch = 1.5})",
       json::parse(R"({"text":"x","voice":null,"rate":0.5,"pitch":1.5,"volume":1,"interrupt":false})")},
      {"tts.say('  ' .. string.rep('\\u{E9}', 500) .. '\\n')",
       json::value(json::object{{"text", [] {
                                   // Builds the expected 500 two-byte characters. The call wraps
                                   // them in spaces and a newline, so it passes only if trimming
                                   // comes before the length check and the check counts
                                   // characters, not bytes.
                                   std::string s;
                                   for (int i = 0; i < 500; ++i) s += "\u00e9";
                                   return s;
                                 }()},
                                {"voice", nullptr},
                                {"rate", 1},
                                {"pitch", 1},
                                {"volume", 1},
                                {"interrupt", false}})},
  };
  for (auto& c : cases) {
    // A call that will be answered returns an integer.
    EXPECT_EQ(h.eval("math.type(" + c.call + ")"), "integer") << c.call;
    auto call = last();
    EXPECT_EQ(call.at("kind"), "tts.say");
    // Numbers compare by value: 1 and 1.0 are the same option.
    auto& got = call.at("args").as_object();
    // Boost.JSON would hold 1 and 1.0 to be different, so numbers are compared as doubles. The
    // null pitch takes the else branch.
    for (auto& [k, v] : c.args.as_object()) {
      if (v.is_number()) EXPECT_EQ(got.at(k).to_number<double>(), v.to_number<double>()) << c.call << " " << k;
      else EXPECT_EQ(got.at(k), v) << c.call << " " << k;
    }
    // The loop looks only at expected keys; the count rules out extra ones.
    EXPECT_EQ(got.size(), 6u);
  }
  // Taken before the refusals below, so that the last check can show none of them reached the
  // pages.
  auto sent = calls().size();
  EXPECT_EQ(raised("tts.say, '   '"), "tts.say speaks 1 to 500 characters");
  EXPECT_EQ(raised("tts.say, string.rep('a', 501)"), "tts.say speaks 1 to 500 characters");
  EXPECT_TRUE(raised("tts.say, 'x', 'fast'").starts_with("bad argument #2"));
  EXPECT_TRUE(raised("tts.say, {}").starts_with("bad argument #1"));
  EXPECT_TRUE(raised("tts.voices").starts_with("bad argument #1"));
  EXPECT_EQ(calls().size(), sent);
}

TEST_F(Speech, StopWaitsForNothingAndAnswersReachTheCallbacks) {
  EXPECT_EQ(h.eval("tts.stop()"), "(no value)");
  EXPECT_EQ(last().at("kind"), "tts.stop");
  // Id 0 marks a call that expects no answer, which matches stop() returning nothing.
  EXPECT_EQ(last().at("id"), 0);
  EXPECT_EQ(last().at("args"), json::object{});

  // The callback leaves its result in a global, where a later eval can read it.
  h.eval("tts.voices(function(list) voices = list[1].name .. ' ' .. tostring(list[1].default) end)");
  auto v = last();
  EXPECT_EQ(v.at("kind"), "tts.voices");
  // Answers the way the pages do, with the id and run copied from the call. The JSON array arrives
  // in Lua as a table counted from 1.
  h.run->send(plugins::msg::Callback{json::parse(R"([{"name":"English","lang":"en-US","default":true}])"),
                                     v.at("id").to_number<std::uint64_t>(), v.at("run").to_number<std::uint64_t>()});
  h.advance(10ms);
  EXPECT_EQ(h.eval("voices"), "English true");
}

TEST_F(Speech, ClipboardTakesTextAsGiven) {
  // Empty text is allowed and the function is optional. Unlike tts.say, the text is not trimmed,
  // as the spaced copy below shows.
  h.eval("clipboard.copy('')");
  EXPECT_EQ(last().at("kind"), "clipboard.copy");
  EXPECT_EQ(last().at("args"), json::parse(R"({"text":""})"));
  h.eval("clipboard.copy('  spaced  ', function(ok, err) copied = tostring(ok) .. ' ' .. tostring(err) end)");
  auto c = last();
  EXPECT_EQ(c.at("args"), json::parse(R"({"text":"  spaced  "})"));
  // A failed outcome calls the function with nil and the message.
  h.run->send(plugins::msg::Callback{std::unexpected(std::string("the clipboard is busy")),
                                     c.at("id").to_number<std::uint64_t>(), c.at("run").to_number<std::uint64_t>()});
  h.advance(10ms);
  EXPECT_EQ(h.eval("copied"), "nil the clipboard is busy");
  h.eval("clipboard.copy(string.rep('\\u{E9}', 100000))");
  // 100000 characters of two bytes each are accepted, so the limit counts characters; one more is
  // refused.
  EXPECT_EQ(last().at("args").at("text").as_string().size(), 200000u);
  EXPECT_EQ(raised("clipboard.copy, string.rep('a', 100001)"), "clipboard.copy takes up to 100 000 characters");
}

TEST_F(Speech, SixteenWaitingCallsAtMost) {
  // These calls pass no function, yet each one still waits for the app's answer and takes one of
  // the sixteen places.
  h.eval("for i = 1, 16 do tts.say('line ' .. i) end");
  EXPECT_EQ(raised("tts.say, 'one more'"),
            "too many calls are waiting for the app (the limit is 16): wait for their answers");
  // tts.stop waits for no answer, so it is never refused by the limit.
  EXPECT_EQ(h.eval("tts.stop()"), "(no value)");
}

// Uses its own harness because the fixture would grant the very permissions that have to be absent
// here.
TEST(SpeechPermissions, EachNeedsItsOwn) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  for (auto [call, perm] : std::vector<std::pair<std::string, std::string>>{
           {"tts.say, 'x'", "tts"}, {"tts.stop", "tts"}, {"tts.voices, print", "tts"}, {"clipboard.copy, 'x'", "clipboard"}}) {
    // The name is the text before the first comma. For "tts.stop" find gives npos, and substr then
    // takes the whole string.
    auto name = call.substr(0, call.find(','));
    EXPECT_TRUE(h.eval("select(2, pcall(" + call + "))").starts_with(name + "() needs the \"" + perm + "\" permission"))
        << call;
  }
}

}  // namespace
}  // namespace tessoray::test
