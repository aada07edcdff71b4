// The Plugins page and the node editor in the real program with the real pages under the
// test's own Xvfb: fixture plugins and a broken folder listed; one turned on through the
// permission dialog; its console with a typed line and call tracing; its settings panel
// reaching it; a template plugin made and turned on; a marketplace listing installed and
// deleted; the studio opened from the page, a small graph built, saved and listed; and three
// templates fed by the chat simulator.
// Screenshots of "/plugins/" and the studio go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kEcho = R"LUA(
log.info("echo is on")
plugin.settings({ title = "Echo settings", content = ui.button("Ping the plugin", function() log.info("settings pinged") end) })
)LUA";

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

// Clicks the button with this text inside the element matching `scope`.
std::string click_in(const std::string& scope, const std::string& text) {
  return "const s = document.querySelector(" + q(scope) + "); if (!s) return false; const b = [...s.querySelectorAll('button')]"
         ".find(b => b.textContent.trim() === " + q(text) + "); if (!b) return false; b.click(); return true;";
}
// Types into an input the way React hears it.
std::string type_into(const std::string& selector, const std::string& value) {
  return "const i = document.querySelector(" + q(selector) +
         "); if (!i) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
         q(value) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}
std::string text_in(const std::string& selector, const std::string& text) {
  return "(document.querySelector(" + q(selector) + ")?.innerText ?? '').includes(" + q(text) + ")";
}
std::string status_is(const std::string& id, const std::string& status) {
  return "document.querySelector('[data-card=\"plugin-" + id + "\"] [data-status]')?.dataset.status === " + q(status);
}

class PluginsPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
    auto folder = dir / "data" / "plugins" / "echo";
    fs::create_directories(folder);
    write_text(folder / "plugin.json", R"({"id": "echo", "name": "Echo", "version": "1.0.0",
                                           "permissions": ["chat.read", "ui.dashboard"]})");
    write_text(folder / "main.lua", kEcho);
    fs::create_directories(dir / "data" / "plugins" / "junk");
    cloud.put_plugin_listing({"L-shop", "shop", "Shop", "2.0.0", "Sells things.", "Pub", true, false,
                              {{"plugin.json", R"({"id": "shop", "name": "Shop", "version": "2.0.0"})"},
                               {"main.lua", "log.info('open')"}}});
  }
  void TearDown() override {
    forget_sign_in();
  }
  fakes::CloudFake cloud;
  TempDir dir;
};

TEST_F(PluginsPageE2e, ListEnableConsoleSettingsCreateInstallDeleteAndStudio) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/plugins/\"]').click(); return true;"), true);
  auto page = [&] { return json::serialize(app.eval("main", "return document.body.innerText")); };
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"plugin-echo\"]')")) << page();
  EXPECT_TRUE(app.wait_true("main", text_in("[data-broken=\"junk\"]", "there is no plugin.json in this folder")));
  EXPECT_TRUE(app.wait_true("main", status_is("echo", "disabled")));

  // Turned on through the permission dialog.
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"plugin-echo\"]", "Turn on")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input[type=checkbox]')")) << page();
  ASSERT_EQ(app.eval("main", click_in("[role=dialog]", "Turn on")), true);
  ASSERT_TRUE(app.wait_true("main", status_is("echo", "running"))) << page();

  // Its console: its own lines, a typed line's answer, and its calls once traced.
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"plugin-echo\"]", "Console")), true);
  ASSERT_TRUE(app.wait_true("main", text_in("[data-console=\"echo\"]", "echo is on"))) << page();
  ASSERT_EQ(app.eval("main", type_into("[data-console=\"echo\"] input[aria-label]", "1+41")), true);
  ASSERT_EQ(app.eval("main", click_in("[data-console=\"echo\"]", "Run")), true);
  EXPECT_TRUE(app.wait_true("main", text_in("[data-console=\"echo\"]", "42"))) << page();
  ASSERT_EQ(app.eval("main", "document.querySelector('[data-console=\"echo\"] input[type=checkbox]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-console=\"echo\"] input[type=checkbox]').checked"));
  ASSERT_EQ(app.eval("main", type_into("[data-console=\"echo\"] input[aria-label]", "json.encode({1})")), true);
  ASSERT_EQ(app.eval("main", click_in("[data-console=\"echo\"]", "Run")), true);
  EXPECT_TRUE(app.wait_true("main", text_in("[data-console=\"echo\"]", "json.encode()"))) << page();

  // Its settings panel on its card reaches it.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-plugin-settings=\"echo\"] button')")) << page();
  ASSERT_EQ(app.eval("main", click_in("[data-plugin-settings=\"echo\"]", "Ping the plugin")), true);
  EXPECT_TRUE(app.wait_true("main", text_in("[data-console=\"echo\"]", "settings pinged"))) << page();
  EXPECT_TRUE(app.snapshot("main", shot("plugins")));

  // A template plugin, made off and then turned on.
  ASSERT_EQ(app.eval("main", click_button("New plugin")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input[type=radio]')")) << page();
  ASSERT_EQ(app.eval("main", type_into("[role=dialog] input:not([type=radio])", "Made Here")), true);
  ASSERT_EQ(app.eval("main", click_in("[role=dialog]", "Make it")), true);
  ASSERT_TRUE(app.wait_true("main", status_is("made-here", "disabled"))) << page();
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"plugin-made-here\"]", "Turn on")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] input[type=checkbox]')")) << page();
  ASSERT_EQ(app.eval("main", click_in("[role=dialog]", "Turn on")), true);
  EXPECT_TRUE(app.wait_true("main", status_is("made-here", "running"))) << page();

  // A marketplace listing installed, then deleted.
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-listing=\"L-shop\"] button')")) << page();
  ASSERT_EQ(app.eval("main", click_in("[data-listing=\"L-shop\"]", "Install")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"plugin-shop\"]')")) << page();
  ASSERT_TRUE(fs::exists(dir / "data" / "plugins" / "shop" / "main.lua"));
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"plugin-shop\"]", "Delete")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=alertdialog]')"));
  ASSERT_EQ(app.eval("main", click_in("[role=alertdialog]", "Delete")), true);
  EXPECT_TRUE(app.wait_true("main", "!document.querySelector('[data-card=\"plugin-shop\"]')")) << page();
  EXPECT_FALSE(fs::exists(dir / "data" / "plugins" / "shop"));

  // The studio from the page: a small graph built, saved, and listed on the page.
  ASSERT_EQ(app.eval("main", click_button("Open the node editor")), true);
  ASSERT_TRUE(app.wait_true("plugin-studio", "(() => { try { return [...document.querySelectorAll('button')].some(b => b.textContent === 'Empty'); } catch { return false; } })()", 600));
  ASSERT_EQ(app.eval("plugin-studio", click_button("Empty")), true);
  ASSERT_EQ(app.eval("plugin-studio", type_into("input[aria-label=\"Plugin name\"]", "Block Greeter")), true);
  ASSERT_EQ(app.eval("plugin-studio", click_button("When a chat command is sent")), true);
  ASSERT_EQ(app.eval("plugin-studio", type_into("input[aria-label=\"Command\"]", "!hi")), true);
  ASSERT_EQ(app.eval("plugin-studio", click_button("Write to the console")), true);
  ASSERT_EQ(app.eval("plugin-studio", type_into("input[aria-label=\"Text\"]", "hi {user}")), true);
  ASSERT_TRUE(app.wait_true("plugin-studio", "document.body.innerText.includes('Everything is connected.')"));
  ASSERT_TRUE(app.wait_true("plugin-studio", "!!document.querySelector('.react-flow__node')"));
  EXPECT_TRUE(app.snapshot("plugin-studio", shot("plugin-studio")));
  ASSERT_EQ(app.eval("plugin-studio", click_button("Save")), true);
  EXPECT_TRUE(app.wait_true("plugin-studio", "document.body.innerText.includes('Saved “Block Greeter”')"))
      << json::serialize(app.eval("plugin-studio", "return document.body.innerText"));
  EXPECT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"plugin-block-greeter\"]')")) << page();
  EXPECT_TRUE(fs::exists(dir / "data" / "plugins" / "block-greeter" / "nodes.json"));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The window, block-list and giveaway templates made and turned on through the page's bridge,
// then fed by the chat simulator: the window counts and lists the chat, a blocked name's line
// never reaches the other plugins, and the giveaway's "Pick again" draws someone new.
TEST_F(PluginsPageE2e, TemplatesWorkWithTheChatSimulator) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto call = [&](const std::string& cmd, const json::object& args) {
    return app.eval("main", "try { return {ok: await window.tessoray.invoke(" + q(cmd) + ", " + json::serialize(args) +
                                ")}; } catch (e) { return {error: e}; }");
  };
  auto make = [&](const std::string& name, const std::string& tpl) -> std::string {
    auto made = call("plugin_create", {{"name", name}, {"template", tpl}});
    if (!made.as_object().contains("ok")) {
      ADD_FAILURE() << json::serialize(made);
      return {};
    }
    std::string id(made.at("ok").as_string());
    auto manifest = json::parse(read_text(dir / "data" / "plugins" / id / "plugin.json"));
    auto on = call("plugin_set_enabled", {{"id", id}, {"enabled", true}, {"grant", manifest.at("permissions")}});
    EXPECT_TRUE(on.as_object().contains("ok")) << json::serialize(on);
    return id;
  };
  auto chat = [&](const std::string& name, const std::string& text) {
    auto sent = call("plugin_simulate", {{"spec", json::object{{"kind", "text"}, {"name", name}, {"text", text}}}});
    EXPECT_TRUE(sent.as_object().contains("ok")) << json::serialize(sent);
  };
  auto window_id = make("Chat window", "window-demo");
  auto blocker = make("Blocker", "block-users");
  auto giveaway = make("Giveaway", "random-chat");
  ASSERT_FALSE(window_id.empty() || blocker.empty() || giveaway.empty());

  const std::string win = "plugin__" + window_id + "__chat-counter";
  auto window_text = [&] { return json::serialize(app.eval(win, "return document.body.innerText")); };
  ASSERT_TRUE(app.wait_true(win, "document.body.innerText.includes('Messages seen: 0')")) << window_text();
  chat("Ann", "hello there");
  ASSERT_TRUE(app.wait_true(win, "document.body.innerText.includes('Messages seen: 1') && "
                                 "document.body.innerText.includes('hello there')"))
      << window_text();
  EXPECT_TRUE(app.snapshot(win, shot("template-chat-window")));

  // Bob on the block list: his line is dropped before the window hears of it.
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/dashboard/\"]').click(); return true;"), true);
  const std::string blocklist = "[data-plugin-section=\"" + blocker + "/blocklist\"]";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + blocklist + " input')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  ASSERT_EQ(app.eval("main", type_into(blocklist + " input", "@Bob")), true);
  ASSERT_EQ(app.eval("main", click_in(blocklist, "Block")), true);
  ASSERT_TRUE(app.wait_true("main", text_in(blocklist, "@bob")));
  chat("Bob", "spam spam spam");
  chat("Cara", "hi from cara");
  ASSERT_TRUE(app.wait_true(win, "document.body.innerText.includes('hi from cara')")) << window_text();
  EXPECT_TRUE(app.eval(win, "return document.body.innerText.includes('Messages seen: 2') && "
                            "!document.body.innerText.includes('spam spam spam')")
                  .as_bool())
      << window_text();

  // The giveaway: a winner, then "Pick again" answered with someone not drawn before.
  const std::string picker = "[data-plugin-section=\"" + giveaway + "/picker\"]";
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('" + picker + " button')"));
  ASSERT_EQ(app.eval("main", click_in(picker, "Pick a random chatter")), true);
  const std::string winner =
      "(() => { const d = document.querySelector('[data-plugin-dialog]'); if (!d) return ''; const t = d.innerText;"
      " return t.includes('@Ann') ? 'Ann' : t.includes('@Cara') ? 'Cara' : t.includes('@Bob') ? 'Bob' : ''; })()";
  ASSERT_TRUE(app.wait_true("main", winner + " !== ''")) << json::serialize(app.eval("main", "return document.body.innerText"));
  auto first = app.eval("main", "return " + winner);
  EXPECT_TRUE(app.snapshot("main", shot("template-giveaway")));
  ASSERT_EQ(app.eval("main", click_in("[data-plugin-dialog]", "Pick again")), true);
  ASSERT_TRUE(app.wait_true("main", winner + " !== '' && " + winner + " !== " + json::serialize(first)))
      << json::serialize(first) << " " << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
