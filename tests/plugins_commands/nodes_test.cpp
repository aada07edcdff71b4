// The node editor's save: new plugins and their ids, saves over a plugin made here that leave
// the old files whole when anything fails before every new file is written, and links in the
// way replaced rather than written through.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "plugins/manager/install.hpp"
#include "plugins_manager/fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using plugins::manager::PackageFile;
using plugins::manager::save_nodes;

const std::string kManifest = R"({"name": "Chat Stats", "version": "1.0.0", "id": "whatever", "permissions": ["chat.read"]})";

std::vector<PackageFile> editor_files(const std::string& main, const std::string& nodes) {
  return {{"plugin.json", kManifest}, {"main.lua", main}, {"nodes.json", nodes}, {"README.md", "# Chat Stats\n"}};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ManagerFixture, NodeEditorSavesNewPluginsUnderFreeIds) {
  auto first = save_nodes(*mgr, std::nullopt, editor_files("log.info('a')", "{}"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "chat-stats");
  EXPECT_EQ(first->status, "disabled");
  EXPECT_EQ(read_text(plugins() / "chat-stats" / "plugin.json"),
            "{\n  \"id\": \"chat-stats\",\n  \"name\": \"Chat Stats\",\n  \"permissions\": [\n    \"chat.read\"\n  ],\n"
            "  \"version\": \"1.0.0\"\n}\n");
  EXPECT_TRUE(fs::exists(plugins() / "chat-stats" / ".tessoray" / "tessoray.d.lua"));
  auto second = save_nodes(*mgr, std::nullopt, editor_files("log.info('b')", "{}"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, "chat-stats-2");

  // A failure while a new plugin's files are written leaves no folder behind.
  auto fail_main = [](std::string_view step) -> std::optional<std::string> {
    if (step == "write main.lua") return "No space left on device";
    return std::nullopt;
  };
  auto failed = save_nodes(*mgr, std::nullopt, editor_files("x", "{}"), fail_main);
  EXPECT_EQ(failed.error(), "Couldn't write the plugin's files: No space left on device");
  EXPECT_FALSE(fs::exists(plugins() / "chat-stats-3"));

  // A folder of that name that appears between the check and the making is someone else's:
  // nothing is written into it and nothing of it is deleted.
  auto appears = [&](std::string_view step) -> std::optional<std::string> {
    if (step == "folder") write_text(plugins() / "chat-stats-3" / "theirs.txt", "keep me");
    return std::nullopt;
  };
  auto raced = save_nodes(*mgr, std::nullopt, editor_files("x", "{}"), appears);
  EXPECT_EQ(raced.error(), "There is already a folder called \"chat-stats-3\".");
  EXPECT_EQ(names_in(plugins() / "chat-stats-3"), (std::vector<std::string>{"theirs.txt"}));
  EXPECT_EQ(read_text(plugins() / "chat-stats-3" / "theirs.txt"), "keep me");
}

TEST_F(ManagerFixture, NodeEditorSaveOverAPluginIsAllOrNothing) {
  ASSERT_TRUE(save_nodes(*mgr, std::nullopt, editor_files("old main", "old nodes")));
  auto folder = plugins() / "chat-stats";
  const auto old_manifest = read_text(folder / "plugin.json");
  auto before = names_in(folder);

  // Failing half-way (after plugin.json and main.lua are written) and at the swap itself.
  for (const char* step : {"write nodes.json", "write README.md", "swap"}) {
    auto fault = [step](std::string_view s) -> std::optional<std::string> {
      if (s == step) return "Input/output error";
      return std::nullopt;
    };
    auto files = editor_files("new main", "new nodes");
    files[0].content = R"({"name": "Renamed", "version": "2.0.0"})";
    auto r = save_nodes(*mgr, std::string("chat-stats"), files, fault);
    EXPECT_EQ(r.error(), "Couldn't write the plugin's files: Input/output error") << step;
    EXPECT_EQ(read_text(folder / "plugin.json"), old_manifest) << step;
    EXPECT_EQ(read_text(folder / "main.lua"), "old main") << step;
    EXPECT_EQ(read_text(folder / "nodes.json"), "old nodes") << step;
    EXPECT_EQ(names_in(folder), before) << step;  // no temporaries left behind
  }

  // Only the files sent are replaced; a link in place of one is replaced, not written through.
  write_text(dir / "outside.lua", "not the plugin's");
  fs::remove(folder / "main.lua");
  fs::create_symlink(dir / "outside.lua", folder / "main.lua");
  auto r = save_nodes(*mgr, std::string("chat-stats"),
                      {{"plugin.json", kManifest}, {"main.lua", "new main"}, {"nodes.json", "new nodes"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(folder / "main.lua"));
  EXPECT_EQ(read_text(folder / "main.lua"), "new main");
  EXPECT_EQ(read_text(dir / "outside.lua"), "not the plugin's");
  EXPECT_EQ(read_text(folder / "README.md"), "# Chat Stats\n");
  EXPECT_EQ(names_in(folder), before);

}

}  // namespace
}  // namespace tessoray::test
