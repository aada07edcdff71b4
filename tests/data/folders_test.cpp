#include <gtest/gtest.h>

#include <filesystem>

#include "data/folders.hpp"
#include "data/kv_store.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace tessoray;
using namespace tessoray::appdata;
namespace fs = std::filesystem;

namespace {
const PartUsage& part(const DataOverview& o, const std::string& id) {
  for (const auto& p : o.parts)
    if (p.id == id) return p;
  throw std::runtime_error("no part " + id);
}
}  // namespace

TEST(Overview, FreshFolderIsAllZero) {
  test::TempDir d;
  auto o = measure_parts(d / "app-data");
  EXPECT_EQ(o.folder, (d / "app-data").string());
  std::vector<std::string> ids;
  for (const auto& p : o.parts) {
    ids.push_back(p.id);
    EXPECT_EQ(p.files, 0u);
    EXPECT_EQ(p.bytes, 0u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"data", "plugin-data", "sounds", "overlay-media", "plugins",
                                           "obs-scenes", "backups", "settings"}));
  EXPECT_EQ(o.total, 0u);
  EXPECT_FALSE(fs::exists(d / "app-data"));  // measuring creates nothing
}

TEST(Overview, CountsFilesBelowEachPartAndNeverFollowsLinks) {
  test::TempDir d;
  const fs::path a = d.path();
  test::write_text(a / "settings.json", "12345");
  test::write_text(a / "obs.json", "123");
  test::write_text(a / "sounds/x.mp3", "1234567");
  test::write_text(a / "plugins/p1/main.lua", "12");
  test::write_text(a / "plugins/p1/lib/deep.lua", "1234");
  test::write_text(d / "elsewhere/big.bin", std::string(1000, 'x'));
  fs::create_directory_symlink(d / "elsewhere", a / "plugins/linked");
  fs::create_directory_symlink(d / "elsewhere", a / "linked-top");
  fs::create_symlink(a / "settings.json", a / "file-link");
  auto o = measure_parts(a);
  EXPECT_EQ(part(o, "sounds").files, 1u);
  EXPECT_EQ(part(o, "sounds").bytes, 7u);
  // The link is one file of the link's own size; what lies behind it is not counted.
  const auto link_size = (d / "elsewhere").string().size();
  EXPECT_EQ(part(o, "plugins").files, 3u);
  EXPECT_EQ(part(o, "plugins").bytes, 2u + 4u + link_size);
  // "settings": plain files directly in the folder, neither folders nor links.
  EXPECT_EQ(part(o, "settings").files, 2u);
  EXPECT_EQ(part(o, "settings").bytes, 8u);
  EXPECT_EQ(o.total, 7u + 2u + 4u + link_size + 8u);
  EXPECT_EQ(util::write_json(o.to_json()).substr(0, 10), "{\"folder\":");
  EXPECT_NE(util::write_json(o.to_json()).find("{\"id\":\"data\",\"files\":0,\"bytes\":0}"), std::string::npos);
}

TEST(Overview, FolderWithInvalidUnicodeIsReplaced) {
  test::TempDir d;
  auto o = measure_parts(d / "bad\xFFname");
  EXPECT_EQ(o.folder, (d / "bad\xEF\xBF\xBDname").string());
}

TEST(OpenFolder, KnownPartsOpenTheirFolderOthersTheAppDataFolder) {
  const fs::path a = "/x/app";
  struct Case {
    std::optional<std::string> part;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, a},           {"settings", a},           {"Data", a},
      {"../etc", a},               {"data", a / "data"},      {"sounds", a / "sounds"},
      {"backups", a / "backups"},  {"plugins", a / "plugins"}, {"obs-scenes", a / "obs-scenes"},
      {"plugin-data", a / "plugin-data"}, {"overlay-media", a / "overlay-media"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_folder(a, c.part), c.folder) << c.part.value_or("(none)");
}

TEST(Clear, ValuesAndPluginDataDeleteOnlyTheirOwnFiles) {
  test::TempDir d;
  const fs::path a = d.path();
  EXPECT_EQ(*clear_part(a, "values"), 0u);  // no folder
  EXPECT_EQ(*clear_part(a, "plugin-data"), 0u);
  ASSERT_TRUE(write_value(a, "tyx.a", "1"));
  ASSERT_TRUE(write_value(a, "tyx.b", "text"));
  test::write_text(a / "data/tyx.c.json.1-1-1.tmp", "left over");
  test::write_text(a / "data/other.json", "{}");
  fs::create_directories(a / "data/tyx.dir.json");
  EXPECT_EQ(*clear_part(a, "values"), 2u);
  EXPECT_TRUE(read_values(a).empty());
  EXPECT_TRUE(fs::exists(a / "data/tyx.c.json.1-1-1.tmp"));
  EXPECT_TRUE(fs::exists(a / "data/other.json"));
  EXPECT_TRUE(fs::exists(a / "data/tyx.dir.json"));

  test::write_text(a / "plugin-data/my-plugin.json", "{}");
  test::write_text(a / "plugin-data/.versions.json", "{}");
  test::write_text(a / "plugin-data/my-plugin.txt", "x");
  test::write_text(a / "plugin-data/My-Plugin.json", "{}");
  EXPECT_EQ(*clear_part(a, "plugin-data"), 1u);
  EXPECT_FALSE(fs::exists(a / "plugin-data/my-plugin.json"));
  EXPECT_TRUE(fs::exists(a / "plugin-data/.versions.json"));
  EXPECT_TRUE(fs::exists(a / "plugin-data/my-plugin.txt"));
  EXPECT_TRUE(fs::exists(a / "plugin-data/My-Plugin.json"));

  for (const char* refused : {"Values", "sounds", "settings", ""}) {
    auto r = clear_part(a, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "That can't be cleared.");
  }
  EXPECT_TRUE(fs::exists(a / "plugin-data/.versions.json"));
}
