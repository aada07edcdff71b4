// What plugins draw: the surface store and its events, the tree reader's limits and edge
// cases, ui.render's targets, callbacks kept across redraws, dialogs, notifications, the
// Dashboard sections and the settings panel.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.hpp"
#include "plugins/runtime/engine.hpp"
#include "plugins/runtime/ui_surfaces.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives the registry directly against a fake platform, with no Lua plugin running. Each store
// must announce itself, and reads must come back sorted whatever order the surfaces arrived in.
TEST(UiRegistry, OrderEventsRemovalAndClearing) {
  TempDir dir;
  auto platform = std::make_shared<plugins::FakePlatform>(dir / "d");
  plugins::ui::UiRegistry reg(platform);
  // The stores arrive deliberately unsorted, b before a and window before button, so insertion
  // order can't pass for the sorted order checked below.
  reg.set_surface("b", "panel:x", json::value("b1"), nullptr);
  reg.set_surface("a", "window:w", json::value("a1"), json::object{{"title", "T"}});
  reg.set_surface("a", "button:z", json::value("a2"), nullptr);
  reg.set_surface("a", "panel:p", json::value("old"), nullptr);
  reg.set_surface("a", "panel:p", json::value("new"), json::value(1));
  std::vector<std::string> order;
  // Sorting goes by plugin first, then by the whole target string. That puts button:z before
  // panel:p before window:w for a, and b comes last.
  for (auto& s : reg.snapshot_surfaces()) order.push_back(s.plugin + " " + s.target);
  EXPECT_EQ(order, (std::vector<std::string>{"a button:z", "a panel:p", "a window:w", "b panel:x"}));
  EXPECT_EQ(reg.get_surface("a", "panel:p")->tree, json::value("new"));
  EXPECT_EQ(reg.get_surface("a", "panel:p")->meta, json::value(1));
  // Five stores leave only four records, because panel:p was stored twice and the second store
  // replaced both its tree and its meta.
  EXPECT_EQ(platform->emitted().size(), 5u);  // storing twice announces twice

  // Removing a target that was never stored must stay silent, so the count remains 5.
  reg.remove_surface("a", "panel:none");
  EXPECT_EQ(platform->emitted().size(), 5u);
  reg.clear_plugin_surfaces("a");
  auto ev = platform->emitted();
  // Clearing a drops its three surfaces and sends one removal each: 5 + 3 = 8. This has to be an
  // ASSERT because ev[5] to ev[7] are indexed next.
  ASSERT_EQ(ev.size(), 8u);
  // A removal carries a null tree and no meta key at all. The removals follow the sorted order, so
  // button:z comes first.
  EXPECT_EQ(ev[5].payload, (json::object{{"plugin", "a"}, {"target", "button:z"}, {"tree", nullptr}}));
  EXPECT_EQ(ev[6].payload.at("target"), "panel:p");
  EXPECT_EQ(ev[7].payload.at("target"), "window:w");
  ASSERT_EQ(reg.snapshot_surfaces().size(), 1u);
  EXPECT_EQ(reg.snapshot_surfaces()[0].plugin, "b");
}

const json::array kAllUi{"ui.dashboard", "ui.window", "ui.modal", "ui.notify"};

// Starts a plugin from the given main script and permission list, and returns from the constructor
// only after waiting for it to load. Tests can therefore call eval or send events straight away.
struct UiHarness : PluginHarness {
  explicit UiHarness(const std::string& main = "", json::array perms = kAllUi) {
    start_main(main, json::object{{"permissions", std::move(perms)}});
    wait_loaded();
  }
  // The error of a Lua call, or "ok".
  std::string attempt(const std::string& call) {
    // The call is pasted in as a function body, so it may hold several statements, as in "local t
    // = {} ... panel.render(t)". Whatever it returns is discarded; only success or the error text
    // comes back.
    return eval("(function() local ok, e = pcall(function() " + call + " end) return ok and 'ok' or e end)()");
  }
  // Copies the payloads of one event name in the order they were emitted. Taking the size before
  // and after a call shows whether that call announced anything.
  std::vector<json::value> events(const std::string& name) {
    std::vector<json::value> out;
    for (auto& e : platform->emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  json::value last(const std::string& name) {
    auto e = events(name);
    // Null stands for "never emitted". Callers that go on to at("tree") need at least one earlier
    // event, since at() throws on a null value.
    return e.empty() ? json::value(nullptr) : e.back();
  }
  // Plays the part of a page: posts a click or an answer, then waits up to five seconds for the
  // plugin's queue to go idle. Without the wait, a check that a line is absent could pass merely
  // because the handler hadn't run yet.
  void ui_event(const std::string& target, const std::string& handler, json::value v = nullptr) {
    run->send(plugins::msg::UiEvent{target, handler, std::move(v)});
    run->queue().wait_idle(5s);
  }
  plugins::ui::UiRegistry& surfaces() { return *run->shared().surfaces; }
  std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    // The comparison adds 1 for an exact match and 0 otherwise. It is used where a handler must
    // have run once and no more.
    for (auto& m : messages()) n += m == text;
    return n;
  }
};

TEST(UiTrees, ConversionEdgeCasesAndLimits) {
  // nest and many both count the outer table: nest(3) is t.x.x, and many(2000) holds 1,999 numbers
  // plus the table itself. In sized(400000) the last text is 400000 - 61 - 380000 = 19,939
  // characters, below the 20,000 cut that would otherwise spoil the total.
  UiHarness h(R"LUA(
function nest(n) local t = {} local cur = t for i = 1, n - 1 do cur.x = {} cur = cur.x end return t end
function many(n) local t = {} for i = 1, n - 1 do t[i] = i end return t end
-- 20 texts whose compact JSON is n bytes: brackets, quotes and commas take 61.
function sized(n) local t = {} for i = 1, 19 do t[i] = string.rep("a", 20000) end t[20] = string.rep("a", n - 61 - 380000) return t end
)LUA");
  struct Case {
    const char* tree;
    // "!" means the tree must be accepted but its content isn't compared here, which suits the
    // large trees and those holding handlers.
    const char* json;  // the tree drawn, or empty when `error` is expected
    const char* error = "";
  };
  // Three kinds of table meet here. With a type, list items become children, nils and false are
  // skipped and a stray [5] is dropped. Without one, a pure list becomes an array and a mixed
  // table an object with its number keys as text. Boost.JSON tells integers from doubles when
  // comparing, so 3.0 must arrive as the integer 3 while 2^53 must stay a double. In the size
  // error both figures read 390 because 400,001 / 1024 = 390.6 is rounded down.
  const Case cases[] = {
      {"ui.column{ ui.text('a'), false, ui.text('b') }",
       R"({"type":"column","children":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {"{ 'x', nil, 'z', type = 'row' }", R"({"type":"row","children":["x","z"]})"},
      {"{ type = 'column', children = 7 }", R"({"type":"column","children":7})"},
      {"{ type = 'column', [5] = ui.text('lost') }", R"({"type":"column"})"},
      {"{}", "[]"},
      {"{ a = 1 }", R"({"a":1})"},
      {"{ 10, 20, x = 1 }", R"({"1":10,"2":20,"x":1})"},
      {"{ [-3] = 1 }", R"({"-3":1})"},
      {"{ 1e16, 2^53, 3.0, -0.0, 1/0, 0/0 }", "[1E16,9.007199254740992E15,3,0,null,null]"},
      {"nil", "null"},
      {"{ [1.5] = 1 }", "", "a table with a number key can't be part of an interface"},
      {"{ [true] = 1 }", "", "a table with a boolean key can't be part of an interface"},
      {"{ type = 'x', co = coroutine.create(print) }", "", "a thread can't be part of an interface"},
      {"(function() local t = {} t.t = t return t end)()", "",
       "the interface is nested too deeply (or a table contains itself)"},
      {"nest(25)", "!"},
      {"nest(26)", "", "the interface is nested too deeply (or a table contains itself)"},
      {"many(2000)", "!"},
      {"many(2001)", "", "the interface has more than 2000 elements"},
      {"sized(400000)", "!"},
      {"sized(400001)", "", "the interface is too big (390 KB; the limit is 390 KB)"},
      {"{ type = 'x', f = function() end, ui.button('b', function() end), g = print }", "!"},
  };
  for (auto& c : cases) {
    // All cases draw into the same settings surface, so a refused tree is recognised by the event
    // count standing still.
    auto before = h.events("plugin://ui").size();
    auto got = h.attempt(std::string("ui.render('settings', ") + c.tree + ")");
    // A non-empty error text marks a case that must be refused. The comparison is exact, so the
    // message has to reach Lua with no prefix or position added.
    if (*c.error) {
      EXPECT_EQ(got, c.error) << c.tree;
      EXPECT_EQ(h.events("plugin://ui").size(), before) << c.tree;
      continue;
    }
    // Stops the test on failure, since last() would otherwise return the tree of an earlier case
    // and the comparison would mislead.
    ASSERT_EQ(got, "ok") << c.tree;
    auto tree = h.last("plugin://ui").at("tree");
    if (std::string(c.json) != "!") {
      EXPECT_EQ(tree, json::parse(c.json)) << c.tree;
    }
  }
  // The size of the exact limit, and the handler ids in walk order: children first.
  h.attempt("ui.render('settings', sized(400000))");
  // Shows that sized() really hits the limit and that nothing was cut on the way, so 400,000 is
  // accepted and one byte more is not.
  EXPECT_EQ(json::serialize(h.last("plugin://ui").at("tree")).size(), 400000u);
  h.attempt("ui.render('settings', { type = 'x', f = function() end, ui.button('b', function() end) })");
  auto tree = h.last("plugin://ui").at("tree");
  // f is written first in the table, yet the button inside the children gets h1 and f gets h2.
  // Functions are replaced by {"$h": id} objects, and pages send that id back.
  EXPECT_EQ(tree.at("children").at(0).at("on_click"), (json::object{{"$h", "h1"}}));
  EXPECT_EQ(tree.at("f"), (json::object{{"$h", "h2"}}));
  // Texts: cut at 20,000 characters (not bytes), broken UTF-8 replaced, keys whole.
  h.attempt("ui.render('settings', { type = 't', text = string.rep('é', 20001), [string.rep('k', 30000)] = '\\xff' })");
  tree = h.last("plugin://ui").at("tree");
  // The letter takes two bytes in UTF-8, so 20,001 of them are 40,002 bytes and the cut leaves
  // 20,000 characters, or 40,000 bytes. A cut by bytes would leave half of that.
  EXPECT_EQ(tree.at("text").as_string().size(), 40000u);
  // The lone byte 0xFF isn't valid UTF-8 and comes out as U+FFFD, which is EF BF BD. Finding it
  // under a 30,000-character key shows that keys escape the text limit.
  EXPECT_EQ(tree.at(std::string(30000, 'k')), "\xEF\xBF\xBD");
}

TEST(UiRender, TargetsPermissionsAndNames) {
  struct Case {
    const char* target;
    const char* error;
  };
  // Target names are matched exactly and with case. A bare "window:" or "panel:" counts as a
  // lookup of an empty name, so it fails as missing rather than as an unknown target. Dialogs
  // can't be drawn into from here even by id.
  const Case cases[] = {
      {"settings", "ok"},
      {"settingsx", "can't draw into \"settingsx\""},
      {"Settings", "can't draw into \"Settings\""},
      {"window", "can't draw into \"window\""},
      {"modal:m1", "can't draw into \"modal:m1\""},
      {"window:", "this plugin has no window \"\" (it may have been closed)"},
      {"window:w9", "this plugin has no window \"w9\" (it may have been closed)"},
      {"panel:", "this plugin has no dashboard section \"\""},
      {"panel:p", "ok"},
      {"page:", "ui.render() needs the \"ui.app\" permission. Add it to \"permissions\" in plugin.json."},
  };
  // The section p is registered while the plugin loads, which is why panel:p succeeds. No window
  // is opened and ui.app isn't granted, so those targets fail for two different reasons.
  UiHarness h("dashboard.section({ id = 'p' })", json::array{"ui.dashboard", "ui.window"});
  for (auto& c : cases) EXPECT_EQ(h.attempt(std::string("ui.render('") + c.target + "', ui.text('x'))"), c.error) << c.target;
  // Refused calls count too.
  EXPECT_EQ(h.run->shared().stats_snapshot().api_calls.at("ui.render"), std::size(cases));
  // The permission comes before the name.
  UiHarness bare("", json::array{});
  // The window doesn't exist either, but the plugin must hear about the missing permission first,
  // not about the name.
  EXPECT_EQ(bare.attempt("ui.render('window:nope', nil)"),
            "ui.render() needs the \"ui.window\" permission. Add it to \"permissions\" in plugin.json.");
  // Settings drawn through ui.render have no meta and don't mark the plugin.
  EXPECT_EQ(h.surfaces().get_surface("test-plugin", "settings")->meta, nullptr);
  // The flag is set by plugin.settings, as the callbacks test shows. Drawing into the same target
  // by hand leaves it false.
  EXPECT_FALSE(h.run->shared().has_settings);
  // No tree stores a null tree and keeps the record.
  EXPECT_EQ(h.attempt("ui.render('settings')"), "ok");
  // The event's null tree looks like the one sent on removal, so only the registry lookup below
  // tells an emptied surface from a removed one.
  EXPECT_EQ(h.last("plugin://ui").at("tree"), nullptr);
  EXPECT_TRUE(h.surfaces().get_surface("test-plugin", "settings"));
}

TEST(UiCallbacks, RedrawsRefusalsAndStaleHandlers) {
  // panel is left global on purpose, so that later eval calls can redraw through the same handle.
  // The three buttons receive h1, h2 and h3 in list order.
  UiHarness h(R"LUA(
panel = plugin.settings({ title = "Mine", content = ui.column{
  ui.button("one", function(v) log.info("one " .. tostring(v)) end),
  ui.button("two", function() log.info("two") end),
  ui.button("three", function() log.info("three") end) } })
)LUA");
  EXPECT_TRUE(h.run->shared().has_settings);
  EXPECT_EQ(h.last("plugin://ui").at("meta"), (json::object{{"title", "Mine"}, {"pluginName", "Test test-plugin"}}));
  // The value sent with the event becomes the handler's first argument.
  h.ui_event("settings", "h1", json::value("v"));
  EXPECT_TRUE(h.wait_message("one v"));
  // A refused redraw: the error reaches the plugin, the pages hear nothing, old handlers work.
  auto before = h.events("plugin://ui").size();
  // 2,001 items plus the table itself make 2,002 elements, just past the limit. The h3 click
  // afterwards works only if the handlers are replaced after the new tree has been accepted, not
  // before.
  EXPECT_EQ(h.attempt("local t = {} for i = 1, 2001 do t[i] = i end panel.render(t)"),
            "the interface has more than 2000 elements");
  EXPECT_EQ(h.events("plugin://ui").size(), before);
  h.ui_event("settings", "h3");
  EXPECT_TRUE(h.wait_message("three"));
  // A redraw with two handlers: numbering starts again, the third is gone, the meta stays.
  h.eval("panel.render(ui.row{ ui.button('a', function() log.info('a') end), ui.button('b', function() log.info('b') end) })");
  EXPECT_EQ(h.last("plugin://ui").at("meta").at("title"), "Mine");
  // h1 now belongs to button a. If old handlers were kept beside new ones, this click could still
  // log "one v".
  h.ui_event("settings", "h1");
  EXPECT_TRUE(h.wait_message("a"));
  h.ui_event("settings", "h3");
  EXPECT_TRUE(h.has_line("nothing is listening for h3 on settings any more (the interface changed)"));
  // Pages may report a dismissal that the plugin has no handler for. Unlike h3 above, that must
  // not leave a notice in the log.
  h.ui_event("settings", "__dismiss");
  EXPECT_FALSE(h.has_line_starting("nothing is listening for __dismiss"));
  // The name must not be reachable from plugin code; plugin.settings is the way in.
  EXPECT_EQ(h.eval("plugin.set_settings"), "nil");
}

TEST(Dialogs, SpecDefaultsAnswersAndClosing) {
  // answer copes with a nil result, so a dialog that ended without a button would log "answer nil"
  // instead of raising an error.
  UiHarness h("function answer(r) log.info('answer ' .. tostring(r and r.button)) end");
  struct Case {
    const char* spec;
    const char* meta;  // buttons, width and dismissable as the dialog's meta holds them
    const char* tree;
  };
  const Case cases[] = {
      {"{}",
       R"({"buttons":[{"id":"ok","label":"OK","primary":true,"danger":false}],"width":"md","dismissable":true})",
       R"({"type":"column"})"},
      {"{ buttons = {}, width = 'LG', dismissable = 0, body = 'hi' }",
       R"({"buttons":[{"id":"ok","label":"OK","primary":true,"danger":false}],"width":"md","dismissable":true})",
       R"({"type":"text","text":"hi"})"},
      {"{ buttons = 'x', width = 'sm', dismissable = false, body = 5, content = ui.text('c') }",
       R"({"buttons":[{"id":"ok","label":"OK","primary":true,"danger":false}],"width":"sm","dismissable":false})",
       R"({"type":"text","text":"c"})"},
      {"{ width = 'lg', buttons = { {id = 1}, {label = 'L', primary = 1, danger = true}, {}, {id = 'd'}, 'not read' } }",
       R"({"buttons":[{"id":"ok","label":"OK","primary":false,"danger":false},)"
       R"({"id":"ok","label":"L","primary":false,"danger":true},{"id":"ok","label":"OK","primary":false,"danger":false},)"
       R"({"id":"d","label":"OK","primary":false,"danger":false}],"width":"lg","dismissable":true})",
       R"({"type":"column"})"},
  };
  for (auto& c : cases) {
    // ui.modal returns the bare id; the surface target is that id behind "modal:".
    auto id = h.eval(std::string("ui.modal(") + c.spec + ")");
    auto ev = h.last("plugin://ui");
    EXPECT_EQ(ev.at("target"), json::value("modal:" + id)) << c.spec;
    auto meta = json::parse(c.meta).as_object();
    // No case sets a title, so the plugin's own name fills it. Adding both names here keeps the
    // table down to the parts that vary.
    meta["title"] = "Test test-plugin";
    meta["pluginName"] = "Test test-plugin";
    EXPECT_EQ(ev.at("meta"), meta) << c.spec;
    EXPECT_EQ(ev.at("tree"), json::parse(c.tree)) << c.spec;
  }
  // A string in first place is an error, whereas the string in fifth place in the table above was
  // left out quietly. Only part of the message is compared, since more text may surround it.
  EXPECT_EQ(h.attempt("ui.modal({ buttons = { 'x' } })").find("buttons must be a table") != std::string::npos, true);
  auto refused = h.attempt("ui.modal('x')");
  EXPECT_NE(refused.find("bad argument #1 to"), std::string::npos) << refused;
  // A 25,000-character body arrives cut.
  h.eval("ui.modal({ body = string.rep('b', 25000) })");
  EXPECT_EQ(h.last("plugin://ui").at("tree").at("text").as_string().size(), 20000u);

  // An answer reaches on_result once and ends the dialog; a second finds nothing.
  auto id = h.eval("ui.modal({ title = 'Q', on_result = answer })");
  auto target = "modal:" + id;
  h.ui_event(target, "__result", json::object{{"button", "ok"}});
  // The result object reaches on_result as a Lua table, so r.button is "ok".
  EXPECT_TRUE(h.wait_message("answer ok"));
  EXPECT_FALSE(h.surfaces().get_surface("test-plugin", target));
  EXPECT_EQ(h.last("plugin://ui"), (json::object{{"plugin", "test-plugin"}, {"target", target}, {"tree", nullptr}}));
  // Counted after the dialog's own removal event, so the repeated answer must add neither a log
  // line nor a second removal.
  auto removals = h.events("plugin://ui").size();
  h.ui_event(target, "__result", json::object{{"button", "ok"}});
  EXPECT_EQ(h.count_lines("answer ok"), 1u);
  EXPECT_EQ(h.events("plugin://ui").size(), removals);
  // ui.close ends a dialog without calling on_result; closing one that isn't open is quiet.
  id = h.eval("ui.modal({ on_result = answer })");
  EXPECT_EQ(h.attempt("ui.close('" + id + "') ui.close('nope')"), "ok");
  h.ui_event("modal:" + id, "__result", json::object{{"button", "late"}});
  EXPECT_FALSE(h.has_line("answer late"));
  // The four table dialogs and the cut body are still open, which makes five. The answered one,
  // the closed one and the two refused ones must have left no record behind.
  EXPECT_EQ(h.surfaces().snapshot_surfaces().size(), std::size(cases) + 1);  // the table's and the cut body's
  // Prelude dialogs answer through their callbacks.
  id = h.eval("ui.confirm('sure?', function(yes) log.info('confirm ' .. tostring(yes)) end)");
  // ui.confirm turns the pressed button's id into a boolean, so "yes" arrives as true.
  h.ui_event("modal:" + id, "__result", json::object{{"button", "yes"}});
  EXPECT_TRUE(h.wait_message("confirm true"));
  id = h.eval("ui.prompt('name?', 'def', function(v) log.info('prompt ' .. tostring(v)) end)");
  // ui.prompt hands over the text found under values.value, here the typed one and not the default
  // 'def'.
  h.ui_event("modal:" + id, "__result", json::object{{"button", "ok"}, {"values", json::object{{"value", "Ann"}}}});
  EXPECT_TRUE(h.wait_message("prompt Ann"));
}

TEST(Notifications, PayloadsActionsAndTheRing) {
  UiHarness h("function act(v) log.info('act ' .. tostring(v)) end");
  struct Case {
    const char* spec;
    const char* payload;  // title, message, level, duration, actions
  };
  // Durations are held between 0 and 600,000: -5 becomes 0, and infinity becomes the upper end.
  // NaN passes through and ends up as null, and the text '3000' is ignored in favour of 5000.
  // 'warn' is accepted for warning, but 'Warning' falls back to info. Action ids follow position,
  // so the empty third action is still a3, and the fourth entry is left out.
  const Case cases[] = {
      {"'hello'", R"({"title":null,"message":"hello","level":"info","duration":5000.0,"actions":[]})"},
      {"{ message = 5, level = 'warn', duration = -5 }",
       R"({"title":null,"message":"","level":"warning","duration":0.0,"actions":[]})"},
      {"{ title = 'T', level = 'Warning', duration = 10000000 }",
       R"({"title":"T","message":"","level":"info","duration":600000.0,"actions":[]})"},
      {"{ level = 'critical', duration = '3000' }",
       R"({"title":null,"message":"","level":"info","duration":5000.0,"actions":[]})"},
      {"{ level = 'success', duration = 1/0 }",
       R"({"title":null,"message":"","level":"success","duration":600000.0,"actions":[]})"},
      {"{ level = 'error', duration = 0/0 }",
       R"({"title":null,"message":"","level":"error","duration":null,"actions":[]})"},
      {"{ actions = { { label = 'A' }, { on_click = act }, {}, 'not read' } }",
       R"({"title":null,"message":"","level":"info","duration":5000.0,"actions":[{"id":"a1","label":"A"},)"
       R"({"id":"a2","label":"OK"},{"id":"a3","label":"OK"}]})"},
  };
  for (auto& c : cases) {
    auto id = h.eval(std::string("ui.notify(") + c.spec + ")");
    auto p = json::parse(c.payload).as_object();
    p["plugin"] = "test-plugin";
    p["pluginName"] = "Test test-plugin";
    // The returned id must be the one in the event, because clicks are addressed to "notify:" plus
    // that id.
    p["id"] = id;
    EXPECT_EQ(h.last("plugin://notify"), p) << c.spec;
  }
  EXPECT_EQ(h.attempt("ui.notify(5)"), "ui.notify expects a message or a table like { title = \"…\", message = \"…\" }");
  EXPECT_EQ(h.attempt("ui.notify()"), "ui.notify expects a message or a table like { title = \"…\", message = \"…\" }");
  // Notifications are only announced and never stored as surfaces.
  EXPECT_TRUE(h.surfaces().snapshot_surfaces().empty());

  // One click per notification: a2 answers once, then a1 and a2 find nothing.
  auto id = h.eval("ui.notify({ actions = { { on_click = act }, { on_click = act } } })");
  // The first click uses up the handlers of the whole notification, not just a2, so a1 then gets
  // the same notice as an outdated handler.
  h.ui_event("notify:" + id, "a2", json::value("x"));
  EXPECT_TRUE(h.wait_message("act x"));
  h.ui_event("notify:" + id, "a1", json::value("y"));
  EXPECT_FALSE(h.has_line("act y"));
  EXPECT_TRUE(h.has_line("nothing is listening for a1 on notify:" + id + " any more (the interface changed)"));

  // The ring: the 31st notification with handlers drops the first one's; notifications
  // without handlers don't count. A clicked one keeps its place until pushed out.
  UiHarness r("function act(v) log.info('act ' .. tostring(v)) end");
  std::vector<std::string> ids;
  // Fills the ring with exactly 30 entries. If the plain ones counted too, only the last 15 of
  // these ids would survive and the click on ids[2] below would find nothing.
  for (int i = 0; i < 30; ++i) {
    ids.push_back(r.eval("ui.notify({ actions = { { on_click = act } } })"));
    r.eval("ui.notify('plain')");
  }
  r.ui_event("notify:" + ids[2], "a1", json::value("third"));
  EXPECT_TRUE(r.wait_message("act third"));
  // The 31st entry pushes out ids[0]. Had the click on ids[2] freed its place, the ring would have
  // held 29, nothing would be dropped, and the first one would still answer.
  r.eval("ui.notify({ actions = { { on_click = act } } })");
  r.ui_event("notify:" + ids[0], "a1", json::value("first"));
  EXPECT_FALSE(r.has_line("act first"));
  r.ui_event("notify:" + ids[1], "a1", json::value("second"));
  EXPECT_TRUE(r.wait_message("act second"));
  // The 32nd entry pushes out ids[1]; the next one takes the place of the clicked ids[2], which
  // leaves ids[3] as the oldest and still working.
  r.eval("ui.notify({ actions = { { on_click = act } } })");
  r.eval("ui.notify({ actions = { { on_click = act } } })");  // pushes out the clicked third
  r.ui_event("notify:" + ids[3], "a1", json::value("fourth"));
  EXPECT_TRUE(r.wait_message("act fourth"));
}

TEST(DashboardSections, IdsLimitsMetaAndRemoval) {
  UiHarness h;
  // Without an id, one is made up that starts with "s". It counts towards the limit of ten like a
  // chosen one.
  auto id = h.eval("dashboard.section({}).id");
  EXPECT_TRUE(id.starts_with("s"));
  EXPECT_EQ(h.last("plugin://ui"),
            (json::object{{"plugin", "test-plugin"},
                          {"target", "panel:" + id},
                          {"tree", json::object{{"type", "column"}}},
                          {"meta", json::object{{"title", "Test test-plugin"},
                                                {"pluginName", "Test test-plugin"},
                                                {"size", "half"},
                                                {"height", nullptr}}}}));
  struct Case {
    const char* spec;
    const char* size;
    json::value height;
  };
  // Heights are rounded, with 300.5 going up to 301, and held between 120 and 900. NaN slips past
  // that range and becomes 0, while a text height counts as none. 'wide' is accepted for full, but
  // 'Full' falls back to half. Reusing the id 'a' redraws one section, so the six cases use up a
  // single place.
  const Case cases[] = {
      {"{ id = 'a', size = 'wide', height = 50 }", "full", 120},
      {"{ id = 'a', size = 'Full', height = 1000 }", "half", 900},
      {"{ id = 'a', size = 'full', height = 300.5 }", "full", 301},
      {"{ id = 'a', height = 300.4 }", "half", 300},
      {"{ id = 'a', height = '300' }", "half", nullptr},
      {"{ id = 'a', height = 0/0 }", "half", 0},
  };
  for (auto& c : cases) {
    h.eval(std::string("dashboard.section(") + c.spec + ")");
    auto meta = h.last("plugin://ui").at("meta");
    EXPECT_EQ(meta.at("size"), c.size) << c.spec;
    EXPECT_EQ(meta.at("height"), c.height) << c.spec;
  }
  // Covers capitals, a space, the empty id and a length of 31, one over the limit. These refusals
  // take none of the ten places.
  const char* bad[] = {"'Upper'", "'a b'", "''", "string.rep('x', 31)"};
  for (auto* b : bad)
    EXPECT_EQ(h.attempt(std::string("dashboard.section({ id = ") + b + " })"),
              "a section id is 1-30 lowercase letters, digits, - or _")
        << b;
  // An id that isn't text is not an error; it is replaced by a made-up one. This is the third
  // place taken, after the first made-up id and 'a'.
  EXPECT_TRUE(h.eval("dashboard.section({ id = 5 }).id").starts_with("s"));
  // Ten ids in all (three so far): an eleventh fails, one of the ten redraws.
  for (int i = 0; i < 7; ++i) h.eval("dashboard.section({ id = 'k" + std::to_string(i) + "' })");
  EXPECT_EQ(h.attempt("dashboard.section({ id = 'eleven' })"), "a plugin may add at most 10 Dashboard sections");
  // k0 already holds a place, so the limit doesn't apply to it even with all ten in use.
  EXPECT_EQ(h.attempt("dashboard.section({ id = 'k0', title = 'again' })"), "ok");
  // A refused tree keeps its id registered.
  h.eval("dashboard.remove('k1')");
  EXPECT_FALSE(h.surfaces().get_surface("test-plugin", "panel:k1"));
  EXPECT_EQ(h.attempt("dashboard.section({ id = 'kx', content = { f = coroutine.create(print) } })"),
            "a thread can't be part of an interface");
  // The id is registered before the tree is converted, so the failed call has used the tenth place
  // although no surface exists for it.
  EXPECT_TRUE(h.run->shared().has_section("kx"));
  EXPECT_FALSE(h.surfaces().get_surface("test-plugin", "panel:kx"));
  auto before = h.events("plugin://ui").size();
  EXPECT_EQ(h.attempt("dashboard.remove('never')"), "ok");
  EXPECT_EQ(h.events("plugin://ui").size(), before);
  // The handle redraws and removes.
  h.eval("local s = dashboard.section({ id = 'kx' }) s:render(ui.text('r'))");
  EXPECT_EQ(h.last("plugin://ui").at("tree"), (json::object{{"type", "text"}, {"text", "r"}}));
}

}  // namespace
}  // namespace tessoray::test
