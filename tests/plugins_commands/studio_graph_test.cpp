// A graph the node editor's blocks make (the pages' tests keep it in tests/fixtures/studio),
// saved through plugin_save_nodes and turned on, does what its blocks say when chat arrives.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Saves the fixture graph tests/fixtures/studio/<id>.json as the studio does (its plugin is
// named after it and starts off), then turns the plugin on with these grants.
void save_and_enable(TestApp& t, const std::string& id, json::array grants) {
  auto files = json::parse(read_text(std::filesystem::path(TESSORAY_SOURCE_DIR) / "tests/fixtures/studio" / (id + ".json")));
  // A null id asks for a new plugin. The reply carries the id it was given, and the later steps
  // use `id`, so a different one has to end the helper before anything is enabled.
  auto saved = t.call("plugin_save_nodes", json::object{{"id", nullptr}, {"files", files}}, "plugin-studio");
  ASSERT_TRUE(saved.ok) << saved.error();
  ASSERT_EQ(saved.value.at("id"), json::value(id));
  EXPECT_EQ(saved.value.at("status"), "disabled");
  auto on = t.call("plugin_set_enabled", json::object{{"id", id}, {"enabled", true}, {"grant", std::move(grants)}});
  ASSERT_TRUE(on.ok) << on.error();
  auto& mgr = *t.app().state->plugins;
  // Turning the plugin on returns before its main file has finished, so the status is read only
  // after the load wait.
  ASSERT_TRUE(mgr.wait_loaded(id, 10s));
  EXPECT_EQ(mgr.describe_plugin(id)->status, "running");
}

TEST(StudioGraph, SavedEnabledAndAnsweringAChatCommand) {
  TempDir dir;
  TestApp t(dir / "data");
  // The fatal assertions inside the helper return from the helper alone. This wrapper ends the
  // test as well, so nothing below runs against a plugin that never started.
  ASSERT_NO_FATAL_FAILURE(save_and_enable(t, "greeter", {"chat.read", "storage", "ui.notify"}));
  auto& mgr = *t.app().state->plugins;

  auto chat = [&](const std::string& text) {
    auto r = t.call("plugin_simulate", json::object{{"spec", {{"kind", "text"}, {"text", text}, {"name", "viewer"}}}});
    ASSERT_TRUE(r.ok) << r.error();
  };
  chat("hello !hello");  // not the command
  // Leading spaces and capitals still count as the command, and the words after it are kept. The
  // message before it holds the command in the middle, so it mustn't be greeted.
  chat("  !HELLO there");
  auto lines = [&] {
    std::vector<std::string> out;
    // A fresh snapshot is read on each call, since the plugin writes its console while the test
    // polls. With no running plugin the list is simply empty.
    if (auto sh = mgr.find_running_shared("greeter"))
      for (auto& r : sh->console_snapshot()) out.push_back(r.message);
    return out;
  };
  auto greeted = [&] {
    for (auto& l : lines())
      if (l.starts_with("greeted ")) return l;
    return std::string();
  };
  ASSERT_TRUE(t.wait_for([&] { return !greeted().empty(); })) << json::serialize(json::value_from(lines()));
  EXPECT_NE(greeted().find("viewer: "), std::string::npos) << greeted();
  EXPECT_NE(greeted().find("!HELLO there"), std::string::npos) << greeted();
  ASSERT_TRUE(t.wait_for([&] { return !t.events_named("plugin://notify").empty(); }));
  auto note = t.events_named("plugin://notify");
  // Two chat messages went in, so a second notice would mean the first one had been taken for the
  // command.
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].payload.at("title"), "Hi");
  EXPECT_NE(std::string(note[0].payload.at("message").as_string()).find("says \"hello\""), std::string::npos);
  // The counter is read inside the running plugin, and the evaluation gives its result as text,
  // hence "1" and not a number.
  auto count = t.call("plugin_eval", json::object{{"id", "greeter"}, {"code", "storage.get('greetings')"}});
  ASSERT_TRUE(count.ok) << count.error();
  EXPECT_EQ(count.value.at("output"), "1");
  std::size_t greetings = 0;
  for (auto& l : lines()) greetings += l.starts_with("greeted ");
  EXPECT_EQ(greetings, 1u);
}

// A window block: the first message opens the plugin's window, each later one redraws and
// renames that same window.
TEST(StudioGraph, AWindowBlockFollowsTheChat) {
  TempDir dir;
  TestApp t(dir / "data");
  ASSERT_NO_FATAL_FAILURE(save_and_enable(t, "chat-window", {"chat.read", "ui.window"}));
  auto& mgr = *t.app().state->plugins;
  const std::string label = "plugin__chat-window__window-1";
  EXPECT_FALSE(t.shell().window(label));

  auto console = [&] {
    std::vector<std::string> out;
    if (auto sh = mgr.find_running_shared("chat-window"))
      for (auto& r : sh->console_snapshot()) out.push_back(r.message);
    return out;
  };
  auto drawn = [&] {
    // The drawn tree is kept under the plugin's id and a "window:" key, apart from the shell
    // window with its label. The test therefore checks the title and the content separately.
    auto s = mgr.surfaces()->get_surface("chat-window", "window:window-1");
    return s ? json::serialize(s->tree) : std::string();
  };
  struct Case {
    std::string name, text, title, shown;
  };
  // `shown` is searched for in serialized JSON, so its quotes carry backslashes. The second text
  // also checks that "{user}" inside a viewer's message stays as typed and isn't filled in as a
  // placeholder.
  for (auto& c : std::vector<Case>{{"viewer", "first", "Chat from @viewer", R"(@viewer: \"first\")"},
                                   {"other", "a {user} \"second\"", "Chat from @other", R"(@other: \"a {user} \"second\"\")"}}) {
    auto r = t.call("plugin_simulate", json::object{{"spec", {{"kind", "text"}, {"text", c.text}, {"name", c.name}}}});
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_TRUE(t.wait_for([&] { return t.shell().window(label) && t.shell().window(label)->spec.title == c.title; }))
        << c.name << ": " << json::serialize(json::value_from(console())) << " " << drawn() << " "
        << json::serialize(json::value_from(t.shell().window_labels()));
    ASSERT_TRUE(t.wait_for([&] { return drawn().find(c.shown) != std::string::npos; })) << drawn();
  }
  auto sh = mgr.find_running_shared("chat-window");
  ASSERT_TRUE(sh);
  // The set of open windows is read under its mutex because the run is still live. One entry after
  // two messages shows that the second reused the window.
  std::lock_guard l(sh->windows_mu);
  EXPECT_EQ(sh->open_windows, std::set<std::string>{"window-1"});
}

}  // namespace
}  // namespace tessoray::test
