// The plugin thread: sandbox, memory limit, watchdog, timers, messages and the end of a run,
// driven through fixture plugins on the headless host.
#include <future>

#include "harness.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
// The text has to match the engine's console line word for word, since the tests below compare
// whole messages. "%1" marks where the limit in milliseconds goes.
const std::string kWatchdog = "the plugin ran for more than %1 ms in one go and was stopped (loops need to end, or hand work to timer.every)";
// Works on a copy of the template, so each call starts from an unfilled "%1": watchdog_text(250)
// gives "the plugin ran for more than 250 ms in one go ...". The marker has to stay in the
// template, because replace() throws when find() returns npos.
std::string watchdog_text(int ms) {
  auto s = kWatchdog;
  s.replace(s.find("%1"), 2, std::to_string(ms));
  return s;
}

TEST(PluginThread, SandboxLeavesOnlyTheSafeSurface) {
  PluginHarness h;
  // The granted list is present but empty, and the loading line then reads "permissions: none".
  h.start(h.use_fixture("sandbox-probe"), {.granted = std::vector<std::string>{}});
  ASSERT_TRUE(h.wait_loaded());
  auto msgs = h.messages();
  EXPECT_EQ(msgs.front(), "loading Sandbox probe 1.0.0 (permissions: none)");
  // The names on the left are the labels the fixture prints. Only presence is checked, so the
  // order of these lines and any further output do not matter.
  const std::vector<std::string> expected = {
      "io=nil", "package=nil", "debug=nil", "dofile=nil", "loadfile=nil", "loadstring=nil", "string.dump=nil",
      "os.exit=nil", "os.getenv=nil", "os.remove=nil", "os.rename=nil", "os.execute=nil", "os.tmpname=nil",
      "os.setlocale=nil", "os.time=function", "os.date=function", "os.clock=function", "os.difftime=function",
      "unpack=true", "require=function", "load-fn=only text can be loaded", "load-text=2",
      "load-name=(load):1: boom", "load-binary=nil", "load-binary-why=true", "gc-step=0", "gc-count=number",
      "gc-collect=0"};
  for (auto& line : expected) EXPECT_TRUE(h.has_line(line)) << line;
}

TEST(PluginThread, MemoryLimitFailsInsideLuaAndThePluginGoesOn) {
  PluginHarness h;
  h.start(h.use_fixture("memory-hog"));
  ASSERT_TRUE(h.wait_loaded());
  // Both separators between printed values are accepted here, a tab or a space. The dump of all
  // messages shows which text came instead when neither matches.
  EXPECT_TRUE(h.has_line("hog\tfalse\tnot enough memory") || h.has_line("hog false not enough memory"))
      << ::testing::PrintToString(h.messages());
  EXPECT_TRUE(h.has_line_starting("rep false")) << ::testing::PrintToString(h.messages());
  // 1048576 is 1024 * 1024. The exact line has to appear in the same run whose earlier allocations
  // were refused.
  EXPECT_TRUE(h.has_line("usable 1048576"));
  EXPECT_LE(h.run->shared().stats_snapshot().memory, plugins::engine::kMemoryLimit);
  // A refused allocation is an ordinary Lua error that the script can catch, so the run must still
  // be marked as running afterwards.
  EXPECT_TRUE(h.run->shared().running);
}

TEST(PluginThread, WatchdogStopsTheMainFileAtThreeSecondsEvenThroughPcall) {
  PluginHarness h;
  h.start(h.use_fixture("loop-forever"));
  // The clock may move only once the plugin is inside its loop. Time that passes before the
  // guarded call starts would not count towards its limit, and the run would then never be
  // stopped.
  ASSERT_TRUE(h.wait_message("looping"));
  // The two steps add up to 3001 ms, one past the limit of 3000.
  h.clock.advance(2999ms);
  h.clock.advance(2ms);
  ASSERT_TRUE(h.wait_ended());
  auto recs = h.console();
  // Searches by source because the error record is not the last one: the summary checked below
  // follows it. recs is a local copy of the console, so the iterator stays valid while the run
  // goes on writing.
  auto it = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.source == "error"; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->message, "while loading main.lua: " + watchdog_text(3000));
  // The detail is optional, so it is asserted before the next line dereferences it.
  ASSERT_TRUE(it->detail);
  EXPECT_TRUE(it->detail->starts_with("stack traceback:"));
  EXPECT_EQ(recs.back().message, "main.lua has an error: see the console");
  // The summary is kept in two places, as the last console line and as the run's error. The Lua
  // message itself appears only in the console record.
  EXPECT_EQ(h.run->shared().error(), "main.lua has an error: see the console");
  EXPECT_FALSE(h.run->shared().loaded);
  EXPECT_FALSE(h.run->shared().running);
  // The common end releases what the run held.
  EXPECT_EQ(h.platform->keep_awake_calls(), (std::vector<std::pair<std::string, bool>>{{"loop-forever", false}}));
  EXPECT_EQ(h.platform->stop_listening_calls(), std::vector<std::string>{"loop-forever"});
  // wait_ended() returns on the overlay event, which is the last one emitted. Its empty values
  // object clears what the plugin had shown.
  EXPECT_EQ(h.platform->emitted().back().payload,
            (boost::json::object{{"plugin", "loop-forever"}, {"values", boost::json::object{}}}));
}

TEST(PluginThread, WatchdogLimitsOfTimersHandlersUnloadAndConsole) {
  PluginHarness h;
  h.start(h.use_fixture("events-listener"));
  ASSERT_TRUE(h.wait_loaded());
  // An event handler gets 250 ms; the plugin then goes on receiving events.
  h.run->send(plugins::msg::Event{"bus:slow", nullptr});
  ASSERT_TRUE(h.wait_message("slow start"));
  // 251 ms is the smallest whole step past the limit of 250. The handler is known to be running
  // because its first line has already arrived.
  h.clock.advance(251ms);
  ASSERT_TRUE(h.wait_message("in a handler for \"bus:slow\": " + watchdog_text(250)));
  // Sent after the stopped handler, this event proves that the watchdog ended one call and neither
  // the run nor its subscriptions.
  h.run->send(plugins::msg::Event{"bus:scores", boost::json::object{{"n", 1}}});
  ASSERT_TRUE(h.wait_message("scores second 1 first"));

  // Console input gets 2000 ms.
  auto answer = std::async(std::launch::async, [&] { return h.repl("print('spinning') while true do end"); });
  // repl() blocks until its answer arrives, so it runs on a second thread while this one moves the
  // clock. Waiting for the printed word makes sure the console input is already being timed.
  ASSERT_TRUE(h.wait_message("spinning"));
  h.clock.advance(1999ms);
  h.clock.advance(2ms);
  // get() waits for the other thread. The watchdog's text comes back as a failed answer, without
  // the "in a ..." prefix that handlers and timers carry.
  auto [text, ok] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, watchdog_text(2000));
}

TEST(PluginThread, TimerPassRunsInCreationOrderWithinLimitsAndErrorsKeepRepeating) {
  PluginHarness h;
  h.start_main(R"(local order = {}
timer.after(30, function() order[#order + 1] = "a30" end)
timer.after(10, function() order[#order + 1] = "b10" end)
local victim
timer.after(15, function() print("cancelled " .. tostring(timer.cancel(victim))) end)
victim = timer.after(20, function() order[#order + 1] = "c20" end)
timer.after(40, function() print(table.concat(order, ",")) end)
local n = 0
local every
every = timer.every(10, function()
  n = n + 1
  print("every " .. n)
  if n == 3 then print("cancel own " .. tostring(timer.cancel(every))) end
  error("tick failed")
end)
timer.after(5000, function() print("spin") while true do end end)
)");
  ASSERT_TRUE(h.wait_loaded());
  // The thread has to be idle before the clock jumps, so that the 45 ms are measured from timers
  // that are already set up and waiting.
  h.run->queue().wait_idle(5s);
  h.clock.advance(45ms);  // everything due up to 40 ms runs in one pass, in creation order
  // Order by due time would give "b10,a30". "c20" is absent although it was due as well: the 15 ms
  // timer was created before it, so it ran earlier in the same pass and cancelled it.
  ASSERT_TRUE(h.wait_message("a30,b10"));
  EXPECT_TRUE(h.has_line("cancelled true"));
  EXPECT_FALSE(h.has_line("every 1"));  // a repeating timer waits at least 50 ms
  // Small steps let the repeating timer fire several times. One jump of 300 ms would make
  // everything due in a single pass.
  h.advance(300ms);
  ASSERT_TRUE(h.wait_message("cancel own true"));
  auto msgs = h.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "in a timer: main.lua:14: tick failed"), 3);
  // Another second is many times the 50 ms minimum, so a timer that had survived its own cancel
  // would have printed a fourth tick by now.
  h.advance(1000ms);
  EXPECT_FALSE(h.has_line("every 4"));
  // The clock now stands at 45 + 300 + 1000 + 3500 = 4845 ms, still short of the spinning timer.
  // Larger steps suffice because no other timer is left.
  h.advance(3500ms, 100ms);
  h.clock.advance(200ms);  // past 5000 ms: the spinning timer never lets the thread idle again
  ASSERT_TRUE(h.wait_message("spin"));
  h.clock.advance(251ms);
  ASSERT_TRUE(h.wait_message("in a timer: " + watchdog_text(250)));
}

TEST(PluginThread, TimerArgumentLimits) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  const std::string delay = "the delay must be between 0 and 86 400 000 milliseconds";
  // The cases share one run and their order matters. The accepted timer of 86400000 ms stays
  // pending because the clock never moves, so with the 199 timers of the next case 200 are held
  // and one more is refused. pcall turns each refusal into a value, which lets eval() see a
  // successful answer. 0/0 is NaN, which is refused like a number out of range.
  struct Case {
    const char* code;
    std::string result;
  } cases[] = {
      {"select(2, pcall(timer.after, -1, print))", delay},
      {"select(2, pcall(timer.after, 0/0, print))", delay},
      {"select(2, pcall(timer.after, 86400000.5, print))", delay},
      {"math.type(timer.after(86400000, print))", "integer"},
      {"(function() local ok = true for i = 1, 199 do timer.after(1000, print) end return select(2, pcall(timer.after, 1, print)) end)()",
       "too many timers"},
      {"timer.cancel(9999)", "false"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.result) << c.code;
}

TEST(PluginThread, UnloadHandlersRunInOrderEachWithItsLimit) {
  PluginHarness h;
  h.start(h.use_fixture("unload-order"));
  ASSERT_TRUE(h.wait_loaded());
  // Stop is only a message here, so this thread stays free to move the clock while the unload
  // handlers run. A blocking stop at this point could not be followed by the step the third
  // handler needs.
  h.run->send(plugins::msg::Stop{});
  ASSERT_TRUE(h.wait_message("third loops"));
  h.clock.advance(251ms);
  ASSERT_TRUE(h.wait_ended());
  std::vector<std::string> tail;
  // Keeps just the lines of the shutdown, so that loading messages do not shift the indexes below.
  // The search for "unload" also catches the two error lines, which name "an unload handler".
  for (auto& m : h.messages())
    if (m.find("unload") != std::string::npos || m == "third loops" || m == "stopped") tail.push_back(m);
  ASSERT_EQ(tail.size(), 7u) << ::testing::PrintToString(h.messages());
  EXPECT_EQ(tail[0], "first unload");
  // Compared by prefix, so only the place and the start of the error text are fixed. The second
  // handler has to run in spite of this failure.
  EXPECT_TRUE(tail[1].starts_with("in an unload handler: main.lua:1: first fails")) << tail[1];
  EXPECT_EQ(tail[2], "second unload");
  EXPECT_EQ(tail[3], "third loops");
  EXPECT_EQ(tail[4], "in an unload handler: " + watchdog_text(250));
  // The fourth handler runs after the third used up its time, which shows that the limit is
  // counted anew for each handler.
  EXPECT_EQ(tail[5], "fourth unload");
  EXPECT_EQ(tail[6], "stopped");
  // The thread has already ended here, and stopping such a run still reports success.
  EXPECT_TRUE(h.run->stop());
}

TEST(PluginThread, APluginBusyInATimerIsStoppedWithinItsLimit) {
  PluginHarness h;
  h.start_main(R"(timer.after(0, function() print("busy") while true do end end))");
  // A delay of 0 is due at once, so the callback starts without any step of the clock.
  ASSERT_TRUE(h.wait_message("busy"));
  // The message waits in the queue while the callback spins. It can be handled only after the
  // watchdog has ended that callback.
  h.run->send(plugins::msg::Stop{});
  h.clock.advance(251ms);
  EXPECT_TRUE(h.run->stop());
  EXPECT_FALSE(h.run->running());
  auto msgs = h.messages();
  EXPECT_EQ(msgs.back(), "stopped");
  // The order shows what happened: first the callback is cut off with its error, then the queued
  // stop is carried out and "stopped" closes the console.
  EXPECT_EQ(msgs[msgs.size() - 2], "in a timer: " + watchdog_text(250));
}

TEST(PluginThread, PathologicalPatternsAreStoppedByTheWatchdog) {
  PluginHarness h;
  // The subject has no "b", so twelve "a*" items backtrack over ever more ways to share out 3000
  // letters. All of that happens inside one library call, where Lua executes no instructions of
  // its own, so the matcher itself has to notice the limit.
  h.start_main(R"(
    timer.after(0, function()
      print("matching")
      string.find(string.rep("a", 3000), string.rep("a*", 12) .. "b")
      print("matched")
    end)
  )");
  ASSERT_TRUE(h.wait_message("matching"));
  h.clock.advance(251ms);
  ASSERT_TRUE(h.wait_message("in a timer: " + watchdog_text(250)));
  // The error leaves the callback at the find call, so the print after it never runs.
  EXPECT_FALSE(h.has_line("matched"));
  // The replacement matcher keeps the library's results.
  struct Case {
    // Several results are joined by tabs, so gsub shows its text and then its count. For '' on
    // 'abc' there are four empty matches, before each letter and at the end. In the frontier case
    // the search starts at 5, the bracket, and finds "quick" at 6 to 10. The "()" after 'b' yields
    // 3, the position behind the match.
    const char* code;
    const char* result;
  } cases[] = {
      {"('hello world'):gsub('o', '0')", "hell0 w0rld\t2"},
      {"string.gsub('abc', '%w', '%0%0')", "aabbcc\t3"},
      {"string.gsub('hello world', '(%w+)', '<%1>')", "<hello> <world>\t2"},
      {"string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})", "Ann is 7\t2"},
      {"string.gsub('abc', '', '-')", "-a-b-c-\t4"},
      {"string.find('a.b', '.', 1, true)", "2\t2"},
      {"string.find('abc', 'b()')", "2\t2\t3"},
      {"string.match('key=val', '(%w+)=(%w+)')", "key\tval"},
      {"string.match('  x  ', '^%s*(.-)%s*$')", "x"},
      {"string.match('f(a(b)c)d', '%b()')", "(a(b)c)"},
      {"string.find('THE (quick) fox', '%f[%a]%a+', 5)", "6\t10"},
      {"(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t+1] = k .. v end return table.concat(t, ' ') end)()", "a1 b2"},
      {"string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')", "2024\t01\t02"},
      {"select(2, pcall(string.find, 'a', '[a'))", "malformed pattern (missing ']')"},
      {"util.trim('  padded  ')", "padded"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.result) << c.code;
}

TEST(PluginThread, FullQueueDropsTheNewMessageAndSaysSo) {
  PluginHarness h;
  h.start_main(R"(
    bus.on("e", function(p) print("got " .. p.n) end)
    timer.after(0, function() print("blocked") while true do end end)
  )",
               boost::json::object{{"permissions", boost::json::array{"bus"}}}, {.queue_capacity = 2});
  // From here the plugin thread takes nothing from its queue, so the number of waiting messages
  // depends on this test alone.
  ASSERT_TRUE(h.wait_message("blocked"));
  // With a capacity of 2 the first two events fill the queue and the third is refused. send()
  // reports this through its result, and the messages already waiting are kept.
  EXPECT_TRUE(h.run->send(plugins::msg::Event{"bus:e", boost::json::object{{"n", 1}}}));
  EXPECT_TRUE(h.run->send(plugins::msg::Event{"bus:e", boost::json::object{{"n", 2}}}));
  EXPECT_FALSE(h.run->send(plugins::msg::Event{"bus:e", boost::json::object{{"n", 3}}}));
  EXPECT_EQ(h.run->shared().queue_dropped, 1u);
  // Checked without waiting while the plugin is still stuck in its callback, so the line must be
  // written by the time send() returns.
  EXPECT_TRUE(h.has_line("its message queue is full, so a new message was dropped (1 dropped in this run)"));
  h.clock.advance(251ms);
  // Events are handled in the order they were sent, so once "got 2" is there "got 1" must be as
  // well and needs no wait of its own.
  ASSERT_TRUE(h.wait_message("got 2"));
  EXPECT_TRUE(h.has_line("got 1"));
  EXPECT_FALSE(h.has_line("got 3"));
}

TEST(PluginThread, MainFileMustStayInsideTheFolder) {
  PluginHarness h;
  write_text(h.dir / "outside.lua", "print('escaped')");
  // The folder is written without files, which leaves the name main.lua free for the link.
  auto folder = h.write_plugin("linked-main", {});
  // The link's own path lies inside the folder and only its target lies outside, so a check of the
  // unresolved path would let it through.
  std::filesystem::create_symlink(h.dir / "outside.lua", folder / "main.lua");
  h.start(folder);
  ASSERT_TRUE(h.wait_ended());
  EXPECT_EQ(h.run->shared().error(), "\"main\" points outside the plugin's folder");
  EXPECT_FALSE(h.has_line("escaped"));

  // Each case gets its own harness, with its own folder, console and events, so the lines and the
  // end of an earlier run cannot satisfy these checks.
  PluginHarness h2;
  h2.start(h2.write_plugin("no-main", {}, boost::json::object{{"main", "src/start.lua"}}));
  ASSERT_TRUE(h2.wait_ended());
  EXPECT_EQ(h2.run->shared().error(), "\"src/start.lua\" (the \"main\" file in plugin.json) was not found");

  PluginHarness h3;
  // 2 MB means 2 * 1024 * 1024 = 2097152 bytes, and this file has one more. Spaces alone are a
  // valid Lua chunk, so only the size can be the reason for the failure.
  h3.start(h3.write_plugin("big-main", {{"main.lua", std::string(2'097'153, ' ')}}));
  ASSERT_TRUE(h3.wait_ended());
  EXPECT_EQ(h3.run->shared().error(), "the main file is bigger than 2 MB");

  PluginHarness h4;
  h4.start(h4.write_plugin("syntax-bad", {{"main.lua", "this is not lua"}}));
  ASSERT_TRUE(h4.wait_ended());
  EXPECT_EQ(h4.run->shared().error(), "main.lua has an error: see the console");
  // The rest of the line is Lua's own syntax message, so only the prefix with the file and line is
  // fixed. The run's error stays the general one above.
  EXPECT_TRUE(h4.has_line_starting("while loading main.lua: main.lua:1:"));
}

TEST(PluginThread, VersionsFileRecordsEachStart) {
  PluginHarness h;
  // Valid JSON of the wrong shape: an array where an object from plugin id to version belongs.
  // Starting must neither fail on it nor keep it.
  write_text(h.dir / "plugin-data" / ".versions.json", "[1, 2]");
  {
    h.start_main("");
    ASSERT_TRUE(h.wait_loaded());
    h.run->stop();
  }
  // The whole file is compared, so nothing of the old array may remain. The id and version are the
  // ones write_plugin() fills in for start_main().
  EXPECT_EQ(boost::json::parse(read_text(h.dir / "plugin-data" / ".versions.json")),
            (boost::json::object{{"test-plugin", "1.0.0"}}));
}

TEST(PluginThread, ConsoleInputAnswersExpressionsStatementsAndErrors) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  EXPECT_EQ(h.repl("1 + 1"), std::make_pair(std::string("2"), true));
  // A statement has no values, so the answer is a fixed text. The global it sets remains for the
  // next input, which reads x.
  EXPECT_EQ(h.repl("x = 1"), std::make_pair(std::string("(no value)"), true));
  // Values are joined by tabs, and a table is written out by its content instead of its address.
  EXPECT_EQ(h.repl("x, 'a', {b = true}"), std::make_pair(std::string("1\ta\t{b = true}"), true));
  auto [err, ok] = h.repl("error('bad')");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "console:1: bad");
  auto recs = h.console();
  // The failure is found by its message because its source is "repl", unlike the "error" records
  // of handlers and timers.
  auto it = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.message == "console:1: bad"; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->source, "repl");
  EXPECT_NE(it->detail->find("stack traceback:"), std::string::npos);
  // This is neither an expression nor a statement, so it fails at compile time. The answer still
  // names the console and the line.
  auto [syntax, ok2] = h.repl("if then");
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(syntax.starts_with("console:1:")) << syntax;
}

// A chunk may return as many values as the stack holds: the answer, like its console line,
// is the first 4000 characters; a short answer with long values is cut the same way.
TEST(PluginThread, ConsoleAnswersAreCutLikeTheirLine) {
  PluginHarness h;
  // All 3000 entries refer to one string, so the table costs little memory, while the full answer
  // would be over 15 million characters long.
  h.start_main("big = string.rep('y', 5000)\nmany = {}\nfor i = 1, 3000 do many[i] = big end\n");
  ASSERT_TRUE(h.wait_loaded());
  // The cut keeps 4000 characters and adds an ellipsis on top. The tab between values counts too:
  // "a", the tab and 3998 letters make 4000.
  const std::string cut = std::string(4000, 'y') + "\u2026";
  struct Case {
    const char* code;
    std::string answer;
  };
  const Case cases[] = {
      {"table.unpack(many)", cut},
      {"big", cut},
      {"'a', big", "a\t" + std::string(3998, 'y') + "\u2026"},
      {"#many, 'b'", "3000\tb"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(h.eval(c.code), c.answer) << c.code;
    // The line has to be in the console by the time the answer arrives, and as its newest record,
    // since nothing waits here.
    EXPECT_EQ(h.messages().back(), c.answer) << c.code;
  }
}

// The functions replaced so that the watchdog holds in finalizers, message handlers and
// coroutines answer as the standard library's do.
TEST(PluginThread, GuardedFunctionsKeepTheStandardResults) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  struct Case {
    const char* code;
    const char* result;
  };
  // Each chunk reduces its outcome to one string or number. In the re-marking case runs 1 and 2
  // mark the table again and run 3 does not, so the fourth collection finds nothing to finalize
  // and n stays 3.
  const Case cases[] = {
      {R"(return select(2, xpcall(function() error("x", 0) end, function(m) return "handled " .. m end)))",
       "handled x"},
      {R"(return table.concat({tostring((xpcall(function(a, b) return a + b, "ok" end, print, 1, 2))), select(2, xpcall(function(a, b) return a + b, "ok" end, print, 1, 2))}, ","))",
       "true,3,ok"},
      {R"(return select(2, pcall(xpcall, print)))", "bad argument #2 to 'xpcall' (function expected, got no value)"},
      {R"(local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) return co(1) .. "," .. co(5))",
       "2,10"},
      {R"(local ok, e = pcall(coroutine.wrap(function() error("boom") end)) return tostring(ok) .. " " .. e)",
       "false console:1: boom"},
      {R"(local co = coroutine.wrap(function() local ok, v = pcall(coroutine.yield, 1) return tostring(ok) .. v end) co() return co("z"))",
       "truez"},
      {R"(return tostring(coroutine.wrap(function() return coroutine.isyieldable() end)()))", "true"},
      {R"(local co; co = coroutine.create(function() return coroutine.running() == co end) return tostring(select(2, coroutine.resume(co))))",
       "true"},
      {R"(local closed = {} local co = coroutine.create(function() local x <close> = setmetatable({}, {__close = function() closed[#closed + 1] = "x" end}) coroutine.yield() end) coroutine.resume(co) local ok = coroutine.close(co) return tostring(ok) .. table.concat(closed) .. coroutine.status(co))",
       "truexdead"},
      {R"(local mt = {__index = function(t, k) return k .. "!" end, __gc = function() end} local t = setmetatable({}, mt) return t.x .. tostring(getmetatable(t) == mt) .. tostring(rawget(mt, "__gc") ~= nil))",
       "x!truetrue"},
      {R"(local t = setmetatable({}, {__metatable = "locked"}) local ok, e = pcall(setmetatable, t, {}) return e .. " " .. getmetatable(t))",
       "cannot change a protected metatable locked"},
      {R"(return select(2, pcall(setmetatable, 1, {})))", "bad argument #1 to 'setmetatable' (table expected, got number)"},
      {R"(return select(2, pcall(setmetatable, {}, 1)))",
       "bad argument #2 to 'setmetatable' (nil or table expected, got number)"},
      // A finalizer that marks its table again runs once per collection until it stops.
      {R"(local n = 0 local mt = {} mt.__gc = function(o) n = n + 1 if n < 3 then setmetatable(o, mt) end end setmetatable({}, mt) for i = 1, 4 do collectgarbage() end return n)",
       "3"},
      // Finalizers run by a collection, newest first.
      {R"(local order = {} for _, name in ipairs({"a", "b", "c"}) do setmetatable({}, {__gc = function() order[#order + 1] = name end}) end collectgarbage() return table.concat(order, ","))",
       "c,b,a"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.code), c.result) << c.code;
}

TEST(PluginThread, FinalizerErrorsAreReportedAndHeldTablesAreFinalizedAtTheEnd) {
  PluginHarness h;
  // The first table is unreachable at once, so the explicit collection runs its finalizer while
  // the main file loads. The global "held" keeps the second one alive until the Lua state is
  // closed.
  h.start_main(R"(setmetatable({}, {__gc = function() error("boom") end})
collectgarbage()
held = setmetatable({}, {__gc = function() error("late") end})
)");
  // An error in a finalizer is reported without failing the chunk that triggered the collection,
  // so loading completes.
  ASSERT_TRUE(h.wait_loaded());
  auto recs = h.console();
  auto it = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.source == "error"; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->message, "in a finalizer: main.lua:1: boom");
  ASSERT_TRUE(it->detail);
  EXPECT_TRUE(it->detail->starts_with("stack traceback:"));
  EXPECT_TRUE(h.run->stop());
  auto msgs = h.messages();
  ASSERT_GE(msgs.size(), 2u);
  // The finalizers of tables still held run during the shutdown and before "stopped" is written,
  // so their errors still reach the console.
  EXPECT_EQ(msgs[msgs.size() - 2], "in a finalizer: main.lua:3: late");
  EXPECT_EQ(msgs.back(), "stopped");
}

TEST(PluginThread, ConsoleCommandsReadARegisteredRun) {
  TestApp app;
  PluginHarness h;
  h.start_main("print('hello')");
  ASSERT_TRUE(h.wait_loaded());
  // The console commands find a run by its plugin id in the app's registry. The harness starts its
  // run without the app, so the entry is made by hand.
  plugins::plugin_runs(app.app()).put("test-plugin", h.run->shared_ptr());
  auto r = app.call("plugin_console", boost::json::object{{"id", "test-plugin"}});
  ASSERT_TRUE(r.ok);
  ASSERT_GE(r.value.as_array().size(), 3u);
  // Index 0 is the loading line and the "loaded in" line follows the script's output, hence at
  // least three records with the print in the middle.
  EXPECT_EQ(r.value.as_array()[1].at("message"), "hello");
  EXPECT_EQ(r.value.as_array()[1].at("source"), "print");
  EXPECT_TRUE(app.call("plugin_console_clear", boost::json::object{{"id", "test-plugin"}}).ok);
  // Clearing empties the console but leaves the run registered, so reading it again gives an empty
  // array.
  EXPECT_EQ(app.call("plugin_console", boost::json::object{{"id", "test-plugin"}}).value, boost::json::array{});
  // The harness is declared after the app and is destroyed first, so the entry is taken out while
  // both still exist.
  plugins::plugin_runs(app.app()).remove("test-plugin");
}

}  // namespace
}  // namespace tessoray::test
