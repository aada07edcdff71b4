// Every screen of the main window in the real program, at the usual window size and its smallest:
// the content scrolled to its end with the X server's wheel leaves the title bar and the sidebar
// where they were (the document itself never scrolls, and no band opens under the sidebar), and
// one screenshot per screen and size is written to the build folder's "screens" folder to be
// looked at.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string screen_shot(const std::string& name) {
  fs::create_directories(TESSORAY_SCREENS);
  return (fs::path(TESSORAY_SCREENS) / (name + ".png")).string();
}

// The X window that shows the main window's page: the program's visible window of that size.
std::string main_x_window(Program& app) {
  auto size = app.eval("main", "return [window.innerWidth, window.innerHeight]");
  if (!size.is_array()) return {};
  const int w = static_cast<int>(size.at(0).to_number<double>()), h = static_cast<int>(size.at(1).to_number<double>());
  std::istringstream ids(output_of("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    std::string g = output_of("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    if (g.find("WIDTH=" + std::to_string(w) + "\n") != std::string::npos &&
        g.find("HEIGHT=" + std::to_string(h) + "\n") != std::string::npos)
      return id;
  }
  return {};
}

// Where the frame's parts are, and whether the document scrolled.
const std::string kFrameBoxes =
    "const t = document.querySelector('header.titlebar').getBoundingClientRect();"
    " const s = document.querySelector('nav.sidebar').getBoundingClientRect();"
    " const c = document.querySelector('main.content');"
    " return {titleTop: t.top, sideTop: s.top, sideBottom: s.bottom, height: window.innerHeight,"
    " documentScroll: document.scrollingElement.scrollTop, documentHeight: document.scrollingElement.scrollHeight,"
    " paneScroll: c.scrollTop,"
    " paneRoom: c.scrollHeight - c.clientHeight};";

class ScreensE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin());
  }
  void TearDown() override { forget_sign_in(); }

  // Scrolls the content pane to its end with the wheel over it, checks the frame, takes the shot.
  void look(Program& app, const std::string& x_window, const std::string& name) {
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
  }

  fakes::CloudFake cloud;
  TempDir dir;
};

TEST_F(ScreensE2e, EveryScreenKeepsItsFrameAtBothSizes) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {}));
  auto links = app.eval("main", "return [...document.querySelectorAll('nav.sidebar a[href]')].map(a => a.getAttribute('href'))");
  ASSERT_TRUE(links.is_array() && links.as_array().size() > 8) << json::serialize(links);
  const std::vector<std::string> tabs = {"Account", "AI", "Appearance", "Currency", "Updates", "On this PC", "App stats", "Stream reports", "Preview & device", "Developer", "About"};
  // The main window's usual size and its smallest (the window keeps to its minimum size).
  for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
    const std::string id = main_x_window(app);
    ASSERT_FALSE(id.empty());
    output_of("xdotool windowsize " + id + " " + std::to_string(w) + " " + std::to_string(h));
    ASSERT_TRUE(app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " + std::to_string(h)))
        << json::serialize(app.eval("main", "return [window.innerWidth, window.innerHeight]"));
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
      ASSERT_NO_FATAL_FAILURE(look(app, id, name + "-" + size));
      if (route == "/settings/")
        for (const auto& tab : tabs) {
          ASSERT_EQ(app.eval("main", click_button(tab)), true) << tab;
          std::string tab_name = tab;
          for (auto& c : tab_name)
            if (c == ' ' || c == '&') c = '-';
          ASSERT_NO_FATAL_FAILURE(look(app, id, "settings-" + tab_name + "-" + size));
        }
    }
  }
  // Views inside screens: the points' rules with the name's count, the new-plugin dialog's
  // choices, and the node editor's window with a plugin open (its canvas buttons, Save in view).
  ASSERT_EQ(app.eval("main", follow_sidebar("/points/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Earning rules")));
  ASSERT_EQ(app.eval("main", click_button("Earning rules")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('.limited-count')"));
  ASSERT_TRUE(app.snapshot("main", screen_shot("points-rules-1100x700")));
  ASSERT_EQ(app.eval("main", follow_sidebar("/plugins/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("New plugin")));
  ASSERT_EQ(app.eval("main", "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'New plugin').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('.template-choice').length > 0"));
  ASSERT_TRUE(app.snapshot("main", screen_shot("plugins-new-1100x700")));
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
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
