// The toolkit's chat, data and time tools, from running plugins: rate limits, chat commands
// driven by test chat, waits, readable logs, CSV, storage tables, redaction, time texts and
// schedules on the virtual clock (the time zone pinned to UTC).
#include <cstdlib>
#include <ctime>

#include "harness.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// GoogleTest builds a new fixture for each test, so the harness, its virtual clock, its storage
// and its console start over every time. Tests act on the plugin by evaluating Lua inside it and
// by moving the clock, then compare the text that comes back.
class Tools : public ::testing::Test {
 protected:
  // The zone is set before a test can start its plugin. Clock texts such as "14:07" and daily
  // schedules are compared as UTC, so a machine in another zone would fail without this; tzset
  // makes the C library read the new value.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The default permissions cover chat commands and storage tables. Tests about replies or missing
  // rights pass their own list. A failed ASSERT here leaves only this helper, so the test body
  // carries on after it.
  void start(const std::string& main_lua, json::array permissions = {"chat.read", "storage"}) {
    h.start_main(main_lua, json::object{{"permissions", std::move(permissions)}});
    ASSERT_TRUE(h.wait_loaded());
  }
  // Sends a made-up chat message to the plugin and lets it handle it.
  void chat(const std::string& text, const std::string& spec = "") {
    // The long bracket lets quotes and backslashes reach Lua unchanged; the text itself must not
    // contain the closing bracket. spec is the inside of a Lua table, for example author = 'Mo',
    // mod = true.
    h.eval("test.chat([==[" + text + "]==], {" + spec + "})");
    // Handling the message costs 10 ms of virtual time, so every chat() also shortens running
    // cooldowns and waits a little.
    h.advance(10ms);
  }
  // What the plugin wrote to `out` since the last call.
  std::string taken() { return h.eval("(function() local s = table.concat(out, ';') out = {} return s end)()"); }
  // The call is written as pcall takes it: the function, a comma, then its arguments. select(2,
  // ...) skips pcall's success flag and leaves the error text. If the call succeeds, its first
  // result comes back instead.
  std::string raised(const std::string& call) { return h.eval("select(2, pcall(" + call + "))"); }
  // The file saves the plugin asked the pages for.
  std::vector<json::object> saves() {
    // The emitted events are read from the start each time, so the list is cumulative and in order
    // of sending. Callers compare its size before and after a step to see what that step added.
    std::vector<json::object> out;
    for (auto& e : h.platform->emitted())
      if (e.event == "plugin://call" && e.payload.at("kind") == "file.save") out.push_back(e.payload.as_object());
    return out;
  }

  PluginHarness h;
};

TEST_F(Tools, RateLimitsCountUsesPerKeyInTheirWindow) {
  start("");
  // Four uses against a limit of 3 in 60 seconds: the first three return true alone, the fourth
  // returns false and the seconds to wait. The clock stands still inside the loop, so the full 60
  // are left.
  EXPECT_EQ(h.eval("(function() local r = {} for i = 1, 4 do local ok, wait = rate.limit('k', 3, 60) "
                   "r[#r + 1] = tostring(ok) .. (wait and (':' .. wait) or '') end return table.concat(r, ' ') end)()"),
            "true true true false:60");
  // Another key has its own count; the default is one use a minute.
  EXPECT_EQ(h.eval("tostring(rate.limit('other')) .. ' ' .. tostring(rate.limit('other'))"), "true false");
  h.advance(59'500ms, 500ms);
  // Half a second of the window is left and the answer is 1, so the wait is rounded up. A plugin
  // that waits that long does not come back too early.
  EXPECT_EQ(h.eval("select(2, rate.limit('k', 3, 60))"), "1");
  h.advance(500ms);
  // Exactly 60 seconds after the first uses they no longer count, so the end of the window already
  // belongs to the next one.
  EXPECT_EQ(h.eval("tostring(rate.limit('k', 3, 60))"), "true");
  h.eval("rate.reset('other')");
  // "other" had used up its single turn, so a true here shows that the reset cleared that key's
  // count.
  EXPECT_EQ(h.eval("tostring(rate.limit('other'))"), "true");
  h.eval("rate.reset()");
  // The key "k" was used once just before, and this call allows only one use. It would be refused
  // if reset without a key had left any count for "k" standing.
  EXPECT_EQ(h.eval("tostring(rate.limit('k', 1, 60))"), "true");
}

// Each handler adds a line to the global out, which taken() reads and empties. The commands differ
// in one thing each: aliases, the role allowed, a cooldown shared by everyone, a cooldown per
// viewer, and a reply.
constexpr const char* kCommandsPlugin = R"LUA(
out = {}
commands.add("!Dice", {aliases = {"roll", "bad alias!"}, description = "rolls"}, function(c)
  out[#out + 1] = c.name .. "|" .. table.concat(c.args, ",") .. "|" .. c.rest
end)
commands.add("modonly", {who = "mods"}, function(c) out[#out + 1] = "mod " .. c.user.name end)
commands.add("club", {who = "members"}, function(c) out[#out + 1] = "club " .. c.user.name end)
commands.add("boss", {who = "owner"}, function(c) out[#out + 1] = "boss " .. c.user.name end)
commands.add("free", {cooldown = 10}, function(c)
  out[#out + 1] = "free"
  if c.args[1] == "skip" then return false end
end)
commands.add("mine", {per_user = 30, on_cooldown = function(c, left) out[#out + 1] = "wait " .. c.user.name .. " " .. left end},
  function(c) out[#out + 1] = "mine " .. c.user.name end)
commands.add("hi", function(c) c.reply("hello " .. c.user.name) end)
)LUA";

TEST_F(Tools, ChatCommandsParseTheirWordAndArgumentsAndHonourRoles) {
  start(kCommandsPlugin);
  // Command words ignore case, and an alias reports the command's own name, so "!roll" gives
  // "dice". args is split at runs of spaces while rest keeps the inner ones: "x  y" has two, with
  // the ends trimmed. A space after "!" or a longer word such as "!dice3" matches nothing. Roles
  // build on each other: the owner passes "mods", and a moderator passes "members". The alias "bad
  // alias!" is dropped without failing the command.
  struct Case {
    std::string text, spec, out;
  } cases[] = {
      {"!DICE 3 4", "", "dice|3,4|3 4"},
      {"!roll   x  y   ", "", "dice|x,y|x  y"},
      {"! dice", "", ""},
      {"dice", "", ""},
      {"!dice3", "", ""},
      {"!bad", "", ""},
      {"!modonly", "author = 'Mem', member = true", ""},
      {"!modonly", "author = 'Mo', mod = true", "mod @Mo"},
      {"!modonly", "author = 'Own', owner = true", "mod @Own"},
      {"!club", "author = 'Plain'", ""},
      {"!club", "author = 'Mem', member = true", "club @Mem"},
      {"!club", "author = 'Mo', mod = true", "club @Mo"},
      {"!boss", "author = 'Mo', mod = true", ""},
      {"!boss", "author = 'Own', owner = true", "boss @Own"},
  };
  // taken() empties out after each message, so a row sees only its own result and an expected ""
  // means that no handler ran.
  for (auto& c : cases) {
    chat(c.text, c.spec);
    EXPECT_EQ(taken(), c.out) << c.text << " by " << c.spec;
  }
  // A refused viewer is not answered either: nothing reached the console.
  EXPECT_FALSE(h.has_line_starting("reply to"));
}

TEST_F(Tools, CooldownsCountOnlyUsesThatCountAndTellTheSecondsLeft) {
  start(kCommandsPlugin);
  chat("!free skip");
  chat("!free");
  EXPECT_EQ(taken(), "free;free");  // the first returned false: no cooldown began
  chat("!free");
  EXPECT_EQ(taken(), "");  // on cooldown, and nothing to call
  // The cooldown is 10 seconds and the last accepted use lies just over that in the past, counting
  // the 10 ms steps of chat().
  h.advance(10s, 1s);
  chat("!free");
  EXPECT_EQ(taken(), "free");

  chat("!mine", "author = 'Ann'");
  // Ann's second try comes 1.51 seconds after her first: 1.5 here and 10 ms from chat(). Of her 30
  // seconds 28.49 are left, which on_cooldown gets as 29. Bob's turn is counted apart from hers.
  h.advance(1500ms, 500ms);
  chat("!mine", "author = 'Ann'");
  chat("!mine", "author = 'Bob'");
  EXPECT_EQ(taken(), "mine @Ann;wait @Ann 29;mine @Bob");
  // This brings Ann to about 30.5 seconds after her accepted use, but only about 29 after the
  // refused one. Her command runs again, so a refused try does not restart the wait.
  h.advance(29s, 1s);
  chat("!mine", "author = 'Ann'");
  EXPECT_EQ(taken(), "mine @Ann");

  // used counts accepted runs: "free" ran three times, but the one that returned false is left
  // out, giving 2; "mine" ran for Ann, Bob and Ann again, giving 3. The list is sorted by name,
  // and "dice" shows only its valid alias.
  auto list = h.eval("(function() local r = {} for _, c in ipairs(commands.list()) do r[#r + 1] = c.name .. ':' .. "
                     "c.who .. ':' .. c.used .. ':' .. table.concat(c.aliases, ',') end return table.concat(r, ' ') end)()");
  EXPECT_EQ(list, "boss:owner:0: club:members:0: dice:everyone:0:roll free:everyone:2: hi:everyone:0: "
                  "mine:everyone:3: modonly:mods:0:");
}

TEST_F(Tools, CommandsReplyRemoveAndRefuseBadArguments) {
  start(kCommandsPlugin);
  // Neither "youtube.chat" nor "ui.notify": the reply goes to the console.
  chat("!hi", "author = 'Ann'");
  // The mark "reply to" comes from the toolkit's console fallback.
  // ChatCommandsParseTheirWordAndArgumentsAndHonourRoles looks for the same mark to show that
  // refused viewers get no answer.
  EXPECT_TRUE(h.has_line("reply to @Ann: hello @Ann"));

  // Removal accepts the name as it is typed in chat, with "!" and in capitals. The second call
  // finds nothing and returns false. The alias goes with the command, so "!roll" is silent
  // afterwards too.
  EXPECT_EQ(h.eval("tostring(commands.remove('!DICE')) .. ' ' .. tostring(commands.remove('dice'))"), "true false");
  chat("!roll 1");
  chat("!dice 1");
  EXPECT_EQ(taken(), "");
  // Adding a name again replaces the command.
  h.eval("commands.add('free', function() out[#out + 1] = 'new free' end)");
  chat("!free");
  EXPECT_EQ(taken(), "new free");

  // Names are checked for both characters and length: "two words" has a space, and 31 letters are
  // one over the limit. The other rows break the handler and the role, each with its own message.
  struct Case {
    std::string call, error;
  } cases[] = {
      {"commands.add, 'two words', print",
       "commands.add: a command's name is 1-30 letters, digits, _ or - (like \"dice\" for !dice)"},
      {"commands.add, string.rep('a', 31), print",
       "commands.add: a command's name is 1-30 letters, digits, _ or - (like \"dice\" for !dice)"},
      {"commands.add, 'x', {}", "commands.add: the last argument is the function that runs the command"},
      {"commands.add, 'x', {who = 'admins'}, print",
       "commands.add: who is \"everyone\", \"members\", \"mods\" or \"owner\""},
  };
  for (auto& c : cases) EXPECT_EQ(raised(c.call), c.error) << c.call;
}

TEST_F(Tools, RepliesGoToChatAndAnotherWayWhenChatRefusesThem) {
  start("out = {} commands.add('hi', function(c) c.reply('hello ' .. c.rest) out[#out + 1] = 'ran ' .. c.rest end)",
        json::array{"chat.read", "youtube.chat", "ui.notify"});
  // A chat reply leaves the plugin as a host call of this kind. Counting these calls shows which
  // replies were really handed to the chat, apart from those shown as notifications.
  auto sends = [&] {
    std::vector<json::object> out;
    for (auto& e : h.platform->emitted())
      if (e.event == "plugin://call" && e.payload.at("kind") == "youtube.send_chat") out.push_back(e.payload.as_object());
    return out;
  };
  auto notes = [&] {
    std::vector<std::string> out;
    for (auto& e : h.platform->emitted())
      if (e.event == "plugin://notify")
        out.push_back(std::string(e.payload.at("title").as_string()) + ": " + std::string(e.payload.at("message").as_string()));
    return out;
  };
  // Plays the page that carries out the call. The id and run are copied from the emitted call so
  // that the answer reaches the reply waiting for it. An outcome holds either a JSON value for
  // success or std::unexpected with the error text.
  auto answer = [&](const json::object& call, plugins::Outcome outcome) {
    h.run->send(plugins::msg::Callback{std::move(outcome), call.at("id").to_number<std::uint64_t>(),
                                       call.at("run").to_number<std::uint64_t>()});
    h.advance(10ms);
  };
  // Sent in chat; the chat's refusal shows the reply as a notification.
  chat("!hi 1", "author = 'Ann'");
  chat("!hi 2", "author = 'Bob'");
  auto s = sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].at("args"), (json::object{{"text", "hello 1"}}));
  answer(s[0], json::value(json::object{{"id", "m1"}}));
  answer(s[1], std::unexpected(std::string("Link your YouTube channel first.")));
  // Only the refused reply becomes a notification; the one answered with a message id adds
  // nothing.
  EXPECT_EQ(notes(), std::vector<std::string>{"Reply to @Bob: hello 2"});
  // Over the chat's limit of 10 a minute: the eleventh reply is a notification at once, and the
  // command still ran and counted.
  for (int i = 3; i <= 11; ++i) chat("!hi " + std::to_string(i), "author = 'Cy'");
  // Two replies from before and nine from the loop make eleven, all within a fraction of a virtual
  // second. Ten become calls, and the eleventh is held back before a call is made.
  EXPECT_EQ(sends().size(), 10u);
  EXPECT_EQ(notes(), (std::vector<std::string>{"Reply to @Bob: hello 2", "Reply to @Cy: hello 11"}));
  EXPECT_EQ(h.eval("out[#out] .. ' ' .. #out .. ' ' .. commands.list()[1].used"), "ran 11 11 11");
}

TEST_F(Tools, CommandsNeedChatReadAndAddNothingWithoutIt) {
  start("", json::array{"storage"});
  // The error names chats.on() because adding a command begins to listen to chat. The empty list
  // below shows that the refused command is not left registered.
  EXPECT_EQ(raised("commands.add, 'dice', print"),
            "chats.on() needs the \"chat.read\" permission. Add it to \"permissions\" in plugin.json.");
  EXPECT_EQ(h.eval("#commands.list()"), "0");
}

TEST_F(Tools, WaitsAnswerEveryMatchingCallerAndTimeOut) {
  // Each wait answers at most once. from ignores case and a leading "@", match is a Lua pattern
  // tried without regard to case, and a spec with only a time-out takes the next message from
  // anyone. The callback gets nil when time runs out.
  start(R"LUA(
out = {}
local function note(tag) return function(m) out[#out + 1] = tag .. "=" .. (m and m.text or "nil") end end
chats.wait_for({from = "@ann"}, note("a1"))
chats.wait_for({from = "Ann"}, note("a2"))
chats.wait_for({match = "^yes"}, note("yes"))
chats.wait_for({timeout = 5}, note("any"))
cancelled = chats.wait_for({from = "Bob"}, note("never"))
chats.wait_for({from = "Bob", timeout = 0}, note("bob"))
)LUA");
  // This wait would also match Bob, so without the cancel a "never" line would appear next to his
  // other wait.
  h.eval("cancelled:cancel()");
  chat("nope", "author = 'Cy'");
  EXPECT_EQ(taken(), "any=nope");
  // One message can answer several waits. They are called in the order they were added, and "any"
  // is missing because "nope" already used it up.
  chat("YES please", "author = 'Ann'");
  EXPECT_EQ(taken(), "a1=YES please;a2=YES please;yes=YES please");
  // The shortest time-out is one second.
  h.advance(1s, 100ms);
  EXPECT_EQ(taken(), "bob=nil");
  chat("late", "author = 'Bob'");
  EXPECT_EQ(taken(), "");
  EXPECT_EQ(raised("chats.wait_for, {}"),
            "chats.wait_for(spec, function(chat) \xE2\x80\xA6 end): the last argument is the function that gets the answer");
}

TEST_F(Tools, CsvRoundTripsAndDecodesQuotesAndLineEnds) {
  start("");
  // The heading is made of the record's keys in sorted order. A cell with a comma is quoted, lines
  // are joined by CR LF, and no line end follows the last row.
  EXPECT_EQ(h.eval("csv.encode({{a = 1, b = 'x,y'}})"), "a,b\r\n1,\"x,y\"");
  // Decoding gives text even for a cell that was a number. math.type returns nil for a string, so
  // the expression falls through to type, which says "string". eval joins several results with
  // tabs.
  EXPECT_EQ(h.eval("(function() local r = csv.decode(csv.encode({{a = 1, b = 'x,y'}}))[1] "
                   "return math.type(r.a) or type(r.a), r.a, r.b end)()"),
            "string\t1\tx,y");
  // The long decode row ends its lines with CR LF, LF and CR in turn. The CR LF inside quotes
  // belongs to the cell, which inspect writes as \13 and a backslash before a real line break.
  // With header = false the rows stay lists, and the empty middle cell is "" and not nil.
  struct Case {
    std::string code, out;
  } cases[] = {
      // Lists give no heading; quotes inside are doubled; nil is an empty cell.
      {"csv.encode({{'a\"b', 2}, {'line\\nbreak'}})", "\"a\"\"b\",2\r\n\"line\nbreak\""},
      {"csv.encode({{x = 1}}, {'x', 'y'})", "x,y\r\n1,"},
      {"csv.encode({})", ""},
      // Every kind of line end counts once; the last line needs none.
      {"util.inspect(csv.decode('a,b\\r\\n1,2\\n3,\"4\"\"\\r\\n5\"\\r4,5'))",
       "{\n  {\n    a = \"1\",\n    b = \"2\"\n  },\n  {\n    a = \"3\",\n    b = \"4\\\"\\13\\\n5\"\n  },\n  {\n    a = \"4\",\n"
       "    b = \"5\"\n  }\n}"},
      {"util.inspect(csv.decode('1,,3\\n', {header = false}))", "{\n  {\n    \"1\",\n    \"\",\n    \"3\"\n  }\n}"},
      {"util.inspect(csv.decode(''))", "{}"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.out) << c.code;
}

TEST_F(Tools, InspectAndLogTableWriteReadableText) {
  start("");
  // Lua's own table order is not fixed, so this exact text needs sorted keys: the boolean, the
  // list items without keys, then the names. A table that contains itself is written as <loop>
  // instead of being followed without end.
  EXPECT_EQ(h.eval("(function() local t = {3, 'x', name = 'n', [true] = 1, ['two words'] = {}} t.self = t "
                   "return util.inspect(t) end)()"),
            "{\n  [true] = 1,\n  3,\n  \"x\",\n  name = \"n\",\n  self = <loop>,\n  [\"two words\"] = {}\n}");
  // Seven tables lie inside each other. Six are written out and the seventh is shortened to an
  // ellipsis, which bounds the size of a log entry.
  EXPECT_EQ(h.eval("util.inspect({{{{{{{1}}}}}}})"),
            "{\n  {\n    {\n      {\n        {\n          {\n            {\xE2\x80\xA6}\n          }\n        }\n      }\n    }\n  }\n}");
  EXPECT_EQ(h.eval("util.inspect(nil) .. ' ' .. util.inspect('a\\n')"), "nil \"a\\\n\"");
  auto text = h.eval("log.table({{name = 'ann', score = 12}, {name = string.rep('b', 45)}})");
  std::string cut = std::string(39, 'b') + "\xE2\x80\xA6";  // 42 bytes: the name column's width
  // Columns are padded by bytes: "name" with 38 spaces and "ann" with 39 both reach 42. The 45
  // letters are cut to 39 and a three-byte ellipsis. The score column is five wide, and its
  // missing value is five spaces.
  EXPECT_EQ(text, "name" + std::string(38, ' ') + "  score\n" + std::string(42, '-') + "  -----\n" + "ann" +
                      std::string(39, ' ') + "  12   \n" + cut + "  " + std::string(5, ' '));
  EXPECT_TRUE(h.has_line(text));
  // At most 100 rows, then how many more.
  h.eval("many = {} for i = 1, 103 do many[i] = {i} end");
  // gsub's second result is the number of line ends. A heading, a rule, 100 rows and the closing
  // note make 103 lines, with 102 breaks between them.
  EXPECT_EQ(h.eval("select(2, log.table(many, {1}):gsub('\\n', ''))"), "102");
  EXPECT_TRUE(h.eval("log.table(many, {1})").ends_with("\n100\n\xE2\x80\xA6 3 more rows"));
}

TEST_F(Tools, StorageTablesQuerySortAndPersist) {
  // Ids follow the order of insertion: ann 1, bob 2, cy 3, Dee 4, eve 5. Bob's score is text and
  // Dee has none, so comparing and sorting meet mixed types and a missing field.
  start(R"LUA(
scores = storage.table("scores")
scores:insert({name = "ann", score = 12})
scores:insert({name = "bob", score = "15"})
scores:insert({name = "cy", score = 10})
scores:insert({name = "Dee"})
scores:insert({name = "eve", score = 12})
function names(rows)
  local r = {}
  for _, row in ipairs(rows) do r[#r + 1] = row.name end
  return table.concat(r, ",")
end
)LUA");
  // Sorting puts numbers before text and a missing value last; descending, bob's text comes first.
  // Equal scores keep their insertion order both ways, so ann stays before eve. The limit applies
  // after sorting, contains ignores case, and several conditions must all hold. get also takes an
  // id written as text.
  struct Case {
    std::string code, out;
  } cases[] = {
      {"names(scores:find({score = {gte = 10}}))", "ann,cy,eve"},  // bob's score is text
      {"names(scores:find({score = {gt = 10, lte = 12}}, {sort = 'score', desc = true}))", "ann,eve"},
      {"names(scores:all({sort = 'score'}))", "cy,ann,eve,bob,Dee"},
      {"names(scores:all({sort = 'score', desc = true, limit = 3}))", "bob,ann,eve"},
      {"names(scores:find({name = {contains = 'E'}}))", "Dee,eve"},
      {"names(scores:find({name = {['in'] = {'cy', 'bob', 'zed'}}, score = {ne = 10}}))", "bob"},
      {"names(scores:find(function(r) return r.id % 2 == 0 end))", "bob,Dee"},
      {"scores:count({score = 12}) .. ' ' .. scores:count()", "2 5"},
      {"scores:first({score = 12}, {sort = 'name', desc = true}).name", "eve"},
      {"tostring(scores:get(9)) .. ' ' .. scores:get('3').name", "nil cy"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.out) << c.code;

  // The new score is merged into row 1, but the id in the changes is ignored: the row is still
  // found under 1. An unknown id returns false and creates nothing.
  EXPECT_EQ(h.eval("tostring(scores:update(1, {score = 20, id = 99})) .. ' ' .. scores:get(1).score .. ' ' .. "
                   "tostring(scores:update(42, {}))"),
            "true 20 false");
  // Cy exists, so row 3 is updated and its id returned. Nobody is called fay, so a row is added
  // under the next id, 6, with the name from the query and the score from the second table.
  EXPECT_EQ(h.eval("scores:upsert({name = 'cy'}, {score = 11}) .. ' ' .. scores:upsert({name = 'fay', score = {gt = 1}}, "
                   "{score = 3})"),
            "3 6");
  EXPECT_EQ(h.eval("scores:get(3).score .. ' ' .. scores:get(6).name .. ' ' .. scores:get(6).score"), "11 fay 3");
  EXPECT_EQ(h.eval("tostring(scores:remove(2)) .. ' ' .. tostring(scores:remove(2)) .. ' ' .. scores:count()"),
            "true false 5");
  // Kept in the plugin's storage: another object of the same name sees the rows.
  EXPECT_EQ(h.eval("storage.table('scores'):count() .. ' ' .. storage.get('table:scores').next"), "5 7");
  h.eval("scores:clear()");
  // Clearing also restarts the numbering: the next row gets id 1, although 7 was due before.
  EXPECT_EQ(h.eval("scores:count() .. ' ' .. scores:insert({})"), "0 1");
  EXPECT_EQ(raised("storage.table, 'no spaces'"), "storage.table: a table's name is 1-40 letters, digits, _ or -");

  // An export of a table by name hands its CSV to the file saver.
  h.eval("scores:insert({name = 'x,y'}) storage.export_csv('scores')");
  bool saved = false;
  for (auto& e : h.platform->emitted())
    if (e.event == "plugin://call" && e.payload.at("kind") == "file.save") {
      saved = true;
      // The search runs on serialized JSON, where line ends and quotes are escaped, hence the
      // doubled backslashes. Row 1 is the empty one inserted above, so its name cell is blank.
      std::string all = json::serialize(e.payload);
      EXPECT_NE(all.find("export.csv"), std::string::npos) << all;
      EXPECT_NE(all.find("id,name\\r\\n1,\\r\\n2,\\\"x,y\\\""), std::string::npos) << all;
    }
  EXPECT_TRUE(saved);
}

TEST_F(Tools, ExportedRowsGoToTheFileSaverAndItsAnswerComesBack) {
  start("out = {} function keep(ok, err) out[#out + 1] = tostring(ok) .. ' ' .. tostring(err) end");
  struct Case {
    std::string call, name, text;
  } cases[] = {
      // Records: a heading line of their keys.
      {"storage.export_csv({{a = 1, b = 'x,y'}, {a = 2}}, 'scores.csv', keep)", "scores.csv", "a,b\r\n1,\"x,y\"\r\n2,"},
      // Lists: no heading; the callback may come second.
      {"storage.export_csv({{1, 'two'}, {3, 'say \"hi\"'}}, keep)", "export.csv", "1,two\r\n3,\"say \"\"hi\"\"\""},
      {"storage.export_csv({}, 'empty.csv', keep)", "empty.csv", ""},
  };
  for (auto& c : cases) {
    auto before = saves().size();
    // The export returns an integer at once, before anything is saved. The outcome reaches the
    // callback only when the file saver answers. An empty table still asks for a file, with empty
    // text.
    EXPECT_EQ(h.eval("math.type(" + c.call + ")"), "integer") << c.call;
    auto s = saves();
    ASSERT_EQ(s.size(), before + 1) << c.call;
    EXPECT_EQ(s.back().at("args"), (json::object{{"name", c.name}, {"text", c.text}, {"mime", "text/csv"}})) << c.call;
  }
  auto s = saves();
  // The first two exports are answered, one with success and one with an error, so keep gets
  // (true, nil) and then (nil, message). The third stays open, which is why out holds just two
  // entries.
  h.run->send(plugins::msg::Callback{json::value(true), s[0].at("id").to_number<std::uint64_t>(),
                                     s[0].at("run").to_number<std::uint64_t>()});
  h.run->send(plugins::msg::Callback{std::unexpected(std::string("the user closed the dialog")),
                                     s[1].at("id").to_number<std::uint64_t>(), s[1].at("run").to_number<std::uint64_t>()});
  h.advance(10ms);
  EXPECT_EQ(taken(), "true nil;nil the user closed the dialog");
  auto count = saves().size();
  for (auto* bad : {"42", "nil", "true"})
    EXPECT_EQ(raised(std::string("storage.export_csv, ") + bad),
              "storage.export_csv: give the rows, or a storage table's name")
        << bad;
  // Rows of the wrong type are refused before a save is asked for, so no empty or broken file is
  // offered to the user.
  EXPECT_EQ(saves().size(), count);
}

TEST_F(Tools, RedactionReplacesEachKindUnlessTurnedOff) {
  start("");
  // A card must pass the Luhn check: the digits of 4111 1111 1111 1111 sum to 30 after doubling, a
  // multiple of 10, while a final 2 gives 31. Such a number can still count as a phone, so two
  // rows turn phones off. Twelve digits are a phone, seven are not. An address without a dot after
  // "@" is a UPI id, and the full stop ending a sentence stays outside the email.
  struct Case {
    std::string text, options, out;
  } cases[] = {
      {"see HTTPS://x.io/a?b and www.Site.com now", "", "see [link] and [link] now"},
      {"mail me: a.b+c@mail.example.org.", "", "mail me: [email]."},
      {"pay to streamer@okaxis", "", "pay to [upi]"},
      {"card 4111 1111 1111 1111 ok", "", "card [card] ok"},
      {"card 4111-1111-1111-1112 bad luhn", "phones = false", "card 4111-1111-1111-1112 bad luhn"},
      {"order 123456789012", "phones = false", "order 123456789012"},
      {"order 123456789012", "", "order [phone]"},
      {"call +1 (555) 123-4567 now", "", "call [phone] now"},
      {"room 1234567", "", "room 1234567"},
      {"www.a.com a@b.com", "links = false", "www.a.com [email]"},
  };
  for (auto& c : cases)
    EXPECT_EQ(h.eval("privacy.redact([==[" + c.text + "]==], {" + c.options + "})"), c.out) << c.text;
  EXPECT_EQ(h.eval("privacy.redact(nil)"), "");
}

TEST_F(Tools, TimeTextsFollowTheirFormat) {
  start("");
  // 2026-03-05 14:07:09 UTC, a Thursday.
  struct Case {
    // Milliseconds are cut, not rounded: 629999 still shows second 09, and 249999 ms is 4m 09s. An
    // "A" in the format switches to twelve hours, so midnight is 12 AM. A format with % takes
    // strftime codes, where %j is the day of the year: 31 + 28 + 5 = 064. Negative durations show
    // as 0s.
    std::string code, out;
  } cases[] = {
      {"time.format(1772719629000)", "14:07"},
      {"time.format(1772719629999, 'ddd DD MMM YYYY, hh:mm:ss A')", "Thu 05 Mar 2026, 02:07:09 PM"},
      {"time.format(1772719629000, 'YYYY-MM-DD [x]')", "2026-03-05 [x]"},
      {"time.format(1772719629000, '%Y/%j')", "2026/064"},
      {"time.format(1772668800000, 'hh A')", "12 AM"},
      {"time.duration(3900000)", "1h 05m"},
      {"time.duration(249999)", "4m 09s"},
      {"time.duration(42000)", "42s"},
      {"time.duration(-5)", "0s"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.out) << c.code;
}

TEST_F(Tools, SchedulesRunDailyAndOnceAcrossDays) {
  // The clock starts at 2026-01-01 00:00 UTC; move to 10:00.
  start("out = {}");
  h.advance(10h, 1h);
  h.eval("daily = schedule.daily('9:59', function() out[#out + 1] = 'daily ' .. time.format(nil, 'DD HH:mm') end)");
  EXPECT_EQ(h.eval("time.format(schedule.next(daily), 'DD HH:mm')"), "02 09:59");  // a minute ago: tomorrow
  // Due on January 3 at 10:01, which is two days and a minute from now. The moves below stop short
  // of it until the last one.
  h.eval("once = schedule.at(time.now() + 2 * 86400000 + 60000, function() out[#out + 1] = 'once' end)");
  h.eval("gone = schedule.at(time.now() + 60000, function() out[#out + 1] = 'gone' end)");
  EXPECT_EQ(h.eval("tostring(schedule.cancel(gone)) .. ' ' .. tostring(schedule.cancel(gone))"), "true false");
  // This ends at 09:58 on January 2, one minute before the daily job. Finer steps follow, so that
  // the job runs at its own minute and the text it writes says 09:59.
  h.advance(23h + 58min, 10min);
  EXPECT_EQ(taken(), "");
  h.advance(2min, 10s);
  EXPECT_EQ(taken(), "daily 02 09:59");
  EXPECT_EQ(h.eval("time.format(schedule.next(daily), 'DD HH:mm')"), "03 09:59");
  // The one-time job waits beyond a day's timer, in steps.
  h.advance(23h + 50min, 10min);
  h.advance(10min, 10s);
  EXPECT_EQ(taken(), "daily 03 09:59");
  // Passing 10:01 sets off the one-time job alone. Being done, it has no next moment, so
  // schedule.next gives nil.
  h.advance(2h, 10min);
  EXPECT_EQ(taken(), "once");
  EXPECT_EQ(h.eval("tostring(schedule.next(once))"), "nil");
  // The hour may have one digit, as "9:59" above shows, but the minutes need two, and 24:00 is out
  // of range. A missing function and a moment that is not a number get their own messages.
  struct Case {
    std::string call, error;
  } cases[] = {
      {"schedule.daily, '24:00', print", "schedule.daily: give a time like \"21:00\""},
      {"schedule.daily, '9:5', print", "schedule.daily: give a time like \"21:00\""},
      {"schedule.daily, '21:00'", "schedule.daily(\"21:00\", function() \xE2\x80\xA6 end)"},
      {"schedule.at, 'soon', print", "schedule.at(ms, fn): ms is a moment like time.now() + 60000"},
  };
  for (auto& c : cases) EXPECT_EQ(raised(c.call), c.error) << c.call;
}

}  // namespace
}  // namespace tessoray::test
