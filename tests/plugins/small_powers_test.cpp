// Alerts, sounds, app info, bus message checks, stream history and AI requests on the
// plugin's side: payloads with their defaults, refusals, limits, answers and the end of a
// request the pages never answer.
#include "harness.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Shared fixture: a test starts one plugin with the permissions it needs, runs Lua in it through
// h.eval, then looks at the events the harness platform recorded.
class Powers : public ::testing::Test {
 protected:
  // Turns the names into the "permissions" array handed to start_main and waits for the plugin to
  // load, so it comes before the first eval. A failed ASSERT_TRUE returns from this helper, not
  // from the test body that called it.
  void start(std::vector<std::string> permissions) {
    json::array p;
    for (auto& x : permissions) p.emplace_back(x);
    h.start_main("", json::object{{"permissions", p}});
    ASSERT_TRUE(h.wait_loaded());
  }
  // Copies the matching payloads in the order they were emitted, so back() is the newest one, and
  // comparing sizes before and after a call shows whether it emitted anything.
  std::vector<json::value> events(const std::string& name) {
    std::vector<json::value> out;
    for (auto& e : h.platform->emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // Takes a function and its arguments separated by commas, not a finished call: "alerts.show, {}"
  // becomes select(2, pcall(alerts.show, {})). The select drops pcall's status, which leaves the
  // error message if the call raised, what it returned if it did not, and "(no value)" if it
  // returned nothing.
  std::string raised(const std::string& call) { return h.eval("select(2, pcall(" + call + "))"); }
  PluginHarness h;
};

TEST_F(Powers, AlertsAndSoundsGoToThePages) {
  start({"alerts", "sounds"});
  // The cases are an empty table, every field given, fields of the wrong type, and a NaN amount. A
  // field of the wrong type is not converted: amount '5' becomes null and name 7 falls back to
  // "Someone".
  struct Case {
    std::string code, alert;
  } cases[] = {
      {"alerts.show({})",
       R"({"type":"superchat","name":"Someone","amount":null,"currency":"USD","message":null,"detail":null})"},
      {"alerts.show({type = 'member.gift', name = 'Ann', amount = 5, currency = 'EUR', message = 'hi', detail = 'x'})",
       R"({"type":"member.gift","name":"Ann","amount":5.0,"currency":"EUR","message":"hi","detail":"x"})"},
      {"alerts.show({amount = '5', name = 7})",
       R"({"type":"superchat","name":"Someone","amount":null,"currency":"USD","message":null,"detail":null})"},
      {"alerts.show({amount = 0/0})",
       R"({"type":"superchat","name":"Someone","amount":null,"currency":"USD","message":null,"detail":null})"},
  };
  for (auto& c : cases) {
    h.eval(c.code);
    auto e = events("plugin://action").back();
    EXPECT_EQ(e.at("plugin"), "test-plugin");
    EXPECT_EQ(e.at("kind"), "alert");
    // Boost.JSON ignores key order when it compares objects but treats an integer and a double as
    // different values, which is why the expected amount is written 5.0.
    EXPECT_EQ(e.at("alert"), json::parse(c.alert)) << c.code;
  }
  // The newest alert is the 0/0 case. JSON has no NaN, so the amount has to go out as null.
  EXPECT_TRUE(events("plugin://action").back().at("alert").at("amount").is_null());
  // A Lua integer must reach the pages as a double too, so that they see one number type.
  h.eval("alerts.show({amount = 5})");
  EXPECT_TRUE(events("plugin://action").back().at("alert").at("amount").is_double());
  // Five alerts are out at this point: four cases and the one above. The refused calls below must
  // add nothing, and the two accepted sounds bring the total to seven.
  auto count = events("plugin://action").size();
  // Alert types are matched with their case, so "SuperChat" is refused although "superchat"
  // exists.
  EXPECT_EQ(raised("alerts.show, {type = 'SuperChat'}"),
            "unknown alert type \"SuperChat\": use superchat, supersticker, member.new, member.gift, member.milestone "
            "or subscriber.new");
  EXPECT_TRUE(raised("alerts.show").starts_with("bad argument #1 to"));

  // 120 characters is the longest name accepted. A number given as the argument becomes text, 7
  // turning into "7", unlike the name field of an alert.
  h.eval("sounds.play(string.rep('s', 120)) sounds.play(7)");
  auto sounds = events("plugin://action");
  EXPECT_EQ(sounds.back(), json::parse(R"({"plugin":"test-plugin","kind":"sound","name":"7"})"));
  // play(7) ran last, so the long name is the entry before it.
  EXPECT_EQ(sounds[sounds.size() - 2].at("name").as_string().size(), 120u);
  for (auto bad : {"string.rep('s', 121)", "''"})
    EXPECT_EQ(raised(std::string("sounds.play, ") + bad), "give the name of a sound in your Sound Library") << bad;
  EXPECT_EQ(events("plugin://action").size(), count + 2);
}

TEST_F(Powers, AppInfoAndTheBusRules) {
  start({"bus"});
  // No permission needed.
  EXPECT_EQ(h.eval("local i = app.info() return i.platform .. ' ' .. tostring(i.debug) .. ' ' .. math.type(i.api) "
                   ".. ' ' .. i.api"),
            "linux false integer 1");
  // The plugin holds "bus" alone. app.info() worked without a permission of its own, while
  // app.open_url() is refused by name.
  EXPECT_EQ(raised("app.open_url, 'https://example.com'"),
            "app.open_url() needs the \"app.open_url\" permission. Add it to \"permissions\" in plugin.json.");
  const std::string bad_name = "a bus message name is 1-60 letters, digits or . _ : -";
  for (auto name : {"''", "string.rep('n', 61)", "'a b'", "'a/b'", "'caf\\u{e9}'"})
    EXPECT_EQ(raised(std::string("bus.emit, ") + name), bad_name) << name;
  // The longest name allowed, then one that uses all four punctuation marks. "(no value)" shows
  // that emit returned without raising.
  for (auto name : {"string.rep('n', 60)", "'scores.update:round-final_1'"})
    EXPECT_EQ(raised(std::string("bus.emit, ") + name), "(no value)") << name;
  // A payload of exactly 64 KiB of compact JSON goes; one byte more doesn't.
  EXPECT_EQ(raised("bus.emit, 'x', string.rep('a', 65534)"), "(no value)");
  // The two quotes of a JSON string count as well: 65534 + 2 = 65536 bytes fits, 65535 + 2 = 65537
  // does not.
  EXPECT_EQ(raised("bus.emit, 'x', string.rep('a', 65535)"), "a bus message may carry up to 64 KB");
  EXPECT_EQ(raised("bus.emit, 'x', {f = print}"), "a function can't be stored or sent as data");
}

TEST_F(Powers, HistoryReadsWhatThePagesPushed) {
  start({"history"});
  // Before the pages push anything, the list is empty and single lookups give nil; none of these
  // calls raises.
  EXPECT_EQ(h.eval("#history.streams()"), "0");
  EXPECT_EQ(h.eval("tostring(history.stream('x'))"), "nil");
  EXPECT_EQ(h.eval("tostring(history.week())"), "nil");

  auto now = h.clock.wall_ms();
  json::array streams;
  // The streams lie twelve hours apart: s0 is from now, s1 half a day old, s2 exactly one day old,
  // s3 a day and a half. The day filter below depends on this spacing.
  for (int i = 0; i < 30; ++i)
    streams.push_back(json::object{{"id", "s" + std::to_string(i)},
                                   {"started_at", now - i * 43'200'000LL},
                                   {"viewers", json::array{1, 2}},
                                   {"chat", json::array{3}},
                                   {"title", "Stream " + std::to_string(i)}});
  // Two odd entries, one without a date and one that is not an object, bring the list to 32.
  streams.push_back(json::object{{"id", "undated"}});
  streams.push_back("not a record");
  h.platform->set_app_data("history", json::object{{"streams", streams}, {"week", json::object{{"streams", 3}}}});

  EXPECT_EQ(h.eval("#history.streams()"), "20");
  // The list leaves out the viewers and chat arrays. They come with history.stream(id), checked
  // further down.
  EXPECT_EQ(h.eval("local s = history.streams()[1] return s.id .. ' ' .. tostring(s.viewers) .. ' ' .. tostring(s.chat)"),
            "s0 nil nil");
  // Without a usable limit the list holds 20. A limit of 0 is raised to 1, 2.7 is cut to 2, the
  // string '5' is ignored in favour of the default, and 500 is more than the 32 entries there are.
  for (auto [limit, n] : std::vector<std::pair<std::string, std::string>>{
           {"0", "1"}, {"500", "32"}, {"2.7", "2"}, {"'5'", "20"}})
    EXPECT_EQ(h.eval("#history.streams({limit = " + limit + "})"), n) << limit;
  // Days: exactly 86,400,000 ms ago is kept, a millisecond more is not; undated records go.
  EXPECT_EQ(h.eval("#history.streams({days = 1, limit = 200})"), "3");
  // Zero or negative days turn the filter off, so the undated entry and the plain string are back
  // in the count.
  EXPECT_EQ(h.eval("#history.streams({days = 0, limit = 200})"), "32");
  EXPECT_EQ(h.eval("#history.streams({days = -1, limit = 200})"), "32");
  // Now s2 is 86,400,001 ms old and drops out, leaving s0 and s1.
  h.advance(1ms);
  EXPECT_EQ(h.eval("#history.streams({days = 1, limit = 200})"), "2");
  // A lookup by id returns the whole record, with its two viewer samples and one chat sample. The
  // id must match in case, so 'S3' finds nothing.
  EXPECT_EQ(h.eval("local s = history.stream('s3') return s.title .. ' ' .. #s.viewers .. ' ' .. #s.chat"),
            "Stream 3 2 1");
  EXPECT_EQ(h.eval("tostring(history.stream('S3'))"), "nil");
  EXPECT_EQ(h.eval("history.week().streams"), "3");
  EXPECT_TRUE(raised("history.streams, 5").starts_with("bad argument #1 to"));
}

// Adds the pages' side of an AI request: last() reads what the plugin asked and answer() replies
// to it.
class Ai : public Powers {
 protected:
  // Since start() runs inside SetUp, a plugin that fails to load keeps the test body from running
  // at all.
  void SetUp() override { start({"ai"}); }
  // Returns the newest request. With none emitted it records a failure and returns an empty
  // object, because back() on an empty vector is undefined and ASSERT macros can't be used in a
  // function that returns a value.
  json::object last() {
    auto e = events("plugin://ai");
    if (e.empty()) {
      ADD_FAILURE() << "nothing was asked";
      return {};
    }
    return e.back().as_object();
  }
  // Replies as the pages would. The request number picks the waiting call and the run number ties
  // the reply to this run of the plugin, so both are copied from the request itself.
  void answer(const json::object& request, plugins::Outcome outcome) {
    h.run->send(plugins::msg::Callback{std::move(outcome), request.at("request").to_number<std::uint64_t>(),
                                       request.at("run").to_number<std::uint64_t>()});
  }
};

TEST_F(Ai, RequestsAreCheckedShapedAndAnnounced) {
  const std::string shape =
      "ai.ask(prompt, [options], function(answer, error) \u2026 end): the last argument is the function that gets the "
      "answer";
  // No function at all, nil in its place, a function where the options belong, and options that
  // are not a table: each gets the same usage message.
  for (auto call : {"ai.ask, 'hi'", "ai.ask, 'hi', {}, nil", "ai.ask, 'hi', print, print", "ai.ask, 'hi', 5, print"})
    EXPECT_EQ(raised(call), shape) << call;
  // Lengths are checked after trimming, so a prompt of spaces counts as empty, and a blank label
  // is dropped, which leaves {'a', ' '} with one label. The media type in an image address must be
  // in lower case.
  struct Case {
    std::string call, message;
  } refused[] = {
      {"ai.ask, '   ', print", "a prompt is 1 to 8000 characters"},
      {"ai.ask, string.rep('x', 8001), print", "a prompt is 1 to 8000 characters"},
      {"ai.ask, 'q', {system = string.rep('s', 2001)}, print", "options.system may be up to 2000 characters"},
      {"ai.ask, 'q', {image = 'nothing'}, print",
       "options.image is a picture's data address (data:image/jpeg;base64,\u2026), like obs.screenshot gives"},
      {"ai.ask, 'q', {image = 'data:image/gif;base64,AA'}, print",
       "options.image is a jpeg, png or webp data address (data:image/jpeg;base64,\u2026)"},
      {"ai.ask, 'q', {image = 'DATA:IMAGE/PNG;BASE64,AA'}, print",
       "options.image is a jpeg, png or webp data address (data:image/jpeg;base64,\u2026)"},
      {"ai.ask, 'q', {image = 'data:image/png;base64,' .. string.rep('A', 2000001)}, print",
       "that picture is too big for the AI (take a smaller screenshot: width = 960)"},
      {"ai.classify, 'text', {'a', ' '}, print", "ai.classify takes 2 to 20 labels"},
      {"ai.translate, 'hello', '  '", "ai.translate(text, \"Hindi\", function(text) \u2026 end): say which language"},
  };
  for (auto& c : refused) EXPECT_EQ(raised(c.call), c.message) << c.call;
  // Refusals happen before anything is sent, so the pages have heard of none of these calls.
  EXPECT_TRUE(events("plugin://ai").empty());

  // 8000 characters (not bytes) pass; the prompt is trimmed.
  EXPECT_EQ(h.eval("math.type(ai.ask(string.rep('\\u{e9}', 8000), function() end))"), "integer");
  // The accepted prompt is 16000 bytes long, yet only 8000 characters. Options that were not given
  // are still present in the request, as null, false or an empty array.
  auto r = last();
  EXPECT_EQ(r.at("mode"), "ask");
  EXPECT_EQ(r.at("plugin"), "test-plugin");
  EXPECT_EQ(r.at("name"), "Test test-plugin");
  EXPECT_EQ(r.at("system"), nullptr);
  EXPECT_EQ(r.at("json"), false);
  EXPECT_EQ(r.at("image"), nullptr);
  EXPECT_EQ(r.at("history"), json::array{});
  EXPECT_TRUE(h.has_line("asked the AI (ask)"));
  // Frees the place this request holds. The next eval asks twice, and with this one still open the
  // second of those would exceed the limit of two.
  answer(r, json::value("ok"));

  // Roles follow i % 4 + 1: turn 1 is 'system', 2 'ai', 3 'model', 4 'assistant'. Every fifth text
  // is empty and the others are 5000 characters long. The options are near misses as well: a blank
  // system, the string 'true' for json, and image/jpg, which goes out as image/jpeg.
  h.eval("turns = {} for i = 1, 25 do turns[i] = {role = ({'assistant', 'system', 'ai', 'model'})[i % 4 + 1], "
         "text = (i % 5 == 0) and '' or string.rep('t', 5000)} end "
         "ai.ask('  q  ', nil, function() end) ai.ask('q', {system = '   ', json = 'true', history = turns, "
         "image = 'data:image/jpg;base64,QUJD'}, function() end)");
  r = last();
  EXPECT_EQ(r.at("prompt"), "q");
  EXPECT_EQ(r.at("system"), nullptr);
  EXPECT_EQ(r.at("json"), false);
  EXPECT_EQ(r.at("image"), json::parse(R"({"mime":"image/jpeg","data":"QUJD"})"));
  // The first 20 entries less the four without text; roles as the AI knows them.
  auto& history = r.at("history").as_array();
  // The cut to 20 comes first and the empty texts go after it: turns 5, 10, 15 and 20 drop out,
  // leaving 16. The other order would give 20.
  ASSERT_EQ(history.size(), 16u);
  EXPECT_EQ(history[0].at("role"), "user");   // "system"
  EXPECT_EQ(history[1].at("role"), "model");  // "ai"
  EXPECT_EQ(history[2].at("role"), "model");  // "model"
  // Each turn's text is cut to 4000 characters instead of being refused.
  EXPECT_EQ(history[0].at("text").as_string().size(), 4000u);
}

TEST_F(Ai, ClassifyAndTranslate) {
  // The blank label is dropped and the 50-character one is shortened to 40, so three labels
  // remain.
  h.eval("ai.classify('  some text ', {'a', ' ', 'b', string.rep('\\u{e9}', 50)}, function() end)");
  auto r = last();
  EXPECT_EQ(r.at("mode"), "classify");
  EXPECT_EQ(r.at("prompt"), "some text");
  ASSERT_EQ(r.at("labels").as_array().size(), 3u);
  EXPECT_EQ(r.at("labels").as_array()[2].as_string().size(), 80u);  // 40 two-byte characters
  // The label count is checked here with a single label; the next call shows that classify insists
  // on its function.
  EXPECT_EQ(raised("ai.classify, 'text', {'a'}, print"), "ai.classify takes 2 to 20 labels");
  EXPECT_TRUE(raised("ai.classify, 'text', {'a', 'b'}").starts_with("bad argument #3 to"));
  answer(r, json::value(nullptr));
  // Unlike classify, translate may be called without a function. The language is trimmed.
  h.eval("ai.translate('hello', '  Hindi  ')");
  r = last();
  EXPECT_EQ(r.at("mode"), "translate");
  EXPECT_EQ(r.at("language"), "Hindi");
}

TEST_F(Ai, TwoAtATimeThirtyAnHourAndAnswers) {
  // keep() writes both callback arguments into one string, so an answer reads "x nil" and an error
  // "nil x".
  h.eval("got = {} function keep(a, e) got[#got + 1] = tostring(a) .. ' ' .. tostring(e) end "
         "ai.ask('one', keep) ai.translate('two', 'French', keep)");
  // 'one' and 'two' are both unanswered, and a translation counts towards the limit just like a
  // question.
  EXPECT_EQ(raised("ai.ask, 'three', print"), "wait for its answer: a plugin may have 2 AI requests at a time");
  auto asked = events("plugin://ai");
  ASSERT_EQ(asked.size(), 2u);
  answer(asked[0].as_object(), json::value("an answer"));
  answer(asked[1].as_object(), std::unexpected(std::string("The AI gave no answer.")));
  EXPECT_EQ(h.eval("got[1] .. ' | ' .. got[2]"), "an answer nil | nil The AI gave no answer.");
  // An answer for another run of the plugin is not this run's.
  h.eval("ai.ask('four', keep)");
  auto four = last();
  // The request number is right but the run number is not, so the reply is dropped and 'four' goes
  // on waiting.
  h.run->send(plugins::msg::Callback{json::value("stale"), four.at("request").to_number<std::uint64_t>(),
                                     four.at("run").to_number<std::uint64_t>() + 1000});
  EXPECT_EQ(h.eval("#got"), "2");
  // The pages never answer (a reload): the request ends as an app call would, and its place
  // is free again.
  h.eval("ai.ask('five', keep)");
  // 'four' still holds one place and 'five' the other, which proves that the stale reply freed
  // nothing.
  EXPECT_EQ(raised("ai.ask, 'six', print"), "wait for its answer: a plugin may have 2 AI requests at a time");
  h.advance(120s, 1000ms);
  // Both open requests end with an error, so each callback still runs.
  EXPECT_EQ(h.eval("got[3] .. ' | ' .. got[4]"),
            "nil the app didn't answer in time | nil the app didn't answer in time");
  // Four accepted so far (refusals count for nothing); 26 more make 30 within the hour.
  for (int i = 0; i < 26; ++i) {
    // Each question is answered at once; otherwise the limit of two would stop the loop before the
    // hourly limit is reached.
    h.eval("ai.ask('n', keep)");
    answer(last(), json::value("a"));
  }
  EXPECT_EQ(raised("ai.ask, 'over', print"), "too many AI requests: at most 30 an hour");
  // 'one', 'two', 'four', 'five' and the 26 from the loop. The refused calls emitted nothing.
  EXPECT_EQ(events("plugin://ai").size(), 30u);
}

TEST_F(Ai, SessionsSendTheirTurnsAndRememberAnswers) {
  h.eval("s = ai.session({keep = 1, system = 'be brief'}) s:ask('first', function(a) last_answer = a end)");
  auto r = last();
  EXPECT_EQ(r.at("system"), "be brief");
  EXPECT_EQ(r.at("history"), json::array{});
  // The answer is an object: the callback receives it as a table, while the session remembers it
  // as JSON text, as the next request shows.
  answer(r, json::value(json::object{{"n", 1}}));
  EXPECT_EQ(h.eval("last_answer.n"), "1");
  h.eval("s:ask('second', function() end)");
  r = last();
  // The history holds the finished exchange and not the new prompt, which travels in its own
  // field.
  EXPECT_EQ(r.at("history"), json::parse(R"([{"role":"user","text":"first"},{"role":"model","text":"{\"n\":1}"}])"));
  answer(r, json::value("two"));
  // One exchange kept.
  EXPECT_EQ(h.eval("#s:history() .. ' ' .. s:history()[1].text .. ' ' .. s:history()[2].text"), "2 second two");
  h.eval("s:forget()");
  EXPECT_EQ(h.eval("#s:history()"), "0");
}

TEST_F(Ai, SessionsKeepTheirNewestTurnsAndOnlyAnswers) {
  const std::string shape = "s:ask(prompt, [options], function(answer, error) \u2026 end)";
  h.eval("s = ai.session()");
  // s.ask is called with a dot through pcall, so the session has to be passed explicitly as the
  // first argument.
  for (auto call : {"s.ask, s, 'hi'", "s.ask, s, 'hi', {}", "s.ask, s, 'hi', {}, 'later'", "s.ask, s, 'hi', print, print"})
    EXPECT_EQ(raised(call), shape) << call;
  EXPECT_TRUE(events("plugin://ai").empty());
  // Each exchange is two turns; `keep` is held to 1 to 10 exchanges.
  struct Case {
    std::string spec;
    int asks;
    std::string kept;
  } cases[] = {
      {"{keep = 3}", 5, "6 q3 a5"},
      {"{keep = 50}", 11, "20 q2 a11"},
      {"{keep = 0}", 2, "2 q2 a2"},
      {"{keep = 'many'}", 11, "20 q2 a11"},
  };
  // keep = 50 is lowered to 10 and 0 raised to 1, while 'many' falls back to a default that also
  // gives 10. Eleven questions are enough to see the oldest exchange go.
  for (auto& c : cases) {
    h.eval("s = ai.session(" + c.spec + ")");
    for (int i = 1; i <= c.asks; ++i) {
      h.eval("s:ask('q" + std::to_string(i) + "', function() end)");
      answer(last(), json::value("a" + std::to_string(i)));
    }
    EXPECT_EQ(h.eval("local t = s:history() return #t .. ' ' .. t[1].text .. ' ' .. t[#t].text"), c.kept) << c.spec;
  }
  // The cases used 5 + 11 + 2 + 11 = 29 questions, so without this jump the second question below
  // would be refused by the limit of 30 an hour.
  h.advance(61min, 61min);  // past the hour of the 29 questions so far
  // A question without an answer (none, or an error) leaves the turns as they were.
  h.eval("s = ai.session() got = {} s:ask('one', function() end)");
  answer(last(), json::value("first"));
  h.eval("s:ask('void', function(a, e) got[#got + 1] = tostring(a) .. ' ' .. tostring(e) end)");
  // A null answer reaches the callback as nil without an error, yet it is no answer to remember.
  answer(last(), json::value(nullptr));
  h.eval("s:ask('broken', function(a, e) got[#got + 1] = tostring(a) .. ' ' .. tostring(e) end)");
  answer(last(), std::unexpected(std::string("The AI gave no answer.")));
  EXPECT_EQ(h.eval("got[1] .. ' | ' .. got[2]"), "nil nil | nil The AI gave no answer.");
  EXPECT_EQ(h.eval("local r = {} for _, t in ipairs(s:history()) do r[#r + 1] = t.role .. ':' .. t.text end "
                   "return table.concat(r, ' ')"),
            "user:one model:first");
  h.eval("s:ask('next', function() end)");
  // Neither 'void' nor 'broken' left a trace, not even its question, so user and model turns still
  // alternate.
  EXPECT_EQ(last().at("history"), json::parse(R"([{"role":"user","text":"one"},{"role":"model","text":"first"}])"));
}

}  // namespace
}  // namespace tessoray::test
