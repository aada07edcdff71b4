// Installing a package into the versions folder and switching `current`, with a failure
// at each step leaving `current` and the running version as they were.
#include <gtest/gtest.h>

#include "package_kit.hpp"
#include "test_support.hpp"
#include "updates/install.hpp"

using namespace tessoray;
using namespace tessoray::updater;
namespace kit = tessoray::test::kit;
namespace fs = std::filesystem;

namespace {

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// <root>/versions/0.1.6/tessoray with `current` naming it, as an installed copy is laid out.
struct Installed {
  test::TempDir dir;
  fs::path root = dir / "root";
  InstallLayout layout;
  Installed() {
    kit::spit(root / "versions" / "0.1.6" / "tessoray", kit::standin_program("0.1.6"), true);
    fs::create_directory_symlink("versions/0.1.6", root / "current");
    auto l = find_install(root / "current" / "tessoray");
    EXPECT_TRUE(l);
    layout = *l;
  }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  std::vector<std::string> versions() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(root / "versions")) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace

TEST(Install, OnlyACopyInAVersionsFolderWithACurrentLinkIsAnInstall) {
  test::TempDir d;
  kit::spit(d / "a" / "versions" / "1.0.0" / "tessoray", "x", true);
  fs::create_directory_symlink("versions/1.0.0", d / "a" / "current");
  kit::spit(d / "b" / "versions" / "1.0.0" / "tessoray", "x", true);  // no link
  kit::spit(d / "c" / "versions" / "1.0.0" / "tessoray", "x", true);
  fs::create_directories(d / "c" / "current");  // a folder, not a link
  kit::spit(d / "build" / "src" / "tessoray", "x", true);
  struct Case {
    fs::path exe;
    bool install;
  } cases[] = {
      {d / "a" / "versions" / "1.0.0" / "tessoray", true},
      {d / "a" / "current" / "tessoray", true},  // started through the link
      {d / "b" / "versions" / "1.0.0" / "tessoray", false},
      {d / "c" / "versions" / "1.0.0" / "tessoray", false},
      {d / "build" / "src" / "tessoray", false},
  };
  for (const auto& c : cases) {
    auto l = find_install(c.exe);
    EXPECT_EQ(l.has_value(), c.install) << c.exe;
    if (l) {
      EXPECT_EQ(l->root, fs::canonical(d / "a"));
      EXPECT_EQ(l->version_dir, fs::canonical(d / "a" / "versions" / "1.0.0"));
      EXPECT_EQ(l->program, "tessoray");
    }
  }
}

TEST(Install, APackageBecomesCurrentAndThePreviousVersionStaysUntilPruned) {
  Installed in;
  auto tar = kit::make_package(in.dir.path(), "tessoray", "0.1.7");
  auto r = install_package(in.layout, bytes(kit::slurp(tar)), "0.1.7");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, in.root / "versions" / "0.1.7");
  EXPECT_EQ(in.current(), "versions/0.1.7");
  EXPECT_EQ(in.versions(), (std::vector<std::string>{"0.1.6", "0.1.7"}));  // no staging left
  EXPECT_EQ(program_version(in.root / "current" / "tessoray", std::chrono::seconds(10)), "0.1.7");

  // The old version does not tidy a tree whose `current` names another.
  prune_versions(in.layout);
  EXPECT_EQ(in.versions(), (std::vector<std::string>{"0.1.6", "0.1.7"}));
  // The new one, once running, does.
  auto now = find_install(in.root / "current" / "tessoray");
  ASSERT_TRUE(now);
  fs::create_directories(in.root / "versions" / ".staging-left");
  prune_versions(*now);
  EXPECT_EQ(in.versions(), (std::vector<std::string>{"0.1.7"}));
}

TEST(Install, AFailureAtEachStepLeavesCurrentAsItWas) {
  struct Case {
    const char* name;
    std::string program;         // the program the package carries
    std::string answers;         // the version it says it is
    std::optional<InstallStep> fail_before;
    bool broken_archive = false;
    std::string error;
  } cases[] = {
      {"archive refused", "tessoray", "", std::nullopt, true, "not a readable archive"},
      {"unpack step", "tessoray", "", InstallStep::Unpack, false, "refused at unpack"},
      {"no program", "other-name", "", std::nullopt, false, "no program called tessoray"},
      {"program reports another version", "tessoray", "0.1.8", std::nullopt, false, "says it is version 0.1.8"},
      {"check step", "tessoray", "", InstallStep::CheckProgram, false, "refused at check"},
      {"move step", "tessoray", "", InstallStep::Move, false, "refused at move"},
      {"switch step", "tessoray", "", InstallStep::Switch, false, "refused at switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    auto tar = kit::make_package(in.dir.path(), c.program, "0.1.7", c.answers);
    std::string package = c.broken_archive ? std::string(4096, 'x') : kit::slurp(tar);
    InstallOptions o;
    if (c.fail_before) {
      InstallStep at = *c.fail_before;
      o.before_step = [at](InstallStep s) -> std::expected<void, std::string> {
        if (s == at) return std::unexpected("refused at " + std::string(step_name(s)));
        return {};
      };
    }
    auto r = install_package(in.layout, bytes(package), "0.1.7", o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(in.current(), "versions/0.1.6");
    EXPECT_EQ(in.versions(), std::vector<std::string>{"0.1.6"});  // nothing half-installed left
    EXPECT_EQ(program_version(in.root / "current" / "tessoray", std::chrono::seconds(10)), "0.1.6");
    for (auto& e : fs::directory_iterator(in.root))
      EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();
  }
}

TEST(Install, ThePackagedProgramMustAnswerInTime) {
  test::TempDir d;
  kit::spit(d / "quiet", "#!/bin/sh\nexec sleep 30\n", true);
  kit::spit(d / "fails", "#!/bin/sh\nexit 3\n", true);
  kit::spit(d / "text", "not a program", false);
  // Only the quiet one is meant to run out of time; the others end on their own, and a loaded
  // machine may take longer than a short limit just to start a shell.
  struct Case {
    const char* name;
    std::string error;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"quiet", "did not answer in time", std::chrono::milliseconds(300)},
      {"fails", "did not start properly", std::chrono::seconds(20)},
      {"text", "could not start", std::chrono::seconds(20)},
      {"missing", "could not start", std::chrono::seconds(20)},
  };
  for (const auto& c : cases) {
    auto r = program_version(d / c.name, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}
