// Plugin windows in the whole core on the headless shell: the window a plugin opens (hidden,
// frameless, on the plugin window page, capture hiding asked before it is ever shown), its
// reveal on the app's clock or when its page is ready, the commands that act on it, a user's
// close reaching on_close, the main window taking them along, stops and reloads that close
// them before a new run can meet them, and what a plugin window's page may call.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "app/settings.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Plugins = std::vector<std::pair<std::string, std::string>>;

// Each plugin (its id and main.lua) may make windows and dashboard sections.
void write_plugins(const fs::path& data, const Plugins& plugins) {
  std::vector<TestPlugin> all;
  for (auto& [id, main] : plugins) all.push_back({id, {"ui.window", "ui.dashboard"}, main, {{"name", "Plugin " + id}}});
  install_enabled_plugins(data, all);
}

struct WindowApp {
  TempDir dir;
  std::unique_ptr<TestApp> app;
  // Capture hiding asked of each window, with whether it was visible at the time.
  std::shared_ptr<std::vector<std::pair<std::string, bool>>> hidden = std::make_shared<std::vector<std::pair<std::string, bool>>>();

  explicit WindowApp(const Plugins& plugins) {
    write_plugins(dir.path(), plugins);
    write_text(dir / "settings.json", R"({"captureHidden": true})");
    app = std::make_unique<TestApp>(dir.path(), false);
    auto* sh = &app->shell();
    settings::set_capture_protector(app->app(), [sh, hidden = hidden](App&, const std::string& label, bool on) -> Status {
      if (on) hidden->emplace_back(label, sh->window(label) && sh->window(label)->visible);
      return {};
    });
    auto r = lib::setup(app->app());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    for (auto& p : plugins) EXPECT_TRUE(manager().wait_loaded(p.first, 10s)) << p.first;
  }
  plugins::manager::PluginManager& manager() { return *app->app().state->plugins; }
  std::optional<shell::HeadlessWindow> window(const std::string& label) { return app->shell().window(label); }
  bool has_line(const std::string& id, const std::string& text) {
    if (auto sh = manager().find_running_shared(id))
      for (auto& r : sh->console_snapshot())
        if (r.message == text) return true;
    return false;
  }
  std::set<std::string> open_keys(const std::string& id) {
    auto sh = manager().find_running_shared(id);
    if (!sh) return {};
    std::lock_guard l(sh->windows_mu);
    return sh->open_windows;
  }
  // Runs `fn` on another thread while this one stands in for the main thread.
  void off_main(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    EXPECT_TRUE(app->wait_for([&] { return done.wait_for(0s) == std::future_status::ready; }, 20s));
    done.get();
  }
  // Waits until the reveal of windows opened at this clock time sleeps, then moves the clock.
  void reveal_due_after(std::chrono::milliseconds ms) {
    auto due = app->clock().now() + 3s;
    ASSERT_TRUE(app->wait_for([&] { return app->clock().has_sleeper_until(due); }));
    app->advance(ms);
  }
};

const char* kMain = R"LUA(
win = window.create({ key = "main", title = "Hello", width = 500, height = 300.4, min_width = 600,
  on_close = function() log.info("on_close ran") end,
  content = ui.column({
    ui.button("Rename", function() window.set_title("main", "Renamed") end),
    ui.button("Close", function() win:close() end),
  }) })
side = window.create({ key = "side", on_close = function() log.info("side closed") end })
)LUA";

TEST(PluginWindowsInTheApp, OpenRevealCommandsAndClose) {
  WindowApp w(Plugins{{"winp", kMain}});
  const std::string label = "plugin__winp__main";
  auto win = w.window(label);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->spec.url, "/plugin-window/");
  EXPECT_EQ(win->spec.title, "Hello");
  EXPECT_EQ(std::tuple(win->spec.width, win->spec.height, win->spec.min_width, win->spec.min_height),
            std::tuple(500, 300, 500, 160));
  EXPECT_FALSE(win->spec.decorations);
  EXPECT_FALSE(win->visible);
  EXPECT_EQ(*w.hidden, (std::vector<std::pair<std::string, bool>>{{label, false}, {"plugin__winp__side", false}}));

  // The side window's page says it is ready: it shows at once. The main one waits 3 s.
  EXPECT_TRUE(w.app->call("plugin_window_ready", {{"label", "plugin__winp__side"}}, "plugin__winp__side").ok);
  EXPECT_TRUE(w.window("plugin__winp__side")->visible);
  EXPECT_TRUE(w.window("plugin__winp__side")->focused);
  w.reveal_due_after(2999ms);
  EXPECT_FALSE(w.window(label)->visible);
  w.app->advance(1ms);
  ASSERT_TRUE(w.app->wait_for([&] { return w.window(label)->visible; }));
  EXPECT_TRUE(w.window(label)->focused);

  // A press in the window's page reaches the plugin, whose set_title renames the window.
  auto press = w.app->call("plugin_ui_event", {{"plugin", "winp"}, {"target", "window:main"}, {"handler", "h1"}}, label);
  EXPECT_TRUE(press.ok);
  ASSERT_TRUE(w.app->wait_for([&] { return w.window(label)->spec.title == "Renamed"; }));
  auto meta = w.manager().surfaces()->get_surface("winp", "window:main")->meta;
  EXPECT_EQ(meta.at("title"), "Renamed");

  // The plugin closes it: the window goes, and on_close runs once the plugin hears of it.
  w.app->call("plugin_ui_event", {{"plugin", "winp"}, {"target", "window:main"}, {"handler", "h2"}}, label);
  ASSERT_TRUE(w.app->wait_for([&] { return !w.window(label); }));
  ASSERT_TRUE(w.app->wait_for([&] { return w.has_line("winp", "on_close ran"); }));
  ASSERT_TRUE(w.app->wait_for([&] { return w.open_keys("winp") == std::set<std::string>{"side"}; }));
  EXPECT_FALSE(w.manager().surfaces()->get_surface("winp", "window:main"));

  // The main window takes the plugin's windows with it; each plugin hears of its own.
  shell::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(w.app->shell().create_window(main));
  ASSERT_TRUE(w.app->shell().destroy("main"));
  EXPECT_FALSE(w.window("plugin__winp__side"));
  ASSERT_TRUE(w.app->wait_for([&] { return w.has_line("winp", "side closed"); }));
}

TEST(PluginWindowsInTheApp, AUserCloseRunsOnCloseAndFreesTheKey) {
  WindowApp w(Plugins{{"winp", kMain}});
  ASSERT_TRUE(w.app->shell().close("plugin__winp__side"));
  ASSERT_TRUE(w.app->wait_for([&] { return w.has_line("winp", "side closed"); }));
  ASSERT_TRUE(w.app->wait_for([&] { return w.open_keys("winp") == std::set<std::string>{"main"}; }));
}

// Every run opens the same two keys; its console is its own.
const char* kReopen = R"LUA(
window.create({ key = "main", on_close = function() log.info("heard main close") end })
window.create({ on_close = function() log.info("heard w1 close") end })
log.info("opened")
)LUA";

TEST(PluginWindowsInTheApp, AReloadClosesTheOldWindowsBeforeTheNewRunOpensItsOwn) {
  WindowApp w(Plugins{{"again", kReopen}});
  const std::vector<std::string> labels{"plugin__again__main", "plugin__again__w1"};
  w.reveal_due_after(3000ms);
  for (auto& l : labels) ASSERT_TRUE(w.app->wait_for([&] { return w.window(l) && w.window(l)->visible; })) << l;

  w.off_main([&] { ASSERT_TRUE(w.manager().reload_plugin("again")); });
  ASSERT_TRUE(w.manager().wait_loaded("again", 10s));
  ASSERT_TRUE(w.app->wait_for([&] { return w.has_line("again", "opened"); }));
  // The same labels name new windows (hidden until their reveal), which the new run keeps.
  for (auto& l : labels) {
    ASSERT_TRUE(w.window(l)) << l;
    EXPECT_FALSE(w.window(l)->visible) << l;
  }
  w.app->advance(100ms);
  EXPECT_EQ(w.open_keys("again"), (std::set<std::string>{"main", "w1"}));
  for (const char* line : {"heard main close", "heard w1 close"}) EXPECT_FALSE(w.has_line("again", line)) << line;

  // A stop closes them and clears the plugin's surfaces.
  w.off_main([&] { w.manager().stop_plugin("again"); });
  for (auto& l : labels) EXPECT_FALSE(w.window(l)) << l;
  for (auto& s : w.manager().surfaces()->snapshot_surfaces()) EXPECT_NE(s.plugin, "again") << s.target;
}

TEST(PluginWindowsInTheApp, AVanishedFolderClosesItsWindows) {
  WindowApp w(Plugins{{"gone", kReopen}, {"stays", kMain}});
  fs::remove_all(w.dir / "plugins" / "gone");
  w.off_main([&] { w.manager().rescan_plugins(); });
  EXPECT_FALSE(w.window("plugin__gone__main"));
  EXPECT_FALSE(w.window("plugin__gone__w1"));
  EXPECT_TRUE(w.window("plugin__stays__main"));
  for (auto& s : w.manager().surfaces()->snapshot_surfaces()) EXPECT_EQ(s.plugin, "stays") << s.target;
}

std::string line(int id, const std::string& cmd, const std::string& window, json::object args) {
  return json::serialize(json::object{{"id", id}, {"cmd", cmd}, {"window", window}, {"args", std::move(args)}});
}

TEST(PluginWindowsInTheApp, AWindowsPageCallsOnlyItsOwnPluginsInterface) {
  TempDir dir;
  write_plugins(dir / "data", {{"alpha", "window.create({ key = 'main', content = ui.button('x', function() log.info('alpha pressed') end) })"},
                               {"beta", "plugin.settings({ title = 'B' })"}});
  const std::string own = "plugin__alpha__main";
  auto r = run_runner({"--app-data", (dir / "data").string(), "--virtual-clock"},
                      {R"({"wait_ms":1500})",
                       line(1, "plugin_ui_snapshot", own, {}),
                       line(2, "plugin_ui_snapshot", "main", {}),
                       line(3, "app_info", own, {}),
                       line(4, "plugin_ui_event", own, {{"plugin", "beta"}, {"target", "settings"}, {"handler", "h1"}}),
                       line(5, "plugin_ui_event", own, {{"plugin", "alpha"}, {"target", "window:main"}, {"handler", "h1"}}),
                       line(6, "plugin_window_ready", own, {{"label", "plugin__beta__x"}}),
                       line(7, "plugin_window_ready", own, {{"label", own}}),
                       line(8, "plugin_ui_snapshot", "plugin__", {}),
                       line(9, "plugin_list", own, {}),
                       R"({"id":10,"cmd":"plugin_ui_event","window":"plugin__alpha__main","bytes":"AAE="})",
                       line(11, "app_info", "main", {}),
                       R"({"wait_ms":500})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  auto targets = [&](int id) {
    std::vector<std::string> out;
    auto a = r.answer(id);
    if (a && a->contains("result"))
      for (auto& s : a->at("result").as_array())
        out.push_back(std::string(s.at("plugin").as_string()) + " " + std::string(s.at("target").as_string()));
    return out;
  };
  EXPECT_EQ(targets(1), (std::vector<std::string>{"alpha window:main"}));
  EXPECT_EQ(targets(2), (std::vector<std::string>{"alpha window:main", "beta settings"}));
  struct Case {
    int id;
    const char* refused;  // the command refused, or null when the call went through
  };
  const Case cases[] = {{3, "app_info"},           {4, "plugin_ui_event"},     {5, nullptr},
                        {6, "plugin_window_ready"}, {7, nullptr},              {8, "plugin_ui_snapshot"},
                        {9, "plugin_list"},         {10, "plugin_ui_event"},   {11, nullptr}};
  for (auto& c : cases) {
    auto a = r.answer(c.id);
    ASSERT_TRUE(a) << c.id;
    if (c.refused) {
      EXPECT_EQ(a->at("ok"), false) << c.id;
      EXPECT_EQ(a->at("error"), json::value("Command " + std::string(c.refused) + " not allowed by ACL")) << c.id;
    } else {
      EXPECT_EQ(a->at("ok"), true) << c.id << " " << json::serialize(*a);
    }
  }
  bool pressed = false;
  for (auto& e : r.events("plugin://log"))
    if (auto* entry = e.at("payload").as_object().if_contains("entry"))
      pressed = pressed || entry->at("message") == "alpha pressed";
  EXPECT_TRUE(pressed);
}

}  // namespace
}  // namespace tessoray::test
