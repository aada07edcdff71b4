// The node editor's window: built hidden on its page, capture hiding asked before its first
// show, shown when its page is drawn or three seconds (of the app's clock) after the build,
// brought forward with the plugin to show; and the saved notice to the main window.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/settings.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

struct StudioApp {
  TempDir dir;
  TestApp t{dir / "data"};
  // Each capture request with whether the window was visible at that moment.
  std::vector<std::string> capture;
  std::mutex mu;
  StudioApp() {
    shell::WindowSpec main;
    main.label = "main";
    (void)t.shell().create_window(main);
    settings::set_capture_protector(t.app(), [this](App&, const std::string& label, bool on) -> Status {
      auto w = t.shell().window(label);
      std::lock_guard l(mu);
      capture.push_back(label + (on ? " on" : " off") + (w && w->visible ? " visible" : " hidden"));
      return {};
    });
  }
  std::vector<std::string> studio_requests() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : capture)
      if (c.starts_with("plugin-studio")) out.push_back(c);
    return out;
  }
};

TEST(PluginStudio, BuiltHiddenShownWhenReadyAndHiddenFromCaptureFirst) {
  StudioApp s;
  auto& t = s.t;
  ASSERT_TRUE(t.call("capture_hidden_set", json::object{{"on", true}}).ok);
  ASSERT_TRUE(t.call("plugin_studio_open", json::object{{"id", "demo-plugin"}}).ok);
  auto w = t.shell().window("plugin-studio");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->spec.url, "plugin-studio/?id=demo-plugin");
  EXPECT_EQ(w->spec.title, "Tessoray Node Editor");
  EXPECT_EQ(w->spec.width, 1320);
  EXPECT_EQ(w->spec.height, 840);
  EXPECT_EQ(w->spec.min_width, 860);
  EXPECT_EQ(w->spec.min_height, 560);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.resizable);
  EXPECT_EQ(s.studio_requests(), (std::vector<std::string>{"plugin-studio on hidden"}));
  EXPECT_TRUE(t.events_named("plugin-studio://open").empty());

  ASSERT_TRUE(t.call("plugin_studio_ready", json::object{}, "plugin-studio").ok);
  w = t.shell().window("plugin-studio");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  // The reveal that follows finds it visible and does nothing more.
  t.advance(3s, 1s);
  EXPECT_TRUE(t.shell().window("plugin-studio")->visible);
}

TEST(PluginStudio, ShownAfterThreeSecondsWithoutItsPageAndUsableIds) {
  StudioApp s;
  auto& t = s.t;
  // Not a usable id: the page without one, and no error.
  ASSERT_TRUE(t.call("plugin_studio_open", json::object{{"id", "My Plugin"}}).ok);
  EXPECT_EQ(t.shell().window("plugin-studio")->spec.url, "plugin-studio/");
  EXPECT_TRUE(s.studio_requests().empty());  // capture hiding is off: no request at all
  ASSERT_TRUE(t.wait_for([&] { return t.clock().has_sleeper_until(t.clock().now() + 3s); }));
  t.advance(2990ms, 10ms);
  EXPECT_FALSE(t.shell().window("plugin-studio")->visible);
  t.advance(20ms, 10ms);
  ASSERT_TRUE(t.wait_for([&] { return t.shell().window("plugin-studio")->visible; }));

  const std::pair<json::value, std::string> ids[] = {
      {json::value(std::string(64, 'a')), "plugin-studio/?id=" + std::string(64, 'a')},
      {json::value(std::string(65, 'a')), "plugin-studio/"},
      {"a_b-9", "plugin-studio/?id=a_b-9"},
      {"", "plugin-studio/"},
      {"x.y", "plugin-studio/"},
      {nullptr, "plugin-studio/"},
  };
  for (auto& [id, url] : ids) {
    ASSERT_TRUE(t.shell().destroy("plugin-studio"));
    ASSERT_TRUE(t.call("plugin_studio_open", json::object{{"id", id}}).ok);
    EXPECT_EQ(t.shell().window("plugin-studio")->spec.url, url) << json::serialize(id);
  }
  EXPECT_EQ(t.call("plugin_studio_open", json::object{{"id", 5}}).ok, false);
}

TEST(PluginStudio, AnOpenStudioIsBroughtForwardAndToldWhichPlugin) {
  StudioApp s;
  auto& t = s.t;
  ASSERT_TRUE(t.call("plugin_studio_ready").ok);  // no studio: nothing
  ASSERT_TRUE(t.call("plugin_studio_open", json::object{{"id", nullptr}}).ok);
  ASSERT_TRUE(t.call("plugin_studio_ready", json::object{}, "plugin-studio").ok);
  ASSERT_TRUE(t.shell().hide("plugin-studio"));  // as a minimized window is, here
  t.clear_events();
  ASSERT_TRUE(t.call("plugin_studio_open", json::object{{"id", "demo-plugin"}}).ok);
  EXPECT_TRUE(t.shell().window("plugin-studio")->visible);
  EXPECT_TRUE(t.shell().window("plugin-studio")->focused);
  ASSERT_TRUE(t.call("plugin_studio_open", json::object{}).ok);
  auto opened = t.events_named("plugin-studio://open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].target, "plugin-studio");
  EXPECT_EQ(opened[0].payload, "demo-plugin");
  EXPECT_EQ(opened[1].payload, nullptr);
  EXPECT_EQ(t.shell().window("plugin-studio")->spec.url, "plugin-studio/");  // not reloaded

  ASSERT_TRUE(t.call("plugin_studio_saved", json::object{{"id", "made"}}, "plugin-studio").ok);
  auto saved = t.events_named("plugin-studio://saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].target, "main");
  EXPECT_EQ(saved[0].payload, "made");
}

}  // namespace
}  // namespace tessoray::test
