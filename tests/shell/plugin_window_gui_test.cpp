// A plugin's window in the real program under its own Xvfb: a fixture plugin enabled by the
// plugins-state.json the test writes opens a real, frameless window with its title on the
// plugin window page; its page may call only its own plugin's interface; the plugin renames
// and closes it; a user's close reaches the plugin's on_close; a reload and a stop close the
// run's windows; the main window takes the rest along when it goes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "core/appdata.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

using tessoray::test::Program;

const char* kDemo = R"LUA(
local main
main = window.create({ key = "main", title = "Window demo", width = 480, height = 360,
  on_close = function() log.info("main closed") end,
  content = ui.column({
    ui.text("Hello from a plugin"),
    ui.button("Rename", function() main:set_title("Renamed by the plugin") end),
    ui.button("Close", function() main:close() end),
  }) })
window.create({ key = "second", title = "Second", on_close = function() log.info("second closed") end })
window.create({ key = "third", title = "Third", on_close = function() log.info("third closed") end })
)LUA";

void write_demo() {
  const fs::path data = tessoray::resolve_app_data_dir();
  tessoray::test::install_enabled_plugins(data, {{"windemo", {"ui.window"}, kDemo, {{"name", "Window Demo"}}}});
}

// A tenth of a second spent in the main window's page: the waits below look again after it.
void pause(Program& app) { app.eval("main", "await new Promise(r => setTimeout(r, 100)); return 1"); }

// Looks at the window list until `pred` holds for the window's entry (null when it is gone).
bool window_until(Program& app, const std::string& label, const std::function<bool(const json::value&)>& pred,
                  int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (pred(app.window_info(label))) return true;
    pause(app);
  }
  return false;
}

std::string console_text(Program& app) {
  return json::serialize(app.eval("main", "return await window.tessoray.invoke('plugin_console', {id: 'windemo'})"));
}

TEST(PluginWindowGui, APluginOpensRetitlesAndClosesARealWindow) {
  write_demo();
  Program app;
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  const std::string label = "plugin__windemo__main";
  ASSERT_TRUE(window_until(app, label, [](const json::value& w) { return w.is_object(); }));
  auto info = app.window_info(label);
  EXPECT_EQ(info.at("title"), "Window demo");
  EXPECT_EQ(info.at("decorated"), false);
  EXPECT_EQ(info.at("resizable"), true);
  EXPECT_EQ(info.at("width"), 480);
  EXPECT_EQ(info.at("height"), 360);
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", label}}).at("ok"), true);
  EXPECT_EQ(app.eval(label, "return location.pathname"), "/plugin-window/");
  EXPECT_EQ(app.eval(label, "return window.tessoray.label"), json::value(label));
  // Shown by its page's ready, or by the app 3 s after it opened.
  EXPECT_TRUE(window_until(app, label, [](const json::value& w) { return w.is_object() && w.at("visible") == true; }));

  // Its page reaches its own plugin's interface and nothing else.
  auto mine = app.eval(label, "return (await window.tessoray.invoke('plugin_ui_snapshot')).map(s => s.plugin + ' ' + s.target)");
  EXPECT_EQ(mine, json::parse(R"(["windemo window:main","windemo window:second","windemo window:third"])"));
  EXPECT_EQ(app.eval(label, "try { await window.tessoray.invoke('app_info'); return 'called'; } catch (e) { return e; }"),
            "Command app_info not allowed by ACL");
  EXPECT_EQ(app.eval(label, "try { await window.tessoray.invoke('plugin_ui_event', {plugin: 'other', target: 'x', handler: 'h1'});"
                            " return 'called'; } catch (e) { return e; }"),
            "Command plugin_ui_event not allowed by ACL");
  auto shots = fs::path(TESSORAY_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  EXPECT_EQ(app.request({{"op", "snapshot"}, {"window", label}, {"path", (shots / "plugin-window.png").string()}}).at("ok"),
            true);

  // A press in its page: the plugin renames the window, then closes it.
  auto press = [&](const char* handler) {
    return app.eval(label, std::string("await window.tessoray.invoke('plugin_ui_event', {plugin: 'windemo', target: 'window:main', handler: '") +
                               handler + "'}); return true");
  };
  ASSERT_EQ(press("h1"), true);
  EXPECT_TRUE(window_until(app, label, [](const json::value& w) { return w.is_object() && w.at("title") == "Renamed by the plugin"; }));
  ASSERT_EQ(press("h2"), true);
  EXPECT_TRUE(window_until(app, label, [](const json::value& w) { return w.is_null(); }));
  EXPECT_TRUE(window_until(app, label, [&](const json::value&) { return console_text(app).find("main closed") != std::string::npos; }));

  // The user closes the other one.
  ASSERT_EQ(app.request({{"op", "close"}, {"window", "plugin__windemo__second"}}).at("ok"), true);
  EXPECT_TRUE(window_until(app, "plugin__windemo__second", [](const json::value& w) { return w.is_null(); }));
  EXPECT_TRUE(window_until(app, label, [&](const json::value&) { return console_text(app).find("second closed") != std::string::npos; }))
      << console_text(app);

  // A reload closes the run's windows before the new run opens its own under the same keys.
  const std::string third = "plugin__windemo__third";
  ASSERT_TRUE(window_until(app, third, [](const json::value& w) { return w.is_object(); }));
  auto reloaded = app.eval("main", "return await window.tessoray.invoke('plugin_reload', {id: 'windemo'})");
  EXPECT_EQ(reloaded.at("status"), "running") << json::serialize(reloaded);
  EXPECT_TRUE(window_until(app, label, [](const json::value& w) { return w.is_object() && w.at("title") == "Window demo"; }));
  EXPECT_TRUE(window_until(app, third, [](const json::value& w) { return w.is_object(); }));
  EXPECT_EQ(console_text(app).find("closed"), std::string::npos) << console_text(app);
  // Disabling the plugin stops it and takes its windows away.
  app.eval("main", "return await window.tessoray.invoke('plugin_set_enabled', {id: 'windemo', enabled: false})");
  for (const auto& l : {label, third, std::string("plugin__windemo__second")})
    EXPECT_TRUE(window_until(app, l, [](const json::value& w) { return w.is_null(); })) << l;
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(PluginWindowGui, TheMainWindowTakesPluginWindowsAlong) {
  write_demo();
  Program app;
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok"), true);
  ASSERT_TRUE(window_until(app, "plugin__windemo__second", [](const json::value& w) { return w.is_object(); }));
  app.request({{"op", "close"}, {"window", "splash"}});
  app.eval("main", "setTimeout(() => window.tessoray.invoke('plugin:window|close'), 50); return 1");
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
