// What a plugin draws, in the real program with the real pages under its own Xvfb, signed in
// through the cloud stand-in: a fixture plugin enabled by the plugins-state.json the test writes
// draws a Dashboard section; a real click on its button reaches the plugin's callback with the
// section's input value, and the plugin's redraw shows it; hostile text in the tree shows as
// text, and an https link opens through the opener; the notification the click raises shows as
// a toast whose action reaches the plugin, which opens a dialog whose answer reaches `on_result`
// once; the program then quits cleanly.
// Screenshots go to the build folder.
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

// Counts clicks with the name typed in the section; each click notifies with an action that
// asks a question in a dialog; the answers and how often `on_result` ran are drawn back.
constexpr const char* kPlugin = R"LUA(
local clicks, who, answers, results = 0, "", "none", 0
local draw
local function ask()
  ui.modal({ title = "Keep counting?", dismissable = false,
             buttons = { { id = "no", label = "Stop" }, { id = "yes", label = "Keep going", primary = true } },
             on_result = function(r) results = results + 1; answers = tostring(r.button); draw() end })
end
draw = function()
  dashboard.section({ id = "counter", title = "Click counter", size = "full", content = ui.column({
    ui.text("Clicks: " .. clicks .. " by " .. who .. "; answer " .. answers .. " (" .. results .. ")"),
    ui.input({ name = "who", label = "Who", value = "ada" }),
    ui.button({ label = "Count me", variant = "primary", on_click = function(form)
      clicks = clicks + 1
      who = tostring(form and form.who)
      draw()
      ui.notify({ title = "Counted", message = "Click " .. clicks, duration = 0,
                  actions = { { label = "Ask me", on_click = ask } } })
    end }),
    ui.text("<img src=x onerror=\"document.title='pwned'\"><script>document.title='pwned'</script>"),
    ui.link("not a link", "javascript:document.title='pwned'"),
    ui.link("Plugin docs", "https://docs.example/counter"),
  }) })
end
draw()
)LUA";

class PluginUiE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
    write_plugin();
  }
  void TearDown() override {
    forget_sign_in();
  }

  void write_plugin() {
    install_enabled_plugins(dir / "data", {{"counter",
                                            {"ui.dashboard", "ui.notify", "ui.modal"},
                                            kPlugin,
                                            {{"name", "Counter"}, {"main", "main.lua"}}}});
  }

  fakes::CloudFake cloud;
  TempDir dir;
};

// The section's text as a script expression.
const std::string kSection = "document.querySelector('[data-plugin-section=\"counter/counter\"]')";
std::string section_says(const std::string& text) {
  return "(" + kSection + "?.innerText ?? '').includes(" + json::serialize(json::value(text)) + ")";
}

TEST_F(PluginUiE2e, SectionClickToastActionAndDialogReachThePlugin) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));

  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/dashboard/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", section_says("Clicks: 0 by ; answer none (0)")))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_EQ(app.eval("main", "return " + kSection + ".querySelector('h2').textContent"), "Click counter");

  // The hostile text is on screen as text; nothing in it ran and no link was made of the script address.
  EXPECT_TRUE(app.wait_true("main", section_says("<script>document.title='pwned'</script>")));
  EXPECT_EQ(app.eval("main", "return " + kSection + ".querySelectorAll('script, img, a[href]').length"), 0);
  EXPECT_FALSE(app.eval("main", "return " + has_button("not a link")).as_bool());
  app.eval("main", kSection + ".scrollIntoView({block: 'center'}); return true;");
  EXPECT_TRUE(app.snapshot("main", shot("plugin-section")));

  // An https link opens through the opener, in the browser; the app's page stays where it is.
  ASSERT_EQ(app.eval("main", click_button("Plugin docs")), true);
  // The opener writes its record on the window's thread: each round trip to the page lets it.
  bool opened = false;
  for (int i = 0; i < 300 && !opened; ++i) {
    opened = read_text(dir / "opened.txt").find("https://docs.example/counter\n") != std::string::npos;
    if (!opened) app.eval("main", "return true");
  }
  EXPECT_TRUE(opened) << read_text(dir / "opened.txt");
  EXPECT_EQ(app.eval("main", "return location.pathname"), "/dashboard/");

  // A real click on the plugin's button: the callback gets the input's value and redraws.
  ASSERT_TRUE(real_click(app, "main", "[data-plugin-section=\"counter/counter\"] button.pu-button"));
  ASSERT_TRUE(app.wait_true("main", section_says("Clicks: 1 by ada; answer none (0)")))
      << json::serialize(app.eval("main", "return " + kSection + "?.innerText"));
  EXPECT_NE(app.eval("main", "return document.title"), "pwned");

  // Its notification is a toast; the action closes it and reaches the plugin, which opens a dialog.
  ASSERT_TRUE(app.wait_true("main", has_button("Ask me")));
  EXPECT_TRUE(app.eval("main", "return document.body.innerText.includes('Click 1')").as_bool());
  EXPECT_TRUE(app.snapshot("main", shot("plugin-toast")));
  ASSERT_EQ(app.eval("main", click_button("Ask me")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-plugin-dialog]') && " + has_button("Keep going")));
  EXPECT_FALSE(app.eval("main", "return " + has_button("Ask me")).as_bool()) << "the toast stayed after its action";
  // It shows over the middle of the window, not somewhere below the page.
  EXPECT_TRUE(app.eval("main",
                       "const r = document.querySelector('[data-plugin-dialog]').getBoundingClientRect();"
                       "return r.top > 0 && r.bottom < innerHeight && Math.abs((r.left + r.right) / 2 - innerWidth / 2) < 2;")
                  .as_bool());
  // Not dismissable: Escape leaves it open.
  app.eval("main", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
  EXPECT_TRUE(app.eval("main", "return !!document.querySelector('[data-plugin-dialog]')").as_bool());
  EXPECT_TRUE(app.snapshot("main", shot("plugin-dialog")));

  // Two presses in a row: the dialog goes at the first, and on_result runs once.
  ASSERT_EQ(app.eval("main",
                     "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Keep going');"
                     "b.click(); b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", section_says("answer yes (1)")))
      << json::serialize(app.eval("main", "return " + kSection + "?.innerText"));
  EXPECT_FALSE(app.eval("main", "return !!document.querySelector('[data-plugin-dialog]')").as_bool());
  // Quitting with a plugin running ends the program cleanly (its stop reports to what is still there).
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
