// The live hook against a plugin manager on the fake platform: stream events by phase
// change, chat and removed-chat delivery by subscription, and the middleware pass order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "../plugins_manager/fixture.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/manager/livehook.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using live::LivePhase;

struct HookTest : ManagerFixture {
  std::shared_ptr<plugins::PluginLiveHook> hook;
  void start(const std::string& id, const std::string& main, std::vector<std::string> perms) {
    json::array p;
    for (auto& x : perms) p.emplace_back(x);
    write_plugin(id, main, json::object{{"permissions", p}});
    mgr->rescan_plugins();
    std::vector<std::string> grant(perms.begin(), perms.end());
    ASSERT_TRUE(mgr->set_plugin_enabled(id, true, grant)) << id;
    ASSERT_TRUE(mgr->wait_loaded(id, 10s)) << id;
    if (!hook) hook = std::make_shared<plugins::PluginLiveHook>(mgr, clock);
  }
  std::vector<std::string> logged(const std::string& id, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : console_of(id))
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Waits until the plugin has handled everything sent to it so far.
  void settle(const std::string& id) {
    for (auto& t : mgr->loaded_runs([&](plugins::PluginShared& s) { return s.id == id; })) t.queue->wait_idle(5s);
  }
  std::vector<live::ChatMessage> pass(std::vector<live::ChatMessage> ms) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, hook->middleware("v", std::move(ms), false), asio::use_future);
    // The deadline's sleeper stays on the virtual clock: run only until the pass is done.
    while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    return fut.get();
  }
  // Like pass, but the clock moves on while the pass waits, so that plugin code stuck in a
  // loop meets its watchdog instead of holding the test.
  std::vector<live::ChatMessage> pass_in_time(std::vector<live::ChatMessage> ms) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, hook->middleware("v", std::move(ms), false), asio::use_future);
    while (fut.wait_for(0s) != std::future_status::ready) {
      io.run_one_for(50ms);
      if (fut.wait_for(0s) != std::future_status::ready) clock.advance(10ms);
    }
    return fut.get();
  }
};

live::LiveState state(LivePhase p, std::uint64_t viewers = 0) {
  live::LiveState s;
  s.videoId = "vid";
  s.phase = p;
  if (viewers) s.viewers = viewers;
  return s;
}

live::ChatMessage line(const std::string& id, const std::string& text) {
  live::ChatMessage m;
  m.id = id;
  m.streamId = "v";
  m.author.name = "Ann";
  m.parts = {live::ChatPart::of_text(text), live::ChatPart::of_emoji("https://e.example/w.png", ":wave:")};
  return m;
}

const char* kStreamLog = R"LUA(
for _, e in ipairs({"stream.added", "stream.start", "stream.end", "stream.update", "stream.removed"}) do
  stream.on(e, function(s) log.info(e .. " " .. tostring(s.phase)) end)
end
)LUA";

TEST_F(HookTest, StreamEventsFollowThePhaseChanges) {
  start("watcher", kStreamLog, {"stream.read"});
  struct Step {
    live::LiveState s;
    std::vector<std::string> events;
  } steps[] = {
      {state(LivePhase::Live), {"stream.added live", "stream.start live", "stream.update live"}},
      {state(LivePhase::Live, 12), {"stream.update live"}},
      {state(LivePhase::Ended), {"stream.end ended", "stream.update ended"}},
      {state(LivePhase::Live), {"stream.start live", "stream.update live"}},
      {state(LivePhase::Idle), {"stream.removed nil"}},
      {state(LivePhase::Ended), {"stream.added ended", "stream.end ended", "stream.update ended"}},
      {state(LivePhase::Connecting), {"stream.update connecting"}},
      {state(LivePhase::Upcoming), {"stream.update upcoming"}},
      {state(LivePhase::Idle), {"stream.removed nil"}},
      {state(LivePhase::Idle), {"stream.removed nil"}},
  };
  std::size_t seen = 0;
  for (auto& step : steps) {
    hook->state(step.s);
    settle("watcher");
    auto all = logged("watcher", "stream.");
    std::vector<std::string> now(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(now, step.events) << live::phase_name(step.s.phase);
    seen = all.size();
  }
  live::LiveState no_id;
  no_id.phase = LivePhase::Live;
  hook->state(no_id);
  settle("watcher");
  EXPECT_EQ(logged("watcher", "stream.").size(), seen);
}

TEST_F(HookTest, ChatAndRemovedChatGoByTheirSubscriptions) {
  start("supers", "chats.on('chat.super_chat', function(m) log.info('super ' .. m.id) end)", {"chat.read"});
  start("removals", "chats.on('chat.removed', function(r) log.info('removed ' .. #r.ids .. ' ' .. #r.authors) end)",
        {"chat.read"});
  auto sc = line("s1", "paid");
  sc.kind = live::ChatKind::SuperChat;
  live::ChatBatch b;
  b.videoId = "v";
  b.messages = {line("t1", "plain"), sc};
  hook->chat(b);
  live::ChatBatch gone;
  gone.videoId = "v";
  gone.removedAuthors = {"UCx"};
  hook->chat(gone);
  settle("supers");
  settle("removals");
  EXPECT_EQ(logged("supers", "super "), (std::vector<std::string>{"super s1"}));
  EXPECT_EQ(logged("removals", "removed "), (std::vector<std::string>{"removed 0 1"}));
}

// A batch for several plugins reads the streams' titles once, and each line carries its
// stream's title as it was when the batch came (a stream without one has none).
TEST_F(HookTest, ABatchReadsTheStreamTitlesOnceForEveryPlugin) {
  const char* kTitles = "chats.on('chat', function(m) log.info('line ' .. m.id .. ' ' .. tostring(m.stream_title)) end)";
  for (const char* id : {"titles-a", "titles-b", "titles-c"}) start(id, kTitles, {"chat.read"});
  auto titled = [](std::string id, std::optional<std::string> title) {
    live::LiveState s;
    s.videoId = std::move(id);
    s.phase = LivePhase::Live;
    s.title = std::move(title);
    return s;
  };
  struct Round {
    std::optional<std::string> title;
    std::vector<std::string> logged;
  } rounds[] = {
      {"Morning show", {"line a Morning show", "line b nil"}},
      {"Evening show", {"line a Evening show", "line b nil"}},
      {std::nullopt, {"line a nil", "line b nil"}},
  };
  std::size_t seen = 0;
  for (auto& r : rounds) {
    platform->set_live({}, {titled("v", r.title), titled("w", std::nullopt)});
    auto other = line("b", "hi");
    other.streamId = "w";
    live::ChatBatch b;
    b.videoId = "v";
    b.messages = {line("a", "hello"), other};
    auto reads = platform->live_streams_reads();
    hook->chat(b);
    for (const char* id : {"titles-a", "titles-b", "titles-c"}) settle(id);
    EXPECT_EQ(platform->live_streams_reads() - reads, 1u) << r.title.value_or("no title");
    for (const char* id : {"titles-a", "titles-b", "titles-c"}) {
      auto all = logged(id, "line ");
      ASSERT_EQ(all.size(), seen + 2) << id;
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), r.logged) << id;
    }
    seen += 2;
  }
}

TEST_F(HookTest, MiddlewareRunsInIdOrderAndReplacedTextLosesItsEmoji) {
  start("a-drop", "chats.use(function(m) if m.text:find('drop') then return false end end)", {"chat.middleware"});
  start("b-shout", "chats.use(function(m) return m.text:upper() end)", {"chat.middleware"});
  auto out = pass({line("1", "hello "), line("2", "drop me")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "1");
  ASSERT_EQ(out[0].parts.size(), 1u);
  EXPECT_FALSE(out[0].parts[0].emoji);
  EXPECT_EQ(out[0].parts[0].text, "HELLO :WAVE:");
  // Once a plugin has dropped every line, the ones after it are not asked.
  settle("b-shout");
  auto before = console_of("b-shout").size();
  EXPECT_TRUE(pass({line("3", "drop")}).empty());
  settle("b-shout");
  EXPECT_EQ(console_of("b-shout").size(), before);
}

// How often a middleware plugin's pass ran and how many lines it was given, from its statistics.
struct PassCount {
  std::uint64_t runs = 0, lines = 0;
};

// Every middleware plugin gets a batch, however big, as one message holding every line, once:
// in id order, each plugin sees the lines in the batch's order with the changes of the plugins
// before it, and the batch comes out in its own order, the dropped lines gone.
TEST_F(HookTest, ABigBatchPassesEveryMiddlewareInOrder) {
  start("a-edit",
        "chats.use(function(m)\n"
        "  if m.text:find('drop') then return false end\n"
        "  if m.text:find('five') then return 'edited ' .. m.id end\n"
        "end)",
        {"chat.middleware"});
  start("b-see",
        "local seen = {}\n"
        "chats.use(function(m)\n"
        "  seen[#seen + 1] = m.id .. '=' .. m.text\n"
        "  if m.text:find('end') then log.info('saw ' .. table.concat(seen, ',')); seen = {} end\n"
        "  return m.text:upper()\n"
        "end)",
        {"chat.middleware"});
  auto count = [&](const std::string& id) {
    auto runs = mgr->loaded_runs([&](plugins::PluginShared& s) { return s.id == id; });
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return PassCount{};
    auto st = runs[0].shared->stats_snapshot();
    return PassCount{st.callbacks, st.middleware_in};
  };
  std::size_t saw = 0;
  for (int n : {40, 100, 41}) {
    SCOPED_TRACE(n);
    std::string tag = "b" + std::to_string(n) + "-";
    std::vector<live::ChatMessage> in;
    std::vector<std::string> want_ids, want_texts, want_seen;
    for (int i = 0; i < n; ++i) {
      std::string id = tag + std::to_string(i);
      std::string text = i == n - 1                     ? "end " + id
                         : i < 25 || i % 7 == 3         ? "drop " + id
                         : i % 5 == 0                   ? "five " + id
                                                        : "keep " + id;
      auto m = line(id, text);
      m.parts = {live::ChatPart::of_text(text)};
      in.push_back(m);
      if (text.starts_with("drop")) continue;
      std::string after_a = text.starts_with("five") ? "edited " + id : text;
      want_seen.push_back(id + "=" + after_a);
      want_ids.push_back(id);
      for (auto& c : after_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      want_texts.push_back(after_a);
    }
    auto a_before = count("a-edit"), b_before = count("b-see");
    auto out = pass(in);
    std::vector<std::string> ids, texts;
    for (auto& m : out) {
      ids.push_back(m.id);
      texts.push_back(plugins::chat::message_text(m));
    }
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(texts, want_texts);
    settle("a-edit");
    settle("b-see");
    // One pass each over the whole batch: the first with every line, the second with those
    // the first kept.
    auto a_after = count("a-edit"), b_after = count("b-see");
    EXPECT_EQ(a_after.runs - a_before.runs, 1u);
    EXPECT_EQ(a_after.lines - a_before.lines, static_cast<std::uint64_t>(n));
    EXPECT_EQ(b_after.runs - b_before.runs, 1u);
    EXPECT_EQ(b_after.lines - b_before.lines, want_ids.size());
    std::string seen = "saw ";
    for (std::size_t i = 0; i < want_seen.size(); ++i) seen += (i ? "," : "") + want_seen[i];
    auto all = logged("b-see", "saw ");
    ASSERT_EQ(all.size(), saw + 1);
    EXPECT_EQ(all.back(), seen);
    saw = all.size();
  }
  EXPECT_TRUE(logged("a-edit", plugins::kMiddlewareLate).empty());
  EXPECT_TRUE(logged("b-see", plugins::kMiddlewareLate).empty());
  EXPECT_EQ(hook->waiting(), 0u);
}

// A plugin too busy to answer a big batch in its time: the whole batch goes on without it,
// unchanged by it (one warning in its console, none in the next plugin's, which still gets
// every line at once); later batches pass it over at once while it holds that request, and
// its late answer changes nothing. Once it has answered, it is asked again.
TEST_F(HookTest, ABigBatchGoesOnWithoutABusyMiddleware) {
  start("a-busy", "chats.use(function() return false end)", {"chat.middleware"});
  start("b-shout", "chats.use(function(m) return m.text:upper() end)", {"chat.middleware"});
  auto busy = mgr->loaded_runs([](plugins::PluginShared& s) { return s.id == "a-busy"; });
  auto shout = mgr->loaded_runs([](plugins::PluginShared& s) { return s.id == "b-shout"; });
  ASSERT_EQ(busy.size(), 1u);
  ASSERT_EQ(shout.size(), 1u);
  auto shout_passes = [&] { return shout[0].shared->stats_snapshot().callbacks; };
  auto shout_lines = [&] { return shout[0].shared->stats_snapshot().middleware_in; };
  auto batch = [](const std::string& tag, int n) {
    std::vector<live::ChatMessage> in;
    for (int i = 0; i < n; ++i) in.push_back(line(tag + std::to_string(i), "line " + std::to_string(i)));
    return in;
  };
  auto shouted = [](const std::vector<live::ChatMessage>& in, const std::vector<live::ChatMessage>& out) {
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, in[i].id);
      EXPECT_EQ(plugins::chat::message_text(out[i]), "LINE " + std::to_string(i) + ":WAVE:");
    }
  };
  // The line's own limit is set from the app's clock when it starts to run, a moment after it
  // is sent: it logs first, so that the clock moves only once that limit is set.
  plugins::manager::PluginManager::send_to_run(busy[0],
                                               plugins::msg::Repl{"log.info('running') while true do end", nullptr});
  for (auto until = std::chrono::steady_clock::now() + 10s;
       logged("a-busy", "running").empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_EQ(logged("a-busy", "running").size(), 1u);
  auto passes = shout_passes();
  auto lines = shout_lines();

  auto in = batch("x", 100);
  asio::io_context io;
  auto fut = asio::co_spawn(io, hook->middleware("v", in, false), asio::use_future);
  while (hook->waiting() == 0) io.run_one_for(10ms);
  clock.advance(plugins::kMiddlewareBudget + 100ms);
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  shouted(in, fut.get());
  EXPECT_EQ(hook->waiting(), 0u);
  EXPECT_EQ(logged("a-busy", plugins::kMiddlewareLate).size(), 1u);
  EXPECT_TRUE(logged("b-shout", plugins::kMiddlewareLate).empty());
  settle("b-shout");
  EXPECT_EQ(shout_passes() - passes, 1u);
  EXPECT_EQ(shout_lines() - lines, 100u);

  // Still holding that request: passed over at once, with the same line, without waiting.
  auto next = batch("y", 60);
  shouted(next, pass(next));
  EXPECT_EQ(logged("a-busy", plugins::kMiddlewareLate).size(), 2u);
  settle("b-shout");
  EXPECT_EQ(shout_passes() - passes, 2u);

  clock.advance(1s);  // the console call meets its own limit, and the plugin reads its queue again
  settle("a-busy");
  // Its late answer went nowhere, and it is asked again: now it drops every line, so the
  // plugin after it is not asked.
  EXPECT_TRUE(pass(batch("z", 50)).empty());
  settle("b-shout");
  EXPECT_EQ(shout_passes() - passes, 2u);
  EXPECT_EQ(logged("a-busy", plugins::kMiddlewareLate).size(), 2u);
  EXPECT_EQ(hook->waiting(), 0u);
}

// What a middleware function leaves behind (its answer, the line table) is the plugin's own:
// a metatable on it must not run where nothing would catch its error or the watchdog's.
TEST_F(HookTest, MetatablesOnWhatAMiddlewareLeavesNeverRunOutsideItsGuardedCall) {
  enum class Outcome { Kept, Changed, Dropped };
  struct Case {
    const char* name;
    const char* main;
    Outcome outcome;
    const char* text = "";
  } cases[] = {
      {"an answer whose __index raises",
       "chats.use(function(m) return setmetatable({}, {__index = function() error('no') end}) end)", Outcome::Kept},
      {"an answer whose __index never ends",
       "chats.use(function(m) return setmetatable({}, {__index = function() while true do end end}) end)",
       Outcome::Kept},
      {"an answer whose drop and text lie behind an __index",
       "chats.use(function(m) return setmetatable({}, {__index = {drop = true, text = 'x'}}) end)", Outcome::Kept},
      {"a line table whose text went behind an __index that raises",
       "chats.use(function(m) m.text = nil; setmetatable(m, {__index = function() error('no') end}) end)",
       Outcome::Kept},
      {"a line table that refuses new fields, given a new text",
       "chats.use(function(m) m.text = nil\n"
       "  setmetatable(m, {__index = function() error('no') end, __newindex = function() error('no') end})\n"
       "  return 'new text' end)",
       Outcome::Changed, "new text"},
      {"a blocked line whose author went behind an __index that raises",
       "chats.use(function(m) m.author = setmetatable({}, {__index = function() error('no') end}); return false end)",
       Outcome::Dropped},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "meta-" + std::to_string(++n);
    start(id, c.main, {"chat.middleware"});
    auto out = pass_in_time({line("1", "hello")});
    switch (c.outcome) {
      case Outcome::Kept:
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].parts.size(), 2u);  // the emoji is still its own part
        EXPECT_EQ(plugins::chat::message_text(out[0]), "hello:wave:");
        break;
      case Outcome::Changed:
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(plugins::chat::message_text(out[0]), c.text);
        break;
      case Outcome::Dropped: EXPECT_TRUE(out.empty()); break;
    }
    // The plugin lives on and answers the next batch the same way.
    EXPECT_TRUE(mgr->running(id));
    EXPECT_EQ(pass_in_time({line("2", "hello")}).size(), out.size());
    settle(id);
    EXPECT_TRUE(logged(id, "in a chat middleware").empty());
    mgr->stop_plugin(id);
  }
}

}  // namespace
}  // namespace tessoray::test
