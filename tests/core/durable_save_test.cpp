// Saves survive a power cut: every writer syncs its temporary before renaming it into place
// and the folder after. The program's calls to fsync are watched here (and passed on to the
// system unchanged), with what the target held at each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/appdata.hpp"
#include "data/backups.hpp"
#include "data/kv_store.hpp"
#include "obs/store.hpp"
#include "overlay/files.hpp"
#include "overlay/server.hpp"
#include "plugins/manager/saved_state.hpp"
#include "plugins/runtime/storage.hpp"
#include "points/books.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

struct SyncSeen {
  std::string path;                   // what the descriptor names
  std::optional<std::string> target;  // the watched target's bytes at that moment
};

std::mutex g_mu;
std::optional<fs::path> g_watched;
std::vector<SyncSeen> g_seen;

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, std::size_t(n));
}

}  // namespace

// The program's fsync: noted, then done by the system as always.
extern "C" int fsync(int fd) {
  {
    std::lock_guard l(g_mu);
    if (g_watched) {
      std::optional<std::string> now;
      if (auto r = tessoray::read_file(*g_watched)) now = *r;
      g_seen.push_back({fd_path(fd), now});
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tessoray {
namespace {

std::vector<SyncSeen> watch(const fs::path& target, const std::function<void()>& save) {
  {
    std::lock_guard l(g_mu);
    g_watched = target;
    g_seen.clear();
  }
  save();
  std::lock_guard l(g_mu);
  g_watched.reset();
  return g_seen;
}

TEST(DurableSave, TemporarySyncedBeforeTheRenameAndTheFolderAfter) {
  test::TempDir d;
  const fs::path folder = fs::canonical(d.path());
  test::write_text(folder / "settings.json", "old");
  test::write_text(folder / "sounds" / "horn.mp3", "old");
  test::write_text(folder / "data" / "tyx.k.txt", "old");
  const std::string settings_text = "{\n  \"gpu\": false\n}";
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  struct Case {
    const char* name;
    fs::path target;
    std::string bytes;
    std::function<void()> save;
  };
  const Case cases[] = {
      {"a JSON record", folder / "settings.json", settings_text,
       [&] {
         EXPECT_TRUE(safe_save_json(folder / "settings.json", boost::json::object{{"gpu", false}},
                                    util::Layout::Pretty));
       }},
      {"bytes through a temporary of their own", folder / "data" / "tyx.k.txt", "new",
       [&] { EXPECT_TRUE(appdata::write_value(folder, "tyx.k", "new")); }},
      {"a sound written over", folder / "sounds" / "horn.mp3", "new",
       [&] { EXPECT_TRUE(sounds::store_task(folder / "sounds", "horn.mp3", "new", true, 1)); }},
      {"a new sound", folder / "sounds" / "bell.mp3", "ding",
       [&] { EXPECT_TRUE(sounds::store_task(folder / "sounds", "bell.mp3", "ding", false, 1)); }},
      {"the OBS settings", folder / "obs.json", obs::obs_settings_text({"::1", 4456, true}),
       [&] { EXPECT_TRUE(obs::FileObsStore(folder / "obs.json").write_obs_settings({"::1", 4456, true})); }},
      {"the overlay server's port", folder / "overlay-server.json", overlay::server_config_text(4777),
       [&] { overlay::save_server_config(folder / "overlay-server.json", 4777); }},
      {"the plugins' saved states", folder / "plugins-state.json",
       plugins::manager::saved_plugins_text({{"demo", {}}}),
       [&] {
         bool damaged = false;
         EXPECT_TRUE(plugins::manager::write_saved_plugins(folder / "plugins-state.json", {{"demo", {}}}, damaged));
       }},
      {"the points book", folder / "points.json", "{}",
       [&] { EXPECT_TRUE(points::write_through_tmp(folder / "points.json", "{}")); }},
      {"a file kept beside a damaged one", folder / "points.json.damaged", "kept",
       [&] { EXPECT_TRUE(points::write_new_file(folder / "points.json.damaged", "kept")); }},
      {"a plugin's storage", folder / "plugin-data" / "demo.json", R"({"k":1})",
       [&] {
         plugins::PluginStorage st;
         st.values["k"] = 1;
         EXPECT_TRUE(plugins::storage::save(st, folder / "plugin-data", "demo"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = watch(c.target, c.save);
    EXPECT_EQ(test::read_text(c.target), c.bytes);
    if (seen.size() != 2u) {
      ADD_FAILURE() << seen.size() << " syncs instead of 2";
      continue;
    }
    // First the temporary, beside the target, while the target still holds its old bytes.
    EXPECT_EQ(fs::path(seen[0].path).parent_path(), c.target.parent_path()) << seen[0].path;
    EXPECT_NE(seen[0].path, c.target.string());
    EXPECT_NE(seen[0].target, std::optional<std::string>(c.bytes));
    // Then the folder, once the new bytes are in place under the name.
    EXPECT_EQ(seen[1].path, c.target.parent_path().string());
    EXPECT_EQ(seen[1].target, std::optional<std::string>(c.bytes));
  }

  // Files that take a name of their own (a picture, a backup) are synced the same way
  // before they take it.
  struct Named {
    const char* name;
    fs::path folder;
    std::function<std::string()> save;  // the name taken
  };
  const Named named[] = {
      {"a picture", folder / "media",
       [&] {
         auto r = appdata::import_picture(folder / "media", "p.png", png);
         EXPECT_TRUE(r) << r.error().text();
         return r ? r->file : std::string();
       }},
      {"a backup", folder / "backups",
       [&] {
         auto r = appdata::export_backup(folder, false, "1.0.0", 1'700'000'000'000);
         EXPECT_TRUE(r) << r.error().text();
         return r ? r->name : std::string();
       }},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.name);
    std::string file;
    auto seen = watch(n.folder / "none", [&] { file = n.save(); });
    ASSERT_FALSE(file.empty());
    if (seen.size() != 2u) {
      ADD_FAILURE() << seen.size() << " syncs instead of 2";
      continue;
    }
    EXPECT_EQ(fs::path(seen[0].path).parent_path(), n.folder);
    EXPECT_NE(fs::path(seen[0].path).filename(), file);
    EXPECT_EQ(seen[1].path, n.folder.string());
    EXPECT_TRUE(fs::is_regular_file(n.folder / file));
  }
}

}  // namespace
}  // namespace tessoray
