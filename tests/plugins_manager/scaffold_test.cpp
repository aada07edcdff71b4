// New plugins from templates, ids from names, the SDK files and their refresh, and the
// JSON text writer.
#include "fixture.hpp"
#include "plugins/manager/scaffold.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plugins::scaffold;

// Runs of other characters become one hyphen, and hyphens at the ends go. "Dé" leaves "d" and "ab"
// has two characters, so both get the "plugin-" prefix, while the three of "x-y" are enough. In
// the last case the slug would have 37 characters; the cut to 36 leaves a hyphen at the end, which
// is dropped too, giving 35.
TEST(Scaffold, SlugsAndUniqueIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Cool Plugin!", "my-cool-plugin"},
      {"Dé", "plugin-d"},
      {"日本語", "plugin"},
      {"ab", "plugin-ab"},
      {"--x--y--", "x-y"},
      {std::string(40, 'a'), std::string(36, 'a')},
      {std::string(35, 'a') + " b", std::string(35, 'a')},
  };
  for (auto& [name, slug] : cases) EXPECT_EQ(slug_from_name(name), slug) << name;
  EXPECT_EQ(unique_id("my-plugin", {}), "my-plugin");
  EXPECT_EQ(unique_id("my-plugin", {"my-plugin", "my-plugin-2"}), "my-plugin-3");
  // With "p" and "p-2" to "p-999" all taken, the numbering gives up and the fixed suffix "-x" is
  // used.
  std::set<std::string> all{"p"};
  for (int i = 2; i <= 999; ++i) all.insert("p-" + std::to_string(i));
  EXPECT_EQ(unique_id("p", all), "p-x");
  // The literal is split because "b" is a hex digit: joined, "\x01b" would be read as one
  // character.
  EXPECT_EQ(clean_text("  a\x01" "b\t ", 60), "ab");
  // Each line-break character becomes its own space, so "\r\n" leaves two.
  EXPECT_EQ(flatten_lines("a\r\nb"), "a  b");
}

TEST(Scaffold, JsonWriter) {
  std::string out;
  write_json_pretty(boost::json::value{{"b", boost::json::array{}}, {"a", "t\t\"é/\x7f\x01"}, {"c", 1.0},
                                       {"d", boost::json::object{}}, {"e", boost::json::array{1, 2.5}}},
                    out);
  EXPECT_EQ(out, "{\n  \"a\": \"t\\t\\\"é/\x7f\\u0001\",\n  \"b\": [],\n  \"c\": 1.0,\n  \"d\": {},\n  \"e\": [\n"
                 "    1,\n    2.5\n  ]\n}");
}

TEST_F(ManagerFixture, EachTemplateValidatesAndTheBlankOneRuns) {
  for (auto& t : templates()) {
    SCOPED_TRACE(std::string(t.id));
    auto id = scaffold_plugin(*mgr, std::string(t.title), std::nullopt, std::string("Me"), t.id);
    ASSERT_TRUE(id) << id.error();
    auto folder = plugins() / *id;
    auto m = plugins::manager::read_plugin_folder(folder);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.1.0");
    EXPECT_EQ(m->author, std::optional<std::string>("Me"));
    auto main = read_text(folder / "main.lua");
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(main.rfind("-- " + std::string(t.title), 0), 0u);
    EXPECT_EQ(main.find("{{name}}"), std::string::npos);
    for (auto& f : sdk_files()) EXPECT_EQ(read_text(folder / std::string(f.path)), f.text);
    // A new plugin is known to the manager at once but doesn't run until it is enabled.
    EXPECT_EQ(mgr->describe_plugin(*id)->status, "disabled");
  }
  // The blank template's APIs all exist: it runs and greets.
  ASSERT_TRUE(mgr->set_plugin_enabled("blank", true, std::vector<std::string>{"chat.read"}));
  // Waiting comes before reading the console; otherwise the greeting might not be there yet.
  ASSERT_TRUE(mgr->wait_loaded("blank", 10s));
  auto lines = console_of("blank");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "hello from Blank v0.1.0"), lines.end());
  // plugin.json is written with sorted keys and a final newline.
  auto text = read_text(plugins() / "blank" / "plugin.json");
  EXPECT_EQ(text.back(), '\n');
  // A missing key is found at npos, the largest position, so a missing left key fails these
  // checks. The right-hand keys, author and version, were already read back above.
  EXPECT_LT(text.find("\"api\""), text.find("\"author\""));
  EXPECT_LT(text.find("\"permissions\""), text.find("\"version\""));
}

// A new plugin from any template must run as made: each one starts with the permissions it
// asks for and keeps running, and the window template draws its counter and chat list.
TEST_F(ManagerFixture, EveryTemplateRunsWithItsPermissions) {
  platform->open_windows();
  for (auto& t : templates()) {
    SCOPED_TRACE(std::string(t.id));
    auto id = scaffold_plugin(*mgr, std::string(t.title), std::nullopt, std::nullopt, t.id);
    ASSERT_TRUE(id) << id.error();
    auto m = plugins::manager::read_plugin_folder(plugins() / *id);
    ASSERT_TRUE(m) << m.error();
    // Grants exactly what the template's own plugin.json asks for, so a template that uses more
    // than it requests is caught here.
    ASSERT_TRUE(mgr->set_plugin_enabled(*id, true, m->permissions));
    bool loaded = mgr->wait_loaded(*id, 10s);
    auto info = mgr->describe_plugin(*id);
    std::string console;
    for (auto& e : platform->emitted())
      if (e.event == "plugin://log") console += boost::json::serialize(e.payload) + "\n";
    // The message tests info before using it, because the assertion that it exists only comes
    // next.
    ASSERT_TRUE(loaded) << (info && info->error ? *info->error : std::string("no error")) << "\n" << console;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, "running");
    EXPECT_FALSE(info->error) << *info->error;
  }
  auto opened = platform->window_calls();
  // The plugins share one platform, so this counts windows across all templates: only one of them
  // may open any.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].what, "open");
  EXPECT_EQ(opened[0].key, "chat-counter");
  // The window's last drawing: a column (gap 8, padding 12) of the heading and the chat list.
  auto drawn = [&]() -> std::optional<boost::json::object> {
    auto all = platform->emitted();
    // Walks from the newest event back, so the first match is the latest drawing. Payloads of
    // other events may have another shape, so each lookup allows for a missing value.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      auto& e = *it;
      auto* o = e.payload.if_object();
      auto* target = o ? o->if_contains("target") : nullptr;
      auto* tree = o ? o->if_contains("tree") : nullptr;
      if (e.event == "plugin://ui" && target && *target == "window:chat-counter" && tree && tree->is_object())
        return tree->as_object();
    }
    return std::nullopt;
  }();
  ASSERT_TRUE(drawn);
  const boost::json::value want = boost::json::parse(R"({"type": "column", "gap": 8, "padding": 12, "children": [
      {"type": "heading", "text": "Messages seen: 0"},
      {"type": "chat", "messages": [], "compact": true, "max_height": 360}]})");
  // Object members compare equal in any order, but the children must be in the order given.
  EXPECT_EQ(boost::json::value(*drawn), want) << boost::json::serialize(*drawn);
}

TEST_F(ManagerFixture, ScaffoldRefusalsAndNames) {
  // Nothing is left of this name once spaces and control characters are removed, so it counts as
  // no name.
  EXPECT_EQ(scaffold_plugin(*mgr, " \t\x01 ", std::nullopt, std::nullopt, "blank").error(), "Give the plugin a name.");
  // Template ids are matched by exact case.
  EXPECT_EQ(scaffold_plugin(*mgr, "X plugin", std::nullopt, std::nullopt, "Blank").error(), "Unknown template.");
  EXPECT_EQ(*scaffold_plugin(*mgr, "My plugin", std::nullopt, std::nullopt, "blank"), "my-plugin");
  EXPECT_EQ(*scaffold_plugin(*mgr, "My plugin", std::nullopt, std::nullopt, "blank"), "my-plugin-2");
  // A broken folder's name is taken too.
  fs::create_directories(plugins() / "other-one");
  EXPECT_EQ(*scaffold_plugin(*mgr, "Other one", std::nullopt, std::nullopt, "blank"), "other-one-2");
  // Overlong text is cut rather than refused: 80 characters of name become 60, and 301 of
  // description become 300.
  auto long_name = std::string(80, 'n');
  auto desc = std::string(301, 'd');
  auto id = scaffold_plugin(*mgr, long_name, desc, std::nullopt, "blank");
  ASSERT_TRUE(id);
  auto m = plugins::manager::read_plugin_folder(plugins() / *id);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, std::string(60, 'n'));
  EXPECT_EQ(m->description, std::string(300, 'd'));
  // A description of spaces only counts as none, so the template's own is used.
  id = scaffold_plugin(*mgr, "Spaces", std::string("   "), std::nullopt, "blank");
  EXPECT_EQ(plugins::manager::read_plugin_folder(plugins() / *id)->description,
            std::optional<std::string>("A starting point: logs every chat message."));
}

TEST_F(ManagerFixture, SdkFilesRefreshOnlyWhenTheirBytesDiffer) {
  auto with_sdk = write_plugin("with-sdk", "");
  auto without = write_plugin("without-sdk", "");
  ASSERT_TRUE(write_plugin_sdk(with_sdk));
  write_text(with_sdk / ".tessoray" / "plugin.schema.json", "old");
  write_text(with_sdk / ".luarc.json", "mine");
  // Lets the manager know both folders before its own refresh runs further down. The scan leaves
  // the stale schema alone, as the count of 1 below shows.
  mgr->rescan_plugins();
  auto unchanged_time = fs::last_write_time(with_sdk / ".tessoray" / "tessoray.d.lua");
  // Two files were changed, but only the schema is put back and counted. The edited .luarc.json
  // stays as the user left it.
  EXPECT_EQ(refresh_sdk(with_sdk), 1);
  EXPECT_EQ(read_text(with_sdk / ".tessoray" / "plugin.schema.json"), sdk_text(".tessoray/plugin.schema.json"));
  EXPECT_EQ(fs::last_write_time(with_sdk / ".tessoray" / "tessoray.d.lua"), unchanged_time);
  EXPECT_EQ(read_text(with_sdk / ".luarc.json"), "mine");
  EXPECT_EQ(refresh_sdk(with_sdk), 0);
  mgr->refresh_sdk_files();
  // The manager's refresh updates folders that already have the SDK and doesn't add it to others.
  EXPECT_FALSE(fs::exists(without / ".tessoray"));
  // The schema is JSON and names the 36 permissions.
  auto schema = boost::json::parse(sdk_text(".tessoray/plugin.schema.json"));
  EXPECT_EQ(schema.at("properties").at("permissions").at("items").at("enum").as_array().size(), 36u);
  EXPECT_EQ(sdk_text(".tessoray/tessoray.d.lua").rfind("---@meta", 0), 0u);
}

// A file the refresh replaces is replaced, never written through: a link planted in a plugin's
// folder can't make the program overwrite a file elsewhere, and no temporary is left behind.
TEST_F(ManagerFixture, SdkRefreshReplacesALinkInsteadOfWritingThroughIt) {
  auto folder = write_plugin("linked-sdk", "");
  ASSERT_TRUE(write_plugin_sdk(folder));
  TempDir elsewhere;
  write_text(elsewhere / "notes.txt", "keep me");
  const auto schema = folder / ".tessoray" / "plugin.schema.json";
  // The real file must go first, since a link can't be created over an existing name.
  fs::remove(schema);
  fs::create_symlink(elsewhere / "notes.txt", schema);

  EXPECT_EQ(refresh_sdk(folder), 1);
  EXPECT_EQ(read_text(elsewhere / "notes.txt"), "keep me");
  // symlink_status looks at the entry itself; plain status would follow a link and report on its
  // target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(schema)));
  EXPECT_EQ(read_text(schema), sdk_text(".tessoray/plugin.schema.json"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder / ".tessoray")) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing. The exact list also
  // shows that no temporary file remains.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plugin.schema.json", "tessoray.d.lua"}));
}

}  // namespace
}  // namespace tessoray::test
