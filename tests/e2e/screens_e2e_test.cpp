// Every screen of the main window in the real program, at the usual window size and its smallest:
// the content scrolled to its end with the X server's wheel leaves the title bar and the sidebar
// where they were (the document itself never scrolls, and no band opens under the sidebar), and
// one screenshot per screen and size is written to the build folder's "screens" folder to be
// looked at. Each screen is also read by axe-core (no serious or critical finding), its text boxes
// checked against their siblings (overlapping or with no room between) and their own boxes, its
// headings against the room round them, its empty bands, its fields side by side against each
// other, the words in its pills and buttons against their box, its panes side by side against
// their row,
// its controls against the toolkit's look (page_checks.js), and, at the usual size,
// walked with the Tab key: every control reached, each with a ring. The chat pop-out, a plugin's
// window and the phone remote's page (in headless Chromium, as a phone's browser) get the same
// checks.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser.hpp"
#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// axe-core from the pages' dev dependencies and this folder's checks, run as one script that
// leaves both on the page's window.
const std::string& checks_script() {
  static const std::string s = [] {
    const fs::path root = TESSORAY_SOURCE_DIR;
    std::string axe = file_text(root / "web/node_modules/axe-core/axe.min.js");
    std::string checks = file_text(root / "tests/e2e/page_checks.js");
    if (axe.empty() || checks.empty()) return std::string();
    return axe + "\n;" + checks + "\nreturn true;";
  }();
  return s;
}

// axe-core's serious and critical findings, then the overlaps and overflows, neighbours with no
// room between them, panes side by side that don't end together, empty bands, headings nearer the
// box above than their own content, fields side by side that don't start together, words off the
// middle of their pill or button, and the controls left in the toolkit's look: one line each.
const std::string kFindings =
    "const r = await axe.run(document, {resultTypes: ['violations']});"
    " const axeFound = r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')"
    "   .map(v => v.impact + ' ' + v.id + ': ' + v.help + ' at ' + v.nodes.slice(0, 4).map(n => n.target.join(' ')).join(', '));"
    " return [...axeFound, ...window.__pageChecks.overlaps(), ...window.__pageChecks.overflows(), ...window.__pageChecks.crowded(),"
    "   ...window.__pageChecks.panes(), ...window.__pageChecks.bands(), ...window.__pageChecks.headingRoom(),"
    "   ...window.__pageChecks.fieldTops(), ...window.__pageChecks.centredWords(),"
    "   ...(await window.__pageChecks.nativeControls())];";

std::string lines_of(const json::value& v) {
  std::string out;
  if (v.is_array())
    for (const auto& l : v.as_array()) out += "\n  " + (l.is_string() ? std::string(l.as_string()) : json::serialize(l));
  else
    out = json::serialize(v);
  return out;
}

// A window's page read by the checks (injected once per page load).
void check_window(Program& app, const std::string& window, const std::string& name) {
  ASSERT_FALSE(checks_script().empty()) << "axe-core isn't in web/node_modules (npm ci in web/)";
  if (app.eval(window, "return !!window.axe && !!window.__pageChecks") != true) {
    ASSERT_EQ(app.eval(window, checks_script()), true) << name;
  }
  auto found = app.eval(window, kFindings);
  EXPECT_TRUE(found.is_array() && found.as_array().empty()) << name << ":" << lines_of(found);
}

std::string screen_shot(const std::string& name) {
  fs::create_directories(TESSORAY_SCREENS);
  return (fs::path(TESSORAY_SCREENS) / (name + ".png")).string();
}

// The X window that shows the main window's page: the program's visible window of that size.
// Where the frame's parts are, and whether the document scrolled.
const std::string kFrameBoxes =
    "const t = document.querySelector('header.titlebar').getBoundingClientRect();"
    " const s = document.querySelector('nav.sidebar').getBoundingClientRect();"
    " const c = document.querySelector('main.content');"
    " return {titleTop: t.top, sideTop: s.top, sideBottom: s.bottom, height: window.innerHeight,"
    " documentScroll: document.scrollingElement.scrollTop, documentHeight: document.scrollingElement.scrollHeight,"
    " paneScroll: c.scrollTop,"
    " paneRoom: c.scrollHeight - c.clientHeight};";

// The main window's usual size and its smallest (the window keeps to its minimum size).
constexpr std::array<std::pair<int, int>, 2> kSizes = {std::pair{1360, 840}, std::pair{1100, 700}};

void resize(Program& app, const std::string& x_window, int w, int h) {
  ASSERT_FALSE(x_window.empty());
  output_of("xdotool windowsize " + x_window + " " + std::to_string(w) + " " + std::to_string(h));
  ASSERT_TRUE(app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " + std::to_string(h)))
      << json::serialize(app.eval("main", "return [window.innerWidth, window.innerHeight]"));
}

// Writes into the text field of `label` inside `scope` as typing would (the field's own setter,
// then its input event).
std::string type_into(const std::string& scope, const std::string& label, const std::string& text) {
  const auto js = [](const std::string& v) { return json::serialize(json::value(v)); };
  return "const l = [...document.querySelectorAll(" + js(scope + " label") + ")].find(l => l.textContent === " + js(label) +
         "); const i = l && document.getElementById(l.htmlFor); if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(text) + ");"
         " i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

class ScreensE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override { forget_sign_in(); }

  // Scrolls the content pane to its end with the wheel over it, checks the frame, takes the shot.
  void look(Program& app, const std::string& x_window, const std::string& name, bool keyboard) {
    // Drawn and settled: two frames after the page's heading is there.
    ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('main.content h1')")) << name << ": " << page_text(app);
    app.eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    ASSERT_TRUE(app.snapshot("main", screen_shot(name)));
    auto size = app.eval("main", "return [window.innerWidth, window.innerHeight]");
    const int w = static_cast<int>(size.at(0).to_number<double>()), h = static_cast<int>(size.at(1).to_number<double>());
    const std::string wheel = "xdotool mousemove --window " + x_window + " " + std::to_string(220 + (w - 220) / 2) + " " +
                              std::to_string(h / 2) + " click --repeat 60 --delay 1 5 2>&1";
    output_of(wheel);
    // The wheel's events reach the page after the command ended: wait for the pane at its end.
    // A document that scrolls instead ends the wait at once, for the checks below to say so.
    EXPECT_TRUE(app.wait_true("main", "((c) => c.scrollTop + c.clientHeight >= c.scrollHeight - 2)"
                                      "(document.querySelector('main.content')) || document.scrollingElement.scrollTop > 0"))
        << name;
    auto boxes = app.eval("main", kFrameBoxes);
    ASSERT_TRUE(boxes.is_object()) << name;
    auto n = [&](const char* k) { return boxes.at(k).to_number<double>(); };
    EXPECT_EQ(n("documentScroll"), 0) << name << ": the document scrolled " << json::serialize(boxes);
    // Nothing reaches below the window: a document taller than it is what lets the frame scroll away.
    EXPECT_LE(n("documentHeight"), n("height")) << name << ": the document is taller than the window " << json::serialize(boxes);
    EXPECT_NEAR(n("titleTop"), 0, 1) << name << ": the title bar moved " << json::serialize(boxes);
    EXPECT_NEAR(n("sideTop"), 40, 1) << name << ": the sidebar moved " << json::serialize(boxes);
    EXPECT_NEAR(n("sideBottom"), n("height"), 1) << name << ": a band under the sidebar " << json::serialize(boxes);
    if (n("paneRoom") > 0) { EXPECT_GT(n("paneScroll"), 0) << name << ": the wheel did not scroll the content"; }
    ASSERT_TRUE(app.snapshot("main", screen_shot(name + "-end")));
    ASSERT_NO_FATAL_FAILURE(check_window(app, "main", name));
    if (keyboard) {
      ASSERT_NO_FATAL_FAILURE(walk_with_tab(app, x_window, name));
    }
  }

  // Tab from the screen's heading through every control once round: each is reached and shows a
  // ring. The keys go in rounds (a frame inside the page takes Tabs of its own); a Shift press
  // after each round tells the page its Tabs have all arrived.
  void walk_with_tab(Program& app, const std::string& x_window, const std::string& name) {
    auto count = app.eval("main", "document.querySelector('main.content h1').focus(); return window.__pageChecks.startTabRun();");
    ASSERT_TRUE(count.is_number()) << name << json::serialize(count);
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(app.eval("main", "window.__tabDone = false; document.addEventListener('keydown', function once(e) {"
                                 " if (e.key === 'Shift') { window.__tabDone = true; document.removeEventListener('keydown', once, true); } }, true);"
                                 " return true;"),
                true);
      output_of("xdotool windowfocus --sync " + x_window + " key --delay 8 --repeat 25 Tab key shift 2>&1");
      ASSERT_TRUE(app.wait_true("main", "window.__tabDone === true")) << name << ": the keys never arrived";
      auto progress = app.eval("main", "return window.__pageChecks.tabProgress()");
      ASSERT_TRUE(progress.is_object()) << name;
      if (progress.at("left") == 0 || progress.at("round") == true) break;
    }
    auto found = app.eval("main", "return window.__pageChecks.endTabRun()");
    EXPECT_TRUE(found.is_array() && found.as_array().empty()) << name << ":" << lines_of(found);
  }

  fakes::CloudFake cloud;
  TempDir dir;
};

// A sound file of `bytes` bytes in all: a WAV header and silence after it.
std::string silent_wav(std::uint32_t bytes) {
  std::string b = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t data = bytes - 44;
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  b += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
  u32(44100);
  u32(44100 * 2);
  b += std::string("\x02\x00\x10\x00", 4);  // 2 bytes a frame, 16 bits
  b += "data";
  u32(data);
  b.append(data, '\0');
  return b;
}

TEST_F(ScreensE2e, EveryScreenKeepsItsFrameAtBothSizes) {
  // A sound in the library: Sounds' rows (a name, its size, its buttons) drawn and checked; a
  // plugin running, so Plugins shows its card with its state's pill.
  write_text(dir / "data" / "sounds" / "chime.wav", silent_wav(2867));
  install_enabled_plugins(dir / "data", {{"hello", {}, "log.info('hello')", {{"name", "Hello"}}}});
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {}));
  auto links = app.eval("main", "return [...document.querySelectorAll('nav.sidebar a[href]')].map(a => a.getAttribute('href'))");
  ASSERT_TRUE(links.is_array() && links.as_array().size() > 8) << json::serialize(links);
  const std::vector<std::string> tabs = {"Account", "AI", "Appearance", "Currency", "Updates", "On this PC", "App stats", "Stream reports", "Preview & device", "Developer", "About"};
  for (auto [w, h] : kSizes) {
    const std::string id = main_x_window(app);
    ASSERT_NO_FATAL_FAILURE(resize(app, id, w, h));
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    for (const auto& l : links.as_array()) {
      const std::string route(l.as_string());
      ASSERT_EQ(app.eval("main", follow_sidebar(route)), true);
      ASSERT_TRUE(app.wait_true("main", "location.pathname === " + json::serialize(json::value(route))));
      // Each route opens at its top, whatever the one before was scrolled to.
      EXPECT_TRUE(app.wait_true("main", "document.querySelector('main.content').scrollTop === 0")) << route;
      std::string name = route == "/" ? "home" : route.substr(1, route.size() - 2);
      for (auto& c : name)
        if (c == '/') c = '-';
      if (route == "/plugins/") {
        ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"plugin-hello\"] [data-status=\"running\"]')"))
            << page_text(app);
      }
      if (route == "/sounds/") {
        ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-sound=\"chime.wav\"]')?.innerText.includes('2.8 KB') === true"))
            << page_text(app);
      }
      ASSERT_NO_FATAL_FAILURE(look(app, id, name + "-" + size, w == 1360));
      // Autopilot's milestones are a table in all but name: each of their fields starts at the
      // same place on every row, whatever the length of the row's name.
      if (route == "/autopilot/") {
        auto columns = app.eval("main", "return [...document.querySelectorAll('[data-milestone]')].map(r =>"
                                        " [...r.querySelectorAll('.field')].map(f => Math.round(f.getBoundingClientRect().left)))");
        ASSERT_TRUE(columns.is_array() && columns.as_array().size() > 1) << json::serialize(columns);
        for (const auto& row : columns.as_array()) EXPECT_EQ(row, columns.as_array().front()) << size << ": " << json::serialize(columns);
      }
      // Settings' eleven tabs on one line at the usual size (one left alone on a second line
      // read as a tab bar that broke); at the smallest they may wrap.
      if (route == "/settings/" && w == 1360) {
        EXPECT_EQ(app.eval("main", "return new Set([...document.querySelectorAll('[role=tablist] [role=tab]')]"
                                   ".map(t => Math.round(t.getBoundingClientRect().top))).size"),
                  json::value(1));
      }
      if (route == "/settings/")
        for (const auto& tab : tabs) {
          ASSERT_EQ(app.eval("main", click_button(tab)), true) << tab;
          // The figures, not "Reading…": the first answer is what the tab is about.
          if (tab == "App stats") {
            ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-stat=memory] [data-resident]')"));
          }
          std::string tab_name = tab;
          for (auto& c : tab_name)
            if (c == ' ' || c == '&') c = '-';
          ASSERT_NO_FATAL_FAILURE(look(app, id, "settings-" + tab_name + "-" + size, w == 1360));
        }
    }
  }
  // The Dashboard with a poll running: the column beside the chat is shorter than with the
  // poll's form, and the chat card still ends where that column does, at both sizes.
  cloud.set_youtube_live("dQw4w9WgXcQ", "Boss run");
  ASSERT_EQ(app.eval("main", follow_sidebar("/dashboard/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"poll\"] input')")) << page_text(app);
  for (const auto& [label, text] : {std::pair{"Question", "Which boss next?"}, std::pair{"Answer 1", "The dragon"}, std::pair{"Answer 2", "The golem"}}) {
    ASSERT_EQ(app.eval("main", type_into("[data-card=\"poll\"]", label, text)), true) << label;
  }
  ASSERT_EQ(app.eval("main", click_button("Start poll")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("End poll"))) << page_text(app);
  for (auto [w, h] : kSizes) {
    ASSERT_NO_FATAL_FAILURE(resize(app, main_x_window(app), w, h));
    const std::string name = "dashboard-poll-" + std::to_string(w) + "x" + std::to_string(h);
    app.eval("main", "document.querySelector('[data-panes]').scrollIntoView({block: 'start'}); return true;");
    ASSERT_TRUE(app.snapshot("main", screen_shot(name)));
    ASSERT_NO_FATAL_FAILURE(check_window(app, "main", name));
  }
  ASSERT_EQ(app.eval("main", click_button("End poll")), true);
  ASSERT_NO_FATAL_FAILURE(resize(app, main_x_window(app), 1100, 700));

  // A real press on a select box opens the page's list, in the theme, and the keys choose in it.
  // Had the toolkit's list opened too, it would hold the keyboard and the page would hear none.
  ASSERT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('select[aria-label=\"Kind\"]')")) << page_text(app);
  auto at = app.eval("main", "const s = document.querySelector('select[aria-label=\"Kind\"]'); s.scrollIntoView({block: 'center'});"
                             " const r = s.getBoundingClientRect(); return {x: Math.round(r.left + 12), y: Math.round(r.top + r.height / 2),"
                             " value: s.value, next: s.options[Math.min(s.selectedIndex + 1, s.options.length - 1)].value};");
  ASSERT_TRUE(at.is_object()) << json::serialize(at);
  const std::string main_window = main_x_window(app);
  output_of("xdotool mousemove --window " + main_window + " " + json::serialize(at.at("x")) + " " + json::serialize(at.at("y")) + " click 1 2>&1");
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.select-list[role=listbox] [aria-selected=true]')")) << page_text(app);
  ASSERT_TRUE(app.snapshot("main", screen_shot("select-list-1100x700")));
  output_of("xdotool windowfocus --sync " + main_window + " key --delay 20 Down Return 2>&1");
  EXPECT_TRUE(app.wait_true("main", "!document.querySelector('.select-list') && document.querySelector('select[aria-label=\"Kind\"]').value === " +
                                        json::serialize(at.at("next"))))
      << json::serialize(at);

  // A real click on a sidebar entry leads to its screen with no focus ring anywhere (a ring is for
  // the keyboard), the heading holding the focus for the keyboard's next Tab.
  auto entry = app.eval("main", "const r = document.querySelector('nav.sidebar a[href=\"/sounds/\"]').getBoundingClientRect();"
                                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(entry.is_array()) << json::serialize(entry);
  output_of("xdotool mousemove --window " + main_window + " " + json::serialize(entry.at(0)) + " " + json::serialize(entry.at(1)) + " click 1 2>&1");
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/sounds/' && document.activeElement === document.querySelector('main.content h1')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "const f = document.querySelector(':focus-visible'); return f ? f.outerHTML.slice(0, 80) : null;"), json::value(nullptr));

  // Views inside screens: the points' rules with the name's count, the new-plugin dialog's
  // choices, and the node editor's window with a plugin open (its canvas buttons, Save in view).
  ASSERT_EQ(app.eval("main", follow_sidebar("/points/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Earning rules")));
  ASSERT_EQ(app.eval("main", click_button("Earning rules")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.limited-count')"));
  ASSERT_TRUE(app.snapshot("main", screen_shot("points-rules-1100x700")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "main", "points-rules"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/plugins/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("New plugin")));
  ASSERT_EQ(app.eval("main", "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'New plugin').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('.template-choice').length > 0"));
  ASSERT_TRUE(app.snapshot("main", screen_shot("plugins-new-1100x700")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "main", "plugins-new"));
  ASSERT_EQ(app.eval("main", "await window.tessoray.invoke('plugin_studio_open', {id: null}); return true;"), true);
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "plugin-studio"}}).at("ok"), true);
  ASSERT_TRUE(app.wait_true("plugin-studio", has_button("Empty")));
  ASSERT_EQ(app.eval("plugin-studio", click_button("Empty")), true);
  ASSERT_TRUE(app.wait_true("plugin-studio", "!!document.querySelector('[aria-label=\"Zoom in\"] svg')"));
  // Saved empty, the editor shows its banner: Save and "Close plugin" stay in the window.
  ASSERT_EQ(app.eval("plugin-studio", click_button("Save")), true);
  ASSERT_TRUE(app.wait_true("plugin-studio", "!!document.querySelector('.studio > .notice')"));
  auto save = app.eval("plugin-studio", "const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Close plugin');"
                                        " return b ? b.getBoundingClientRect().bottom <= window.innerHeight : false;");
  EXPECT_EQ(save, true) << "Close plugin is below the window";
  ASSERT_TRUE(app.snapshot("plugin-studio", screen_shot("node-editor")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "plugin-studio", "node-editor"));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// A plugin with a window of its own, open from the start.
// A plugin with a window of its own, open from the start, and two items in the right-click menu.
const char* kWindowPlugin = R"LUA(
window.create({ key = "main", title = "Queue", width = 480, height = 360,
  content = ui.column({
    ui.text("Songs waiting"),
    ui.button("Next song", function() log.info("next") end),
  }) })
ui.context_menu({ id = "queue", label = "Add to the queue", where = "page", on_click = function(c) log.info("menu " .. c.where) end })
ui.context_menu({ id = "skip", label = "Skip this song", where = "page", on_click = function(c) log.info("skip") end })
)LUA";

TEST_F(ScreensE2e, ThePopOutAPluginWindowAndThePhonePageKeepToTheSameRules) {
  install_enabled_plugins(dir / "data", {{"queue", {"ui.window", "ui.app"}, kWindowPlugin, {{"name", "Song queue"}}}});
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {}));

  // The plugins' right-click menu, opened with a real right-click near the window's far corner:
  // it stays inside the window, takes the focus, and Escape closes it.
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('plugin_ui_snapshot')).some(s => s.target === 'menu:skip')"));
  const std::string main_window = main_x_window(app);
  ASSERT_FALSE(main_window.empty());
  // 60 pixels in from the right: when the screen scrolls, the content pane's scrollbar takes the
  // clicks along the window's edge (no page ever hears them).
  output_of("xdotool mousemove --window " + main_window + " 1300 820 click 3 2>&1");
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=menu][aria-label=\"Plugin actions\"]')"));
  auto menu = app.eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                               " const m = document.querySelector('[role=menu]'); const b = m.getBoundingClientRect();"
                               " return {inside: b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight,"
                               " focused: m.contains(document.activeElement),"
                               " items: [...m.querySelectorAll('[role=menuitem]')].map(i => i.textContent)};");
  EXPECT_EQ(menu, json::parse(R"({"inside":true,"focused":true,"items":["Add to the queue · Song queue","Skip this song · Song queue"]})"));
  ASSERT_TRUE(app.snapshot("main", screen_shot("context-menu-1360x840")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "main", "context-menu"));
  output_of("xdotool windowfocus --sync " + main_window + " key Escape 2>&1");
  EXPECT_TRUE(app.wait_true("main", "!document.querySelector('[role=menu]')"));

  // The tour, as a first run shows it: its ring lies over the step's real sidebar entries.
  ASSERT_EQ(app.eval("main", "localStorage.removeItem('tyx.tour.v1'); return true;"), true);
  ASSERT_EQ(app.eval("main", follow_sidebar("/dashboard/")), true);
  ASSERT_EQ(app.eval("main", follow_sidebar("/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.tour-spot')")) << page_text(app);
  // Next stays where it was from step to step, and so does the card's height: a second click on
  // the same spot goes on, never back.
  const std::string places = "const b = [...document.querySelectorAll('.tour button')].find(b => b.textContent === 'Next').getBoundingClientRect();"
                             " const c = document.querySelector('.tour').getBoundingClientRect();"
                             " return [Math.round(b.left), Math.round(b.top), Math.round(c.height)];";
  // The first step rings the whole sidebar, which reaches the window's bottom and left edges:
  // the ring stays inside the window, all four sides seen.
  auto whole = app.eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                " const s = [...document.querySelectorAll('.tour-spot')].map(e => e.getBoundingClientRect());"
                                " return s.length === 1 && s[0].left >= 0 && s[0].top >= 0 && s[0].right <= innerWidth && s[0].bottom <= innerHeight"
                                "   || JSON.stringify(s);");
  EXPECT_EQ(whole, true) << "the sidebar's ring runs out of the window";
  auto first = app.eval("main", places);
  ASSERT_EQ(app.eval("main", click_button("Next")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('.tour').textContent.includes('2 of')"));
  EXPECT_EQ(app.eval("main", places), first) << "Next or the card moved";
  auto ring = app.eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                               " const spots = [...document.querySelectorAll('.tour-spot')].map(e => e.getBoundingClientRect());"
                               " const links = ['/', '/dashboard/'].map(h => document.querySelector(`nav.sidebar a[href=\"${h}\"]`).getBoundingClientRect());"
                               " return spots.length === 1 && links.every(l => l.top >= spots[0].top && l.bottom <= spots[0].bottom"
                               "   && l.left >= spots[0].left && l.right <= spots[0].right);");
  EXPECT_EQ(ring, true) << "the ring isn't round Home and the Dashboard";
  ASSERT_TRUE(app.snapshot("main", screen_shot("tour-1360x840")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "main", "tour"));
  ASSERT_EQ(app.eval("main", click_button("Skip the tour")), true);

  ASSERT_EQ(app.eval("main", "await window.tessoray.invoke('chat_popout_open', {}); return true;"), true);
  ASSERT_EQ(app.request({{"op", "wait_loaded"}, {"window", "chat-popout"}}).at("ok"), true);
  ASSERT_TRUE(app.wait_true("chat-popout", "document.title.includes('Chat')"));
  ASSERT_TRUE(app.snapshot("chat-popout", screen_shot("chat-popout")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, "chat-popout", "chat-popout"));

  const std::string plugin_window = "plugin__queue__main";
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('plugin_ui_snapshot')).some(s => s.target === 'window:main')"));
  // The plugin's record has its window before the shell has made it (a busy machine showed the
  // gap), and the shell's load wait answers "no" at once for a window not made yet: the wait in
  // the window itself waits for it to exist.
  ASSERT_TRUE(app.wait_true(plugin_window, has_button("Next song")));
  ASSERT_TRUE(app.snapshot(plugin_window, screen_shot("plugin-window")));
  ASSERT_NO_FATAL_FAILURE(check_window(app, plugin_window, "plugin-window"));

  // The phone remote's page, in a phone's browser at a phone's size.
  auto started = app.eval("main", "return await window.tessoray.invoke('remote_start')");
  ASSERT_TRUE(started.is_object() && started.as_object().contains("port")) << json::serialize(started);
  Browser chromium;
  if (!chromium.ready()) GTEST_SKIP() << "no headless Chromium for the phone's page: " << chromium.why();
  const std::string url = "http://127.0.0.1:" + std::to_string(started.at("port").to_number<int>()) + "/";
  ASSERT_EQ(chromium.open("phone", url, 390, 844).at("ok"), true);
  ASSERT_TRUE(chromium.wait_true("phone", "!document.getElementById('pairing').hidden"));
  ASSERT_TRUE(chromium.shot("phone", screen_shot("phone-remote")));
  ASSERT_EQ(chromium.eval("phone", checks_script()), true);
  auto found = chromium.eval("phone", kFindings);
  EXPECT_TRUE(found.is_array() && found.as_array().empty()) << "phone-remote:" << lines_of(found);
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
