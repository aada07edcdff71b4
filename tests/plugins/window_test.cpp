// A plugin's own windows: what window.create asks of the platform (defaults, clamps, key
// rules), the limit of six, a second create of an open key, closing and "__closed", a window
// that could not be opened, titles, and the handle's methods.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.hpp"
#include "plugins/runtime/engine.hpp"
#include "plugins/runtime/ui_surfaces.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

struct WindowHarness : PluginHarness {
  explicit WindowHarness(json::array perms = {"ui.window"}) {
    platform->open_windows();
    start_main("", json::object{{"name", "Window Maker"}, {"permissions", std::move(perms)}});
    wait_loaded();
  }
  // The error of a Lua call, or "ok".
  std::string attempt(const std::string& call) {
    return eval("(function() local ok, e = pcall(function() " + call + " end) return ok and 'ok' or e end)()");
  }
  std::vector<plugins::FakePlatform::WindowCall> calls(const std::string& what) {
    std::vector<plugins::FakePlatform::WindowCall> out;
    for (auto& c : platform->window_calls())
      if (c.what == what) out.push_back(c);
    return out;
  }
  std::vector<json::value> ui_events() {
    std::vector<json::value> out;
    for (auto& e : platform->emitted())
      if (e.event == "plugin://ui") out.push_back(e.payload);
    return out;
  }
  std::optional<plugins::ui::UiSurface> surface(const std::string& target) {
    return run->shared().surfaces->get_surface("test-plugin", target);
  }
  std::set<std::string> open_keys() {
    std::lock_guard l(run->shared().windows_mu);
    return run->shared().open_windows;
  }
  void closed(const std::string& key) {
    run->send(plugins::msg::UiEvent{"window:" + key, "__closed", nullptr});
    run->queue().wait_idle(5s);
  }
};

TEST(PluginWindows, DefaultsAndClamps) {
  WindowHarness h;
  EXPECT_EQ(h.eval("return window.create({}).key"), "w1");
  auto opens = h.calls("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].plugin, "test-plugin");
  EXPECT_EQ(opens[0].key, "w1");
  const auto& d = opens[0].options;
  EXPECT_EQ(d.title, "Window Maker");
  EXPECT_EQ(std::tuple(d.width, d.height, d.min_width, d.min_height), std::tuple(420.0, 520.0, 240.0, 160.0));
  EXPECT_TRUE(d.resizable);
  EXPECT_FALSE(d.always_on_top);
  auto s = h.surface("window:w1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tree, (json::object{{"type", "column"}}));
  EXPECT_EQ(s->meta,
            (json::object{{"height", 520}, {"pluginName", "Window Maker"}, {"title", "Window Maker"}, {"width", 420}}));
  // The next key counts on from the run's id sequence.
  EXPECT_EQ(h.eval("return window.create({}).key"), "w2");

  struct Case {
    const char* spec;
    double width, height, min_width, min_height;
    bool resizable = true, on_top = false;
  };
  const Case cases[] = {
      {"width = 100", 200, 520, 240, 160},
      {"width = 5000", 2400, 520, 240, 160},
      {"height = 50", 420, 120, 240, 160},
      {"height = 1e9", 420, 1800, 240, 160},
      {"min_height = 10", 420, 520, 240, 80},
      {"min_width = 3000", 420, 520, 2400, 160},
      {"min_width = 50, min_height = 5000", 420, 520, 120, 1800},
      // Fractions stay; only numbers count, and a number that is none gives the default.
      {"width = 333.5, height = '900', min_width = 0/0", 333.5, 520, 240, 160},
      {"width = -1/0, height = 1/0", 200, 1800, 240, 160},
      {"resizable = 'no', always_on_top = 1", 420, 520, 240, 160, true, false},
      {"resizable = false, always_on_top = true", 420, 520, 240, 160, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto before = h.calls("open").size();
    // Closed again after each case: six are the most a plugin has at once.
    ASSERT_EQ(h.attempt("window.create({ key = 'c" + std::to_string(i) + "', " + c.spec + " })"), "ok") << c.spec;
    auto opens = h.calls("open");
    ASSERT_EQ(opens.size(), before + 1) << c.spec;
    const auto& o = opens.back().options;
    EXPECT_EQ(std::tuple(o.width, o.height, o.min_width, o.min_height),
              std::tuple(c.width, c.height, c.min_width, c.min_height))
        << c.spec;
    EXPECT_EQ(o.resizable, c.resizable) << c.spec;
    EXPECT_EQ(o.always_on_top, c.on_top) << c.spec;
    // The meta carries the same sizes, whole ones as integers.
    auto meta = h.surface("window:c" + std::to_string(i))->meta;
    EXPECT_EQ(meta.at("width"), c.width == 333.5 ? json::value(333.5) : json::value(std::int64_t(c.width))) << c.spec;
    h.closed("c" + std::to_string(i));
  }

  // A title of 150 characters (two bytes each) shows its first 100, in the window and its meta.
  h.attempt("window.create({ key = 't', title = string.rep('é', 150) })");
  EXPECT_EQ(h.calls("open").back().options.title, [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }());
  EXPECT_EQ(h.surface("window:t")->meta.at("title").as_string().size(), 200u);
}

TEST(PluginWindows, KeysLimitAndASecondCreate) {
  WindowHarness h;
  struct Case {
    const char* key;
    bool ok;
  };
  const Case keys[] = {{"'Main'", false},          {"''", false},       {"string.rep('a', 31)", false},
                       {"'a b'", false},           {"'é'", false},      {"'main-2_x'", true},
                       {"string.rep('z', 30)", true}, {"7", true}};  // a number is no key: one is made
  for (auto& k : keys) {
    auto got = h.attempt(std::string("window.create({ key = ") + k.key + " })");
    EXPECT_EQ(got, k.ok ? "ok" : "a window key is 1-30 lowercase letters, digits, - or _") << k.key;
  }
  EXPECT_EQ(h.open_keys(), (std::set<std::string>{"main-2_x", std::string(30, 'z'), "w1"}));
  EXPECT_NE(h.attempt("window.create('main')").find("bad argument #1 to 'create' (table expected, got string)"),
            std::string::npos);

  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(h.attempt(std::string("window.create({ key = '") + k + "' })"), "ok");
  EXPECT_EQ(h.attempt("window.create({ key = 'g' })"), "a plugin may have at most 6 windows open");
  EXPECT_FALSE(h.surface("window:g"));

  // An open key focuses its window whatever the count; without content nothing else changes.
  auto opens = h.calls("open").size();
  auto drawn = h.ui_events().size();
  EXPECT_EQ(h.eval("return window.create({ key = 'b', title = 'New', width = 900 }).key"), "b");
  EXPECT_EQ(h.calls("open").size(), opens);
  ASSERT_EQ(h.calls("focus").size(), 1u);
  EXPECT_EQ(h.calls("focus")[0].key, "b");
  EXPECT_EQ(h.ui_events().size(), drawn);
  EXPECT_EQ(h.surface("window:b")->meta.at("title"), "Window Maker");
  // With content it redraws the tree.
  h.attempt("window.create({ key = 'b', content = ui.text('again') })");
  EXPECT_EQ(h.calls("focus").size(), 2u);
  EXPECT_EQ(h.surface("window:b")->tree, (json::object{{"type", "text"}, {"text", "again"}}));
  EXPECT_EQ(h.calls("open").size(), opens);

  // A closed window frees its place.
  h.closed("a");
  EXPECT_EQ(h.attempt("window.create({ key = 'g' })"), "ok");
  EXPECT_EQ(h.calls("open").back().key, "g");
}

TEST(PluginWindows, CloseRunsOnCloseOnceAndFreesTheKey) {
  WindowHarness h;
  h.eval(R"LUA(
closes = 0
win = window.create({ key = 'main', title = 'Kept', on_close = function() closes = closes + 1 end,
                      content = ui.button('go', function() log.info('pressed') end) })
return 1
)LUA");
  // A redraw without a meta keeps the title, and without on_close keeps the old one.
  h.eval("win:render(ui.text('second')) return 1");
  auto s = h.surface("window:main");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tree, (json::object{{"type", "text"}, {"text", "second"}}));
  EXPECT_EQ(s->meta.at("title"), "Kept");

  h.eval("win:close() return 1");
  ASSERT_EQ(h.calls("close").size(), 1u);
  EXPECT_EQ(h.calls("close")[0].key, "main");
  EXPECT_EQ(h.eval("return closes"), "0");  // the window hasn't gone yet
  EXPECT_EQ(h.open_keys(), (std::set<std::string>{"main"}));
  h.closed("main");
  EXPECT_EQ(h.eval("return closes"), "1");
  EXPECT_TRUE(h.open_keys().empty());
  EXPECT_FALSE(h.surface("window:main"));
  EXPECT_EQ(h.ui_events().back(), (json::object{{"plugin", "test-plugin"}, {"target", "window:main"}, {"tree", nullptr}}));
  EXPECT_EQ(h.attempt("ui.render('window:main', ui.text('x'))"),
            "this plugin has no window \"main\" (it may have been closed)");
  // A second report of the same window runs nothing.
  h.closed("main");
  EXPECT_EQ(h.eval("return closes"), "1");
  // The key opens a new window.
  EXPECT_EQ(h.attempt("window.create({ key = 'main' })"), "ok");
  EXPECT_EQ(h.calls("open").size(), 2u);
}

TEST(PluginWindows, AWindowThatCannotOpenLeavesNoTrace) {
  WindowHarness h;
  h.platform->open_windows("the display is gone");
  EXPECT_EQ(h.attempt("window.create({ key = 'x', on_close = function() log.info('closed') end,"
                      " content = ui.button('b', function() end) })"),
            "couldn't open the window: the display is gone");
  EXPECT_TRUE(h.open_keys().empty());
  EXPECT_FALSE(h.surface("window:x"));
  EXPECT_EQ(h.attempt("ui.render('window:x', ui.text('x'))"), "this plugin has no window \"x\" (it may have been closed)");
  h.closed("x");
  EXPECT_FALSE(h.has_line("closed"));
  // The pages heard of the drawing and of its end.
  auto ev = h.ui_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].at("tree"), nullptr);

  // A tree the reader refuses opens nothing.
  h.platform->open_windows();
  EXPECT_EQ(h.attempt("window.create({ key = 'y', content = { [true] = 1 } })"),
            "a table with a boolean key can't be part of an interface");
  EXPECT_EQ(h.calls("open").size(), 1u);
  EXPECT_TRUE(h.open_keys().empty());
}

TEST(PluginWindows, TitlesFocusAndKeysThatNameNoWindow) {
  WindowHarness h;
  h.eval("local w = window.create({ key = 'k', content = ui.text('t') }) w:set_title(string.rep('x', 150))"
         " w.focus() w.set_title('dot') return 1");
  auto titles = h.calls("title");
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].title, std::string(100, 'x'));
  EXPECT_EQ(titles[1].title, "dot");
  auto s = h.surface("window:k");
  EXPECT_EQ(s->meta.at("title"), "dot");
  EXPECT_EQ(s->tree, (json::object{{"type", "text"}, {"text", "t"}}));
  EXPECT_EQ(h.calls("focus").size(), 1u);

  // Keys of no window: the platform is asked (it finds nothing), the plugin gets no error and
  // no surface appears.
  auto drawn = h.ui_events().size();
  EXPECT_EQ(h.attempt("window.close('nope') window.set_title('nope', 'x') window.focus('nope')"), "ok");
  EXPECT_FALSE(h.surface("window:nope"));
  EXPECT_EQ(h.ui_events().size(), drawn);
  EXPECT_EQ(h.calls("close").back().key, "nope");
  EXPECT_NE(h.attempt("window.set_title('k')").find("bad argument #2 to 'set_title'"), std::string::npos)
      << h.attempt("window.set_title('k')");
}

TEST(PluginWindows, NeedTheirPermission) {
  WindowHarness h(json::array{"ui.dashboard"});
  for (const char* call : {"window.create({})", "window.close('a')", "window.focus('a')", "window.set_title('a', 'b')"})
    EXPECT_TRUE(h.attempt(call).find("needs the \"ui.window\" permission") != std::string::npos) << call;
  EXPECT_TRUE(h.platform->window_calls().empty());
  EXPECT_TRUE(h.open_keys().empty());
}

}  // namespace
}  // namespace tessoray::test
