// The toolkit's stream widgets and points games from running plugins: counters, queues,
// countdowns and leaderboards with their chat commands, Dashboard boxes and overlay values,
// redeems and predictions on real points books, on the virtual clock (time zone UTC).
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "harness.hpp"
#include "points/books.hpp"
#include "points/change.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Rights for every widget feature used here. Sending to YouTube chat and notifications are left
// out, so command replies land on the console, where replies() can read them.
const json::array kAll{"chat.read", "storage", "overlay", "ui.dashboard", "points"};

// The points and viewer books belong to the fixture and not to the plugin, so balances outlive a
// restart. That is how the tests see what a stopping plugin gives back.
class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    auto pp = books_dir / "points.json";
    auto vp = books_dir / "viewers.json";
    // The books live in a temporary folder and take their time from the harness's virtual clock,
    // like the plugin itself.
    books = std::make_shared<points::PointsStore>(points::read_points_file(pp), pp, &runtime, &h.clock);
    viewers = std::make_shared<points::ViewerStore>(points::read_viewers_file(vp), vp, &runtime, &h.clock);
    // The books are handed over before start(), because some plugins already call points.add while
    // main.lua loads.
    h.platform->set_books(books, viewers);
    // Every change becomes one line such as "@Ann -20 redeem fail". The mutex guards the list
    // because changes can be reported from another thread than the one running the test.
    points::set_change_listener(*books, points::each_change([this](const json::value& v) {
      std::lock_guard l(changes_mu);
      auto& o = v.as_object();
      changes.push_back(std::string(o.at("name").as_string()) + " " + std::to_string(o.at("delta").to_number<long long>()) +
                        " " + std::string(o.at("reason").as_string()));
    }));
  }
  // The points changes since the last call, each as "<name> <delta> <reason>".
  std::vector<std::string> changed() {
    std::lock_guard l(changes_mu);
    // The exchange hands over the lines and leaves an empty list in one locked step, so a change
    // is neither lost nor returned twice.
    return std::exchange(changes, {});
  }
  // Stopping the plugin can refund an open prediction, which needs the books and calls the
  // listener above. It therefore happens before the runtime stops and before changes and its
  // mutex, declared last and so destroyed first, are gone.
  void TearDown() override {
    if (h.run) h.run->stop();
    runtime.stop();
  }
  void start(const std::string& main_lua, json::array permissions = kAll) {
    // The folder is remembered so that restart() loads the very same plugin again with what it has
    // stored.
    folder = h.write_plugin("test-plugin", {{"main.lua", main_lua}}, json::object{{"permissions", permissions}});
    restart();
  }
  // Stops the plugin (when running) and starts it again from its folder.
  void restart() {
    // On the first start nothing runs yet. Later the old run is stopped before the new one begins,
    // so its refunds are made before the new run reads any balance.
    if (h.run) h.run->stop();
    h.start(folder);
    ASSERT_TRUE(h.wait_loaded());
  }
  void chat(const std::string& text, const std::string& spec = "") {
    h.eval("test.chat([==[" + text + "]==], {" + spec + "})");
    h.advance(10ms);
  }
  // The console's "reply to" lines since the last call.
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    auto all = h.messages();
    // seen is the index of the first console line not yet looked at. Other lines are passed over
    // but still counted as seen. The prefix cut off is nine characters long.
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].starts_with("reply to ")) out.push_back(all[i].substr(9));
    seen = all.size();
    return out;
  }
  json::value panel(const std::string& id) {
    // A missing panel becomes JSON null, in which button() finds nothing, so click() reports a
    // clear failure instead of following a null pointer.
    auto s = h.run->shared().surfaces->get_surface("test-plugin", "panel:" + id);
    return s ? s->tree : json::value(nullptr);
  }
  // The click handler of the button labelled `label` in a tree, or "".
  static std::string button(const json::value& tree, const std::string& label) {
    // The search goes depth first through fields and list items and stops at the first match. When
    // several buttons share a label, as with "Winner", the earliest one in the tree is taken.
    if (tree.is_object()) {
      auto& o = tree.as_object();
      if (o.contains("type") && o.at("type") == "button" && o.contains("label") && o.at("label") == label.c_str() &&
          o.contains("on_click"))
        return std::string(o.at("on_click").at("$h").as_string());
      for (auto& [k, v] : o)
        if (auto h = button(v, label); !h.empty()) return h;
    } else if (tree.is_array()) {
      for (auto& v : tree.as_array())
        if (auto h = button(v, label); !h.empty()) return h;
    }
    return "";
  }
  void click(const std::string& panel_id, const std::string& label) {
    // The handler is looked up in the current tree for each click, since the panel may have been
    // drawn again after the last one.
    auto handler = button(panel(panel_id), label);
    ASSERT_FALSE(handler.empty()) << label << " in " << json::serialize(panel(panel_id));
    h.run->send(plugins::msg::UiEvent{"panel:" + panel_id, handler, nullptr});
    // Waiting for the queue lets the click finish before the test reads its effect. The virtual
    // clock does not move, so clicks cost no countdown or cooldown time, unlike chat().
    h.run->queue().wait_idle(5s);
  }
  std::string overlay(const std::string& name) { return h.eval("tostring(overlay.get('" + name + "'))"); }

  // The books get paths in this folder and pointers to the runtime and the clock. Members are
  // destroyed in reverse order, so these three outlive the fixture's own handles on the books.
  TempDir books_dir;
  util::Runtime runtime{1, 1};
  PluginHarness h;
  std::shared_ptr<points::PointsStore> books;
  std::shared_ptr<points::ViewerStore> viewers;
  std::filesystem::path folder;
  std::size_t seen = 0;
  std::mutex changes_mu;
  std::vector<std::string> changes;
};

constexpr const char* kCounter = R"LUA(
c = counter.create("deaths", {command = "deaths", start = 3, title = "Deaths"})
)LUA";

TEST_F(Widgets, CounterCommandsChangeItsValueBoxAndOverlay) {
  start(kCounter);
  EXPECT_EQ(overlay("deaths"), "3");
  // The rows build on each other: 3 - 2 = 1, the viewer's +5 is refused and only shows 1, a bare
  // "+" adds one, "40" sets the value, and +10 makes 50. An unknown word changes nothing and shows
  // the value; reset goes back to the start value 3. Everyone gets an answer, even without the
  // right to change it.
  struct Case {
    std::string text, spec, reply;
  } cases[] = {
      {"!deaths -2", "author = 'Mo', mod = true", "@Mo: Deaths: 1"},
      {"!deaths +5", "author = 'Viewer'", "@Viewer: Deaths: 1"},  // only a moderator may change it
      {"!deaths +", "author = 'Own', owner = true", "@Own: Deaths: 2"},
      {"!deaths 40", "author = 'Mo', mod = true", "@Mo: Deaths: 40"},
      {"!deaths +10", "author = 'Mo', mod = true", "@Mo: Deaths: 50"},
      {"!deaths bogus", "author = 'Mo', mod = true", "@Mo: Deaths: 50"},
      {"!deaths reset", "author = 'Mo', mod = true", "@Mo: Deaths: 3"},
  };
  for (auto& c : cases) {
    chat(c.text, c.spec);
    EXPECT_EQ(replies(), std::vector<std::string>{c.reply}) << c.text;
    h.advance(5s, 1s);  // past the command's cooldown
  }
  EXPECT_EQ(overlay("deaths"), "3");
  auto tree = panel("counter-deaths");
  EXPECT_NE(json::serialize(tree).find("\"text\":\"3\""), std::string::npos) << tree;
  // From 3, two steps up and one down give 4. The buttons change the same value as the chat
  // commands, so the method, the field, the overlay and the box must agree.
  click("counter-deaths", "+1");
  click("counter-deaths", "+1");
  click("counter-deaths", "-1");
  EXPECT_EQ(h.eval("c:get() .. ' ' .. c.value"), "4 4");
  EXPECT_EQ(overlay("deaths"), "4");
  EXPECT_NE(json::serialize(panel("counter-deaths")).find("\"text\":\"4\""), std::string::npos);
  EXPECT_EQ(h.eval("select(2, pcall(counter.create, '1st'))"), "counter.create: the name is a letter, then up to 31 letters, digits or _ (like \"deaths\")");
}

TEST_F(Widgets, CountersComeBackOnlyWithStorage) {
  // The second row has only chat.read, so the counter must also work without a Dashboard box or an
  // overlay. Its 9 is lost at the restart and it begins at 3 again.
  struct Case {
    json::array permissions;
    std::string after_restart;
  } cases[] = {{kAll, "9"}, {json::array{"chat.read"}, "3"}};
  for (auto& c : cases) {
    start(kCounter, c.permissions);
    h.eval("c:set(9)");
    restart();
    EXPECT_EQ(h.eval("c:get()"), c.after_restart) << json::serialize(c.permissions);
  }
}

TEST_F(Widgets, QueuesRefuseTheFullAndTheAlreadyWaiting) {
  start(R"LUA(
q = queue.create("line", {max = 1, title = "Game"})
big = queue.create("big", {join = "enter", leave = false})
)LUA");
  EXPECT_EQ(h.eval("q:join('@Ann')"), "1");
  // Names match without "@" and without regard to case, so this is the viewer already waiting. A
  // refusal returns nil, a reason and, for "already", the place in line; eval shows them separated
  // by tabs.
  EXPECT_EQ(h.eval("q:join('ann')"), "nil\talready\t1");
  // Bob is new, but the queue holds one viewer at most. For Ann the check for waiting already came
  // first, so she was told her place and not that the queue is full.
  EXPECT_EQ(h.eval("q:join('Bob')"), "nil\tfull");
  EXPECT_EQ(overlay("line_next") + "|" + overlay("line_size") + "|" + overlay("line_list"), "@Ann|1|@Ann");
  EXPECT_EQ(h.eval("tostring(q:leave('ANN')) .. ' ' .. tostring(q:leave('ann'))"), "true false");
  // An empty queue publishes empty text for the next name, not "nil", so an overlay shows a blank.
  EXPECT_EQ(overlay("line_next") + "|" + overlay("line_size"), "|0");

  chat("!join", "author = 'Ann'");
  chat("!join", "author = 'Bob'");
  EXPECT_EQ(replies(), (std::vector<std::string>{"@Ann: @Ann is #1 in the Game queue", "@Bob: The Game queue is full"}));
  chat("!leave", "author = 'Bob'");  // not waiting: no answer
  chat("!leave", "author = 'Ann'");
  EXPECT_EQ(replies(), std::vector<std::string>{"@Ann: @Ann left the Game queue"});

  // This queue has its own join word and no leave command. Three viewers can join because only
  // "line" was given a maximum of 1.
  for (auto* who : {"Ann", "Bob", "Cy"}) chat("!enter", std::string("author = '") + who + "'");
  h.advance(5s, 1s);  // past the per-viewer cooldown
  chat("!enter", "author = 'Bob'");
  EXPECT_EQ(replies().back(), "@Bob: @Bob is already #2");
  EXPECT_EQ(h.eval("big:position({id = 'UCtestcy', name = '@Cy'})"), "3");
  EXPECT_EQ(overlay("big_list"), "@Ann, @Bob, @Cy");
  // "Next" takes Ann off the front. peek may ask for more than are waiting: 5 are wanted and two
  // remain, with Bob first.
  click("queue-big", "Next");
  EXPECT_EQ(h.eval("big:peek(5)[1].name .. ' ' .. big:size()"), "@Bob 2");
  click("queue-big", "Clear");
  EXPECT_NE(json::serialize(panel("queue-big")).find("Nobody yet. Chat types !enter."), std::string::npos);
}

TEST_F(Widgets, CountdownsTickEndAndOfferARestart) {
  start(R"LUA(
out = {}
short = countdown.create("short", 90)
long = countdown.create("long", 3600)
short:on_done(function() out[#out + 1] = "done" end)
)LUA");
  // Times under an hour are written as minutes and seconds, longer ones with hours. The values are
  // published on creation, before the countdown is started.
  EXPECT_EQ(overlay("short") + " " + overlay("long") + " " + overlay("short_running"), "1:30 1:00:00 false");
  h.eval("short:start()");
  h.advance(1500ms, 500ms);
  // After 1.5 seconds 88.5 are left, shown as 89 because parts of a second round up. The added
  // minute gives 148.5 and so 149.
  EXPECT_EQ(overlay("short") + " " + overlay("short_seconds") + " " + overlay("short_running"), "1:29 89 true");
  EXPECT_NE(button(panel("countdown-short"), "Pause"), "");
  click("countdown-short", "+1 min");
  EXPECT_EQ(h.eval("short:left()"), "149");
  h.eval("short:pause()");
  // Ten seconds pass while paused and the time left stays at 149, so only running time is taken
  // off.
  h.advance(10s, 1s);
  EXPECT_EQ(h.eval("short:left() .. ' ' .. tostring(short:running())"), "149 false");
  // start with a number replaces the time left for this run only. The length given at creation
  // stays 90, which is what Restart returns to below.
  h.eval("short:start(3)");
  h.advance(3s, 500ms);
  EXPECT_EQ(h.eval("table.concat(out, ',') .. ' ' .. short:left()"), "done 0");
  EXPECT_EQ(overlay("short"), "0:00");
  // At zero there is nothing to start from, so the box has no Start button and offers Restart
  // instead.
  EXPECT_EQ(button(panel("countdown-short"), "Start"), "");
  click("countdown-short", "Restart");  // back to the full 90 seconds, running
  EXPECT_EQ(h.eval("short:left() .. ' ' .. tostring(short:running())"), "90 true");
}

TEST_F(Widgets, CountdownTickListenersHearEveryPublish) {
  start(R"LUA(
out = {}
c = countdown.create("cd", 3)
c:on_tick(function(s) out[#out + 1] = "a" .. s end)
c:on_tick(function(s) out[#out + 1] = "b" .. s end)
c:on_done(function() out[#out + 1] = "done" end)
n = counter.create("n")
function taken() local s = table.concat(out, ";") out = {} return s end
)LUA");
  // Listeners hear each change of the countdown, not only the seconds: starting, pausing, adding
  // and resetting each report the time left once. On the second that reaches zero, both tick
  // listeners are called before "done". Taking the time to zero with add while stopped reports 0
  // but not "done".
  struct Step {
    std::string code;
    std::chrono::milliseconds then;
    std::string heard;
  } steps[] = {
      {"c:start()", 0ms, "a3;b3"},
      {"", 1s, "a2;b2"},  // each tick, the listeners in the order they were added
      {"c:pause()", 5s, "a2;b2"},  // and nothing while paused
      {"c:add(-1)", 0ms, "a1;b1"},
      {"c:start()", 1s, "a1;b1;a0;b0;done"},
      {"c:reset(2)", 0ms, "a2;b2"},
      {"c:add(-5)", 0ms, "a0;b0"},  // never below nothing left
      {"c:start()", 2s, ""},        // nothing left: it doesn't start
      {"c:start(1)", 1s, "a1;b1;a0;b0;done"},
  };
  for (auto& s : steps) {
    // The second step runs no code, so whatever is heard there comes from the ticking alone.
    if (!s.code.empty()) h.eval(s.code);
    h.advance(s.then, 100ms);
    EXPECT_EQ(h.eval("taken()"), s.heard) << s.code << " then " << s.then.count() << " ms";
  }
  EXPECT_EQ(overlay("cd") + " " + overlay("cd_running"), "0:00 false");
  // The functions are named with a dot and given the object as first argument, because pcall needs
  // the function itself. The counter n exists only so that on_change can be tried in the same way.
  struct Case {
    std::string call, error;
  } refused[] = {
      {"c.on_tick, c, 5", "on_tick(function(\xE2\x80\xA6) \xE2\x80\xA6 end): give a function"},
      {"c.on_done, c, 'later'", "on_done(function(\xE2\x80\xA6) \xE2\x80\xA6 end): give a function"},
      {"n.on_change, n, nil", "on_change(function(\xE2\x80\xA6) \xE2\x80\xA6 end): give a function"},
  };
  // The three-byte ellipsis in the messages is followed by a space. A hex escape in C++ takes in
  // every hex digit after it, so an "e" placed directly behind would become part of it.
  for (auto& r : refused) EXPECT_EQ(h.eval("select(2, pcall(" + r.call + "))"), r.error) << r.call;
  // A refused listener is not kept: the countdown still runs out cleanly.
  h.eval("c:start(1)");
  h.advance(1s, 100ms);
  EXPECT_EQ(h.eval("taken()"), "a1;b1;a0;b0;done");
}

TEST_F(Widgets, WeeklyLeaderboardsStartOverOnMonday) {
  // The clock starts on Thursday 2026-01-01.
  start(R"LUA(
week = leaderboard.create("week", {reset = "weekly", size = 2})
ever = leaderboard.create("ever")
function show(b)
  local r = {}
  for _, e in ipairs(b:top()) do r[#r + 1] = e.rank .. e.name .. "=" .. e.score end
  return table.concat(r, " ")
end
)LUA");
  // Viewers may be given as a name or as a table with an id. Without an amount, add gives one
  // point, so cy has 1.
  h.eval("for _, b in ipairs({week, ever}) do b:add('Bob', 5) b:add({id = 'UCann', name = '@Ann'}, 5) b:add('cy') end");
  // The id is the same, so this adds to Ann's score and takes over her new name: 5 + 1 = 6 for
  // @Annie. Only the weekly board is changed.
  h.eval("week:add({id = 'UCann', name = '@Annie'})");
  EXPECT_EQ(h.eval("show(week)"), "1@Annie=6 2Bob=5");
  // top() stops at the board's size of 2, but the scores below it are kept: cy's point can still
  // be read. Names are found in any case, and an unknown one has no rank.
  EXPECT_EQ(h.eval("week:rank('bob') .. ' ' .. tostring(week:rank('nobody')) .. ' ' .. week:get('CY')"), "2 nil 1");
  // The overlay's third place is filled although top() lists two. A place nobody holds is empty
  // text.
  EXPECT_EQ(overlay("week_1_name") + " " + overlay("week_3_name") + " " + overlay("week_4_name") + "|", "@Annie cy |");
  h.advance(95h, 1h);  // Sunday 23:00
  EXPECT_EQ(h.eval("show(week)"), "1@Annie=6 2Bob=5");
  h.advance(9h, 1h);  // Monday 08:00
  EXPECT_EQ(h.eval("show(week)"), "");
  // The board without a reset keeps its scores over the Monday. With 5 points each, @Ann comes
  // before Bob although Bob was added first, and they get separate ranks.
  EXPECT_EQ(h.eval("show(ever)"), "1@Ann=5 2Bob=5 3cy=1");
  // Saved with its period: a restart on the same Monday keeps the new week's scores.
  h.eval("week:set('Dee', 3)");
  restart();
  EXPECT_EQ(h.eval("show(week) .. ' | ' .. show(ever)"), "1Dee=3 | 1@Ann=5 2Bob=5 3cy=1");
  EXPECT_NE(json::serialize(panel("board-ever")).find("No scores yet."), std::string::npos);
}

TEST_F(Widgets, RedeemsTakePointsAndRefundWhatFails) {
  // Each redeem ends in its own way: one works, one returns false, one raises an error, and one
  // may be used once a minute per viewer. Ann's id is the one test.chat gives the author 'Ann', so
  // her chat commands spend the 100 points added here.
  start(R"LUA(
out = {}
redeems.add({name = "Hydrate", cost = 50, cooldown = 30, description = "drink",
  on_redeem = function(ctx) out[#out + 1] = ctx.text .. "|" .. ctx.balance end})
redeems.add({name = "fail", cost = 20, on_redeem = function() return false end})
redeems.add({name = "boom", cost = 10, on_redeem = function() error("oops") end})
redeems.add({name = "solo", cost = 5, per_user = 60, on_redeem = function() end})
ann = {id = "UCtestann", name = "@Ann"}
points.add(ann, 100)
)LUA");
  // The list is sorted by cost, cheapest first, and the name "Hydrate" is kept in lower case.
  EXPECT_EQ(h.eval("(function() local r = {} for _, x in ipairs(redeems.list()) do r[#r + 1] = x.name .. x.cost end "
                   "return table.concat(r, ' ') end)()"),
            "solo5 boom10 fail20 hydrate50");
  chat("!redeem", "author = 'Ann'");
  chat("!redeem nope", "author = 'Ann'");
  chat("!redeem fail", "author = 'Ann'");
  chat("!redeem boom", "author = 'Ann'");
  // "fail" took 20 and "boom" took 10 before their handlers ran. A false result and a raised error
  // both lead to a refund, so Ann is back at 100.
  EXPECT_EQ(h.eval("points.get(ann)"), "100");  // both given back
  EXPECT_TRUE(h.wait_line([](auto& r) {
    return r.level == 3 && r.message.starts_with("redeem boom: ") && r.message.ends_with("oops");
  }));
  // The first word after the command picks the redeem and the remaining text reaches the handler
  // as ctx.text. ctx.balance is read after payment: 100 - 50 = 50.
  chat("!redeem hydrate a big glass", "author = 'Ann'");
  chat("!redeem hydrate", "author = 'Ann'");
  // "!redeems" with a name buys just like "!redeem". This is Ann's one "solo" for the minute, so
  // the next try is refused.
  chat("!redeems solo", "author = 'Ann'");
  chat("!redeem solo", "author = 'Ann'");
  chat("!redeem hydrate", "author = 'Bob'");
  auto r = replies();
  // Five of the nine messages are answered: the list, the unknown name and three cooldowns.
  // Successful and refunded redeems say nothing by themselves.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], "@Ann: Redeems: boom (10), fail (20), hydrate (50), solo (5)");
  EXPECT_EQ(r[1], "@Ann: No redeem called nope. Try: boom (10), fail (20), hydrate (50), solo (5)");
  EXPECT_TRUE(r[2].starts_with("@Ann: hydrate is cooling down: 30 s left")) << r[2];
  EXPECT_EQ(r[3], "@Ann: @Ann, you can redeem solo again in 60 s");
  // The cooldown of "hydrate" is shared, so Bob is refused although he has not used it. per_user
  // on "solo" counts each viewer alone.
  EXPECT_TRUE(r[4].starts_with("@Bob: hydrate is cooling down")) << r[4];
  // Hydrate cost 50 and solo 5, which leaves 45. The refused tries took nothing.
  EXPECT_EQ(h.eval("table.concat(out, ',') .. ' ' .. points.get(ann)"), "a big glass|50 45");
  h.advance(30s, 1s);
  chat("!redeem hydrate", "author = 'Bob'");
  // With the cooldown over, Bob gets as far as the price, which he cannot pay.
  EXPECT_TRUE(replies().back().starts_with("@Bob: @Bob: hydrate costs 50 ")) ;
  EXPECT_EQ(h.eval("tostring(redeems.remove('FAIL')) .. ' ' .. tostring(redeems.remove('fail')) .. ' ' .. #redeems.list()"),
            "true false 3");
  auto list = h.run->shared().surfaces->get_surface("test-plugin", "redeems");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->tree.at("items").as_array().size(), 3u);
  struct Case {
    std::string call, error;
  } cases[] = {
      {"redeems.add, {name = 'a b', cost = 1, on_redeem = print}", "redeems.add: a redeem's name is 1-30 letters, digits, _ or -"},
      {"redeems.add, {name = 'x', cost = 1.5, on_redeem = print}", "redeems.add: cost is a whole number of points"},
      {"redeems.add, {name = 'x', cost = 1}", "redeems.add: on_redeem = function(ctx) \xE2\x80\xA6 end"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval("select(2, pcall(" + c.call + "))"), c.error) << c.call;
}

TEST_F(Widgets, PredictionsPayTheWinnersAndGoOneAtATime) {
  start(R"LUA(
ann, bob, cy = {id = "UCtestann", name = "@Ann"}, {id = "UCtestbob", name = "@Bob"}, {id = "UCtestcy", name = "@Cy"}
for _, v in ipairs({ann, bob, cy}) do points.add(v, 1000) end
p = predictions.start({question = "Boss down?", outcomes = {"Yes", "No"}, min = 10, max = 800})
)LUA");
  // Yes holds 100 + 150 = 250 and No holds 750, so the pot of 1000 gives the 25 and 75 percent
  // checked on the overlay.
  chat("!bet 1 100", "author = 'Ann'");
  chat("!bet 1 150", "author = 'Bob'");
  chat("!bet 2 750", "author = 'Cy'");
  h.advance(1s, 100ms);  // past the per-viewer cooldown
  chat("!bet 3 10", "author = 'Ann'");
  chat("!bet 2 10", "author = 'Ann'");  // the refused bet didn't count: no cooldown
  // Ann's last two bets fail for different reasons: there is no third outcome, and she may not bet
  // on both sides. Each bet is answered in chat, accepted or not.
  EXPECT_EQ(replies(), (std::vector<std::string>{"@Ann: @Ann has 100 on Yes", "@Bob: @Bob has 150 on Yes",
                                                 "@Cy: @Cy has 750 on No", "@Ann: @Ann: pick 1 to 2",
                                                 "@Ann: @Ann: you already bet on Yes"}));
  // Called from Lua, a refused bet returns nil and the reason instead of raising an error. Five
  // points lie below the minimum of 10.
  EXPECT_EQ(h.eval("p:bet(ann, 1, 5)"), "nil\tbet 10 to 800");
  EXPECT_EQ(overlay("prediction_status") + " " + overlay("prediction_1_percent") + " " + overlay("prediction_2_percent") +
                " " + overlay("prediction_3_label") + "|",
            "Bet in chat: !bet 1-2 <points> 25 75 |");
  EXPECT_EQ(h.eval("tostring(p:lock())"), "true");
  EXPECT_EQ(h.eval("p:bet(ann, 1, 50)"), "nil\tbets are closed");
  // A locked prediction takes no more bets but still waits for its result, so a second one cannot
  // start yet.
  EXPECT_EQ(h.eval("select(2, pcall(predictions.start, {}))"),
            "predictions.start: one prediction at a time (resolve or cancel the last one)");
  click("prediction", "Winner");  // the first Winner button: outcome 1
  // Winners share the whole pot by their stakes: Ann gets 100 / 250 of 1000 = 400 and Bob 600.
  // Added to the 900 and 850 they had left, that makes 1300 and 1450. Cy's 750 is gone, leaving
  // 250.
  EXPECT_EQ(h.eval("points.get(ann) .. ' ' .. points.get(bob) .. ' ' .. points.get(cy)"), "1300 1450 250");
  EXPECT_EQ(h.eval("(function() local s = p:status() return s.status .. ' ' .. s.winner .. ' ' .. s.total end)()"),
            "resolved 1 1000");
  EXPECT_EQ(overlay("prediction_status"), "Winner: Yes");
  EXPECT_EQ(h.eval("predictions.start({outcomes = {'a', 'b', 'c'}}) == predictions.current()"), "true");
  EXPECT_EQ(h.eval("predictions.current():bet(ann, 3, 10)"), "10");
  // Cancelling returns Ann's 10 points, so she is at 1300 again. A prediction can be closed only
  // once, and the second call returns false.
  EXPECT_EQ(h.eval("tostring(predictions.current():cancel()) .. ' ' .. points.get(ann) .. ' ' .. "
                   "tostring(predictions.current():cancel())"),
            "true 1300 false");
}

TEST_F(Widgets, APredictionLeftOpenIsRefundedWhenThePluginStops) {
  start("ann = {id = 'UCtestann', name = '@Ann'}");
  // Without outcomes given, a prediction has default ones, which is why a bet on 2 is accepted.
  h.eval("points.add(ann, 1000) p = predictions.start({question = 'Who wins?'}) p:bet(ann, 2, 300)");
  EXPECT_EQ(h.eval("points.get(ann)"), "700");
  restart();
  EXPECT_EQ(h.eval("points.get(ann)"), "1000");
  // A resolved one has nothing left to give back.
  h.eval("p = predictions.start({}) p:bet(ann, 1, 100) p:resolve(2)");
  restart();
  // Nobody bet on the winning outcome 2, so the stake of 100 is not paid out. It is not given back
  // at the stop either, because the prediction was resolved.
  EXPECT_EQ(h.eval("points.get(ann)"), "900");
}

TEST_F(Widgets, PointsChangesCarryTheirReasons) {
  start(R"LUA(
ann, bob = {id = "UCtestann", name = "@Ann"}, {id = "UCtestbob", name = "@Bob"}
redeems.add({name = "fail", cost = 20, on_redeem = function() return false end})
redeems.add({name = "hug", cost = 5, on_redeem = function() end})
)LUA");
  h.eval("points.add(ann, 1000, 'start') points.add(bob, 1000, 'start')");
  // Throws away the two starting amounts, so that the lists below hold only what the redeems and
  // predictions do.
  changed();
  chat("!redeem fail", "author = 'Ann'");
  chat("!redeem hug", "author = 'Ann'");
  // A failed redeem leaves two entries, the charge and the refund. The books record both instead
  // of dropping the charge.
  EXPECT_EQ(changed(), (std::vector<std::string>{"@Ann -20 redeem fail", "@Ann 20 refund fail", "@Ann -5 redeem hug"}));

  // Paid: 300 on the winner out of a pot of 400.
  h.eval("p = predictions.start({question = 'Boss down?'}) p:bet(ann, 1, 300) p:bet(bob, 2, 100) p:resolve(1)");
  // Ann is the only winner and takes the whole pot of 300 + 100, her own stake included. Each
  // reason carries the question, so entries of different predictions can be told apart.
  EXPECT_EQ(changed(), (std::vector<std::string>{"@Ann -300 bet: Boss down?", "@Bob -100 bet: Boss down?",
                                                 "@Ann 400 won: Boss down?"}));
  // Cancelled, and left open when the plugin stops: each bet comes back.
  h.eval("p = predictions.start({question = 'Rain?'}) p:bet(bob, 1, 50) p:cancel()");
  EXPECT_EQ(changed(), (std::vector<std::string>{"@Bob -50 bet: Rain?", "@Bob 50 refund: Rain?"}));
  h.eval("p = predictions.start({question = 'Snow?'}) p:bet(ann, 2, 70)");
  EXPECT_EQ(changed(), std::vector<std::string>{"@Ann -70 bet: Snow?"});
  restart();
  EXPECT_EQ(changed(), std::vector<std::string>{"@Ann 70 refund: Snow?"});
  // Ann: 1000 - 5 for the hug, - 300 + 400 from the first prediction, gives 1095. Bob lost 100.
  // The cancelled and the interrupted bets leave no trace in the balances.
  EXPECT_EQ(h.eval("points.get(ann) .. ' ' .. points.get(bob)"), "1095 900");
}

TEST_F(Widgets, TheSettingsPanelChecksNumbersSavesAndComesBack) {
  const char* main = R"LUA(
out = {}
cfg = plugin.config({title = "Options", on_change = function(c) out[#out + 1] = c.volume .. " " .. tostring(c.loud) end,
  fields = {
    {key = "volume", label = "Volume", type = "number", default = 50, min = 0, max = 100},
    {key = "loud", type = "switch", default = true},
    {key = "greeting", default = "hi"},
  }})
)LUA";
  start(main);
  EXPECT_EQ(h.eval("cfg.volume .. ' ' .. tostring(cfg.loud) .. ' ' .. cfg.greeting"), "50 true hi");
  // The settings have their own surface without the "panel:" prefix, so panel() and click() do not
  // reach them. The tree is fetched anew each time because saving can redraw it.
  auto settings = [&] { return h.run->shared().surfaces->get_surface("test-plugin", "settings")->tree; };
  auto save = [&](json::object form) {
    auto handler = button(settings(), "Save");
    ASSERT_FALSE(handler.empty());
    // The form's values travel with the click as event data, as they do when a user presses Save.
    h.run->send(plugins::msg::UiEvent{"settings", handler, std::move(form)});
    h.run->queue().wait_idle(5s);
  };
  save({{"volume", "loud please"}, {"loud", true}});
  EXPECT_NE(json::serialize(settings()).find("Volume must be a number from 0 to 100"), std::string::npos);
  // One bad value stops the whole save: the old volume stays and on_change is not called.
  EXPECT_EQ(h.eval("cfg.volume .. ' ' .. #out"), "50 0");  // nothing taken
  save({{"volume", "70"}, {"loud", "yes"}});
  // The text "70" becomes a number. A switch is on only for a real true, so "yes" turns loud off.
  // The greeting was not in the form and keeps its default, and on_change ran once with the new
  // values.
  EXPECT_EQ(h.eval("cfg.volume .. ' ' .. tostring(cfg.loud) .. ' ' .. cfg.greeting .. ' ' .. table.concat(out, ';')"),
            "70 false hi 70 false");
  EXPECT_EQ(json::serialize(settings()).find("must be a number"), std::string::npos);
  restart();
  // The saved values win over the defaults 50 and true when main.lua calls plugin.config again.
  EXPECT_EQ(h.eval("cfg.volume .. ' ' .. tostring(cfg.loud)"), "70 false");
  EXPECT_EQ(h.eval("select(2, pcall(plugin.config, {fields = {{key = 'x', type = 'color'}}}))"),
            "plugin.config: \"x\" has an unknown type (text, number, switch, select or textarea)");
  EXPECT_EQ(h.eval("select(2, pcall(plugin.config, {fields = {{label = 'no key'}}}))"),
            "plugin.config: each field needs a key (letters, digits, _)");
}

}  // namespace
}  // namespace tessoray::test
