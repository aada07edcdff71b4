// Packages: the path and file-set rules, fresh install, update, a failed update part-way,
// package and install round trip, and the node editor's save.
#include "fixture.hpp"
#include "plugins/manager/install.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plugins::manager;

// Checks packages from the outside in: single paths first, then whole file sets, then installs and
// saves through a real manager. The two rule checks return an optional error text, with nullopt
// for acceptance, and the tests compare the exact wording where it is fixed. The install tests
// build on one another's state within a test: a fresh install is enabled, updated, then made to
// fail at chosen steps, and after each the folder, the run and the side folders are looked at.
// Packaging and installing are joined by feeding the output of one to the other.
TEST(PackageRules, PathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  // 117 letters and ".lua" make 121 characters with no folder at all, so length alone is what
  // refuses this path.
  const std::string p121 = std::string(117, 'a') + ".lua";
  // Three folders and a file pass, while four folders and a file don't. A reserved name counts
  // only as the whole stem, so "console.lua" passes and "con.lua" doesn't. Reserved names match in
  // either case, as "Aux.txt" shows, but the extension has to be in lower case.
  const Case cases[] = {
      {"lib/util.lua", std::nullopt},
      {"a/b/c/d.md", std::nullopt},
      {"console.lua", std::nullopt},
      {"Lib/Util.lua", std::nullopt},
      {"a/b/c/d/e.lua", "\"a/b/c/d/e.lua\" is too long or too deep (at most 4 folders)."},
      {p121, "\"" + p121 + "\" is too long or too deep (at most 4 folders)."},
      {"Lib/Util.LUA", "\"Lib/Util.LUA\" isn't a .lua, .json, .md or .txt file."},
      {"notes", "\"notes\" isn't a .lua, .json, .md or .txt file."},
      {"con.lua", "\"con.lua\": \"con.lua\" is a name Windows reserves."},
      {"Aux.txt", "\"Aux.txt\": \"Aux.txt\" is a name Windows reserves."},
      {"docs/lpt1.md", "\"docs/lpt1.md\": \"lpt1.md\" is a name Windows reserves."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_plugin_path(c.path), c.error);
  }
  for (std::string bad : {".hidden.lua", "-x.lua", "a//b.lua", "../x.lua", "a b.lua", "/abs.lua", "c:\\x.lua"}) {
    SCOPED_TRACE(bad);
    auto e = check_plugin_path(bad);
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("may only use letters"), std::string::npos);
  }
}

TEST(PackageRules, FileSetRules) {
  // The manifest is part of the count: files(64) is plugin.json and f1.lua to f63.lua. The helper
  // can't make an empty set, so the zero case below passes {} itself.
  auto files = [](std::size_t n) {
    std::vector<PackageFile> v{{"plugin.json", "{}"}};
    for (std::size_t i = 1; i < n; ++i) v.push_back({"f" + std::to_string(i) + ".lua", ""});
    return v;
  };
  EXPECT_EQ(check_plugin_files(files(64)), std::nullopt);
  EXPECT_EQ(check_plugin_files(files(65)), "A plugin has 1 to 64 files; this one has 65.");
  EXPECT_EQ(check_plugin_files({}), "A plugin has 1 to 64 files; this one has 0.");
  // 1'048'576 bytes is the largest total accepted. One byte more is refused, and since the message
  // counts in KB it still says 1024.
  std::vector<PackageFile> big{{"plugin.json", std::string(1'048'576, 'x')}};
  EXPECT_EQ(check_plugin_files(big), std::nullopt);
  big[0].content += "x";
  EXPECT_EQ(check_plugin_files(big), "A plugin can be at most 1 MB; this one is 1024 KB.");
  // Names that differ only in case count as the same file.
  EXPECT_EQ(check_plugin_files({{"plugin.json", "{}"}, {"README.md", ""}, {"readme.md", ""}}),
            "\"readme.md\" is in it twice.");
  // The length is given because a plain literal would end at the zero byte, leaving just "a" to
  // check.
  EXPECT_EQ(check_plugin_files({{"plugin.json", std::string("a\0b", 3)}}), "\"plugin.json\" isn't a text file.");
  EXPECT_EQ(check_plugin_files({{"main.lua", ""}}), "There is no plugin.json at the top of the plugin.");
}

struct InstallFixture : ManagerFixture {
  // Puts the same version in the package record and in its manifest, so the two agree until a test
  // changes one of them.
  InstallPackage package(const std::string& version, const std::string& main_lua) {
    InstallPackage p;
    p.id = "market-one";
    p.version = version;
    p.listing_id = "listing-7";
    p.publisher = "Pub";
    p.verified = true;
    p.files = {{"plugin.json", R"({"id": "market-one", "name": "Market one", "version": ")" + version + R"("})"},
               {"main.lua", main_lua},
               {"lib/util.lua", "return {}"}};
    return p;
  }
};

TEST_F(InstallFixture, FreshUpdateAndFailedUpdateLeaveAWorkingPlugin) {
  // Fresh: listed, disabled, with its source, not running.
  auto r = install_plugin(*mgr, package("1.0.0", "log.info('one')"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "disabled");
  EXPECT_EQ(r->source->listing_id, "listing-7");
  // The package has no such file: the install adds it to the plugin's folder itself.
  EXPECT_TRUE(fs::exists(plugins() / "market-one" / ".tessoray" / "tessoray.d.lua"));
  EXPECT_FALSE(fs::exists(plugins() / ".install-market-one"));
  // An empty list is a decision to grant nothing, unlike nullopt. The package declares no
  // permissions, so it can run at once.
  ASSERT_TRUE(mgr->set_plugin_enabled("market-one", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("market-one", 10s));

  // Update: replaces the folder, keeps the decisions, runs again.
  auto pkg2 = package("1.1.0", "log.info('two')");
  pkg2.files.pop_back();  // lib/util.lua is gone in this version
  r = install_plugin(*mgr, pkg2);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(mgr->wait_loaded("market-one", 10s));
  EXPECT_EQ(mgr->describe_plugin("market-one")->version, "1.1.0");
  EXPECT_TRUE(mgr->find_saved("market-one")->enabled);
  EXPECT_FALSE(fs::exists(plugins() / "market-one" / "lib" / "util.lua"));

  // A failure while writing the new files: the old version is untouched and still runs.
  auto run = mgr->find_running_shared("market-one");
  // The install asks this hook by step name. Nullopt lets the step go on, and a text makes it fail
  // with that text as the reason.
  auto fail_write = [](std::string_view step) -> std::optional<std::string> {
    if (step == "write main.lua") return "Input/output error";
    return std::nullopt;
  };
  r = install_plugin(*mgr, package("1.2.0", "log.info('three')"), fail_write);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't write the plugin's files: Input/output error");
  // The very same run is still there, so the old version wasn't stopped before the new files were
  // written.
  EXPECT_EQ(mgr->find_running_shared("market-one"), run);
  EXPECT_FALSE(fs::exists(plugins() / ".install-market-one"));

  // A failure at the swap: the old version is put back and started again.
  auto fail_swap = [](std::string_view step) -> std::optional<std::string> {
    if (step == "swap") return "Device or resource busy";
    return std::nullopt;
  };
  r = install_plugin(*mgr, package("1.3.0", "log.info('four')"), fail_swap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't put the plugin in place: Device or resource busy");
  // By the time of the swap the old run has been ended, so its restart has to be awaited before
  // the status is read.
  ASSERT_TRUE(mgr->wait_loaded("market-one", 10s));
  auto info = mgr->describe_plugin("market-one");
  EXPECT_EQ(info->status, "running");
  EXPECT_EQ(info->version, "1.1.0");
  EXPECT_EQ(read_text(plugins() / "market-one" / "main.lua"), "log.info('two')");
  EXPECT_FALSE(fs::exists(plugins() / ".replaced-market-one"));
}

TEST_F(InstallFixture, RefusalsChangeNothing) {
  auto pkg = package("1.0.0", "");
  // The manifest inside still says 1.0.0, so the record and the files disagree.
  pkg.version = "1.0.1";
  EXPECT_EQ(install_plugin(*mgr, pkg).error(), "The download doesn't match the plugin it says it is. Try again.");
  pkg = package("1.0.0", "");
  pkg.files[0].content = R"({"id": "market-one", "name": "M", "version": "1.0.0", "main": "init.lua"})";
  EXPECT_EQ(install_plugin(*mgr, pkg).error(), "Its plugin.json starts \"init.lua\", but that file isn't in it.");
  // A plugin made by hand with the same id is never replaced.
  write_plugin("market-one", "log.info('mine')");
  EXPECT_EQ(install_plugin(*mgr, package("1.0.0", "")).error(),
            "You already have a plugin with the id \"market-one\" on this PC. Delete or rename it first.");
  EXPECT_EQ(read_text(plugins() / "market-one" / "main.lua"), "log.info('mine')");
}

TEST_F(InstallFixture, PackageThenInstallRoundTrips) {
  auto folder = write_plugin("made-here", "log.info('made')");
  write_text(folder / "lib" / "a.lua", "return 1");
  fs::create_directories(folder / "lib");
  write_text(folder / "lib" / "a.lua", "return 1");
  write_text(folder / "bad name.lua", "x");
  // x.lua lies three folders deep and is packed. Anything in d would be a folder too deep, so d is
  // reported once as "a/b/c/d/" and y.lua isn't named. Dot-folders such as .git are left out
  // without being reported.
  fs::create_directories(folder / "a" / "b" / "c" / "d");
  write_text(folder / "a" / "b" / "c" / "x.lua", "");
  write_text(folder / "a" / "b" / "c" / "d" / "y.lua", "");
  fs::create_directories(folder / ".git");
  write_text(folder / ".git" / "HEAD", "x");
  mgr->rescan_plugins();
  auto listing = package_plugin(*mgr, "made-here");
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> paths;
  for (auto& f : listing->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c/x.lua", "lib/a.lua", "main.lua", "plugin.json"}));
  EXPECT_EQ(listing->skipped, (std::vector<std::string>{"a/b/c/d/", "bad name.lua"}));
  EXPECT_EQ(package_plugin(*mgr, "unknown").error(), "That plugin isn't installed.");

  // Installed elsewhere, the package gives the same files.
  TempDir other;
  plugins::manager::PluginManager::Options o;
  o.app_data = other.path();
  o.platform = platform;
  o.clock = &clock;
  auto m2 = PluginManager::create(std::move(o));
  // The version has to equal the one write_plugin puts in the manifest, or the install would
  // refuse the package.
  InstallPackage pkg{"made-here", "1.0.0", "l", "p", false, listing->files};
  auto r = install_plugin(*m2, pkg);
  ASSERT_TRUE(r) << r.error();
  auto again = package_plugin(*m2, "made-here");
  ASSERT_TRUE(again);
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(again->files.size(), listing->files.size());
  for (std::size_t i = 0; i < again->files.size(); ++i) {
    EXPECT_EQ(again->files[i].path, listing->files[i].path);
    EXPECT_EQ(again->files[i].content, listing->files[i].content);
  }
}

TEST_F(InstallFixture, NodeEditorSave) {
  auto files = [](const std::string& manifest) {
    return std::vector<PackageFile>{{"plugin.json", manifest}, {"main.lua", "log.info('nodes')"},
                                    {"nodes.json", "{\"nodes\":[]}"}};
  };
  EXPECT_EQ(save_nodes(*mgr, std::nullopt, {{"lib/util.lua", ""}}).error(),
            "The node editor doesn't write \"lib/util.lua\".");
  auto r = save_nodes(*mgr, std::nullopt, files(R"({"id": "whatever", "name": "Hi", "version": "1.0.0"})"));
  ASSERT_TRUE(r) << r.error();
  // For a new plugin the id in the manifest is ignored and one is made from the name: "Hi" gives
  // "plugin-hi", and a second "Hi" gets "-2" so it doesn't overwrite the first.
  EXPECT_EQ(r->id, "plugin-hi");
  EXPECT_TRUE(fs::exists(plugins() / "plugin-hi" / ".tessoray" / "plugin.schema.json"));
  EXPECT_EQ(read_nodes(*mgr, "plugin-hi"), std::optional<std::string>("{\"nodes\":[]}"));
  r = save_nodes(*mgr, std::nullopt, files(R"({"name": "Hi", "version": "1.0.0"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "plugin-hi-2");
  EXPECT_EQ(save_nodes(*mgr, std::nullopt, files("[1]")).error(), "Its plugin.json isn't valid.");
  // Saving over an existing plugin goes through the same check that the manifest's main file is
  // among the files.
  EXPECT_EQ(save_nodes(*mgr, std::string("plugin-hi"),
                       files(R"({"name": "Hi", "version": "1.0.0", "main": "init.lua"})"))
                .error(),
            "Its plugin.json starts \"init.lua\", but that file isn't in it.");
  EXPECT_EQ(save_nodes(*mgr, std::string("nope-x"), files("{}")).error(), "That plugin isn't on this PC any more.");
  // A nodes.json over 2 MiB reads as nothing.
  write_text(plugins() / "plugin-hi" / "nodes.json", std::string(2'097'152, ' '));
  // The limit is inclusive: exactly 2'097'152 bytes are still read, and one more gives nullopt.
  EXPECT_TRUE(read_nodes(*mgr, "plugin-hi"));
  write_text(plugins() / "plugin-hi" / "nodes.json", std::string(2'097'153, ' '));
  EXPECT_FALSE(read_nodes(*mgr, "plugin-hi"));
}

}  // namespace
}  // namespace tessoray::test
