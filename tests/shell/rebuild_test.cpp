// An unchanged tree starts without building anything again: the Makefile builds the pages
// only when one of their sources (or the lockfile) is newer than the last build, and the
// embedding step leaves its outputs alone when the pages came out the same, so nothing is
// compiled or linked after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace fs = std::filesystem;

// The pages' folder as the Makefile sees it, with `npm` replaced by a script that notes each
// call and makes what the real one would.
class PagesTree {
 public:
  PagesTree() {
    fs::create_directories(dir_ / "web/src");
    fs::create_directories(dir_ / "web/node_modules");
    fs::create_directories(dir_ / "web/dist");
    fs::create_directories(dir_ / "bin");
    write_text(dir_ / "web/package.json", "{}");
    write_text(dir_ / "web/package-lock.json", "{}");
    write_text(dir_ / "web/node_modules/.package-lock.json", "{}");
    write_text(dir_ / "web/src/main.ts", "export {};");
    write_text(dir_ / "web/dist/index.html", "<html>");
    write_text(dir_ / "bin/npm",
               "#!/bin/sh\n"
               "echo \"npm $1\" >> \"$NPM_LOG\"\n"
               "case \"$1\" in\n"
               "  ci) echo '{}' > node_modules/.package-lock.json ;;\n"
               "  run) echo '<html>' > dist/index.html ;;\n"
               "esac\n");
    fs::permissions(dir_ / "bin/npm", fs::perms::owner_all);
    // Everything as of a while ago, in the order a finished build leaves it.
    age("web/package.json", 400);
    age("web/package-lock.json", 400);
    age("web/src/main.ts", 300);
    age("web/node_modules/.package-lock.json", 200);
    age("web/dist/index.html", 100);
  }
  // Makes or changes `file` as of `seconds` ago.
  void age(const std::string& file, int seconds) {
    if (!fs::exists(dir_ / file)) write_text(dir_ / file, "export {};");
    fs::last_write_time(dir_ / file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  void remove(const std::string& file) { fs::remove(dir_ / file); }
  // The npm calls that `make web/dist/index.html` made.
  std::vector<std::string> make_pages_target() {
    const fs::path log = dir_ / "npm.log";
    fs::remove(log);
    setenv("NPM_LOG", log.c_str(), 1);
    const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    std::string out;
    int rc = run_command({"env", "PATH=" + path, "make", "-s", "-C", dir_.path().string(), "-f",
                          std::string(TESSORAY_SOURCE_DIR) + "/Makefile", "web/dist/index.html"},
                         &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> calls;
    if (fs::exists(log)) {
      std::string text = read_text(log);
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        calls.push_back(text.substr(at, nl - at));
    }
    return calls;
  }

 private:
  TempDir dir_;
};

TEST(Rebuild, ThePagesAreBuiltOnlyWhenTheirSourcesChanged) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(PagesTree&)> change;  // after a finished build
    Calls first;
  };
  const Case cases[] = {
      {"nothing changed", [](PagesTree&) {}, {}},
      {"a source changed", [](PagesTree& t) { t.age("web/src/main.ts", 10); }, {"npm run"}},
      {"a new source", [](PagesTree& t) { t.age("web/src/new.ts", 10); }, {"npm run"}},
      {"the lockfile changed", [](PagesTree& t) { t.age("web/package-lock.json", 10); }, {"npm ci", "npm run"}},
      {"the pages were never built", [](PagesTree& t) { t.remove("web/dist/index.html"); }, {"npm run"}},
      {"the packages were never installed", [](PagesTree& t) { t.remove("web/node_modules/.package-lock.json"); },
       {"npm ci", "npm run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PagesTree tree;
    c.change(tree);
    EXPECT_EQ(tree.make_pages_target(), c.first);
    EXPECT_EQ(tree.make_pages_target(), Calls{}) << "the next start built again";
  }
}

// The inode of a file: a file written again through a temporary and a rename gets a new one.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(Rebuild, TheEmbeddingLeavesUnchangedOutputsAlone) {
  TempDir dir;
  fs::create_directories(dir / "pages/sub");
  write_text(dir / "pages/index.html", "<!doctype html><title>main</title><script src=\"/a.js\"></script>");
  write_text(dir / "pages/a.js", "console.log('a');");
  write_text(dir / "pages/sub/index.html", "<!doctype html><title>sub</title>");
  const fs::path out = dir / "out";
  auto embed = [&] {
    std::string said;
    EXPECT_EQ(run_command({TESSORAY_MAKE_PAGES, (dir / "pages").string(), out.string()}, &said), 0) << said;
  };
  embed();
  const ino_t blob = inode(out / "pages_blob.bin"), table = inode(out / "pages_table.cpp");

  embed();  // the same pages again
  EXPECT_EQ(inode(out / "pages_blob.bin"), blob);
  EXPECT_EQ(inode(out / "pages_table.cpp"), table);

  write_text(dir / "pages/a.js", "console.log('b');");  // same size, other bytes
  embed();
  EXPECT_NE(inode(out / "pages_blob.bin"), blob) << "a changed page was not embedded";
}

}  // namespace
}  // namespace tessoray::test
