// The real program, installed under a temporary root, with the real pages and the cloud
// stand-in under its own Xvfb: "App stats" shows live figures, and Settings → Updates finds an
// update, shows its notes and the download's progress in the update dialog, and installs it,
// restarting into the package's program. Screenshots of both tabs go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "package_kit.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using Feed = fakes::CloudFake::Feed;
using Package = fakes::CloudFake::Package;

TEST(UpdatesGui, AppStatsThenAnUpdateFromTheSettingsRestartsIntoTheNewVersion) {
  TESSORAY_SKIP_WITHOUT_PAGES();
  forget_sign_in();
  TempDir dir;
  fakes::CloudFake cloud;
  const fs::path root = dir / "root";
  fs::create_directories(root / "versions" / "0.1.6");
  fs::copy_file(TESSORAY_APP, root / "versions" / "0.1.6" / "tessoray");
  fs::create_directory_symlink("versions/0.1.6", root / "current");
  auto key = kit::make_key(dir.path(), "release");
  auto tar = kit::make_package(dir.path(), "tessoray", "0.1.7", "", 3'000'000);
  const std::string notes = "Chat works again.\nOverlays load faster.";
  use_stand_ins(dir.path(), cloud.origin());
  setenv("TESSORAY_UPDATE_PUBKEY", key.line().c_str(), 1);
  const fs::path started = fs::path(std::getenv("TESSORAY_TEST_ROOT")) / "standin-0.1.7.txt";
  fs::remove(started);

  Program app(Program::Through{{(root / "current" / "tessoray").string()}, (dir / "program.log").string()});
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  ASSERT_EQ(app.eval("main", follow_sidebar("/settings/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/settings/' && !!document.querySelector('[role=tablist]')"));

  // App stats: figures that change while the tab is open.
  app.eval("main", "location.hash = 'stats'; return true;");
  ASSERT_TRUE(app.wait_true("main", "/\\d/.test(document.querySelector('[data-stat=memory] .stat-value')?.textContent ?? '')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  ASSERT_TRUE(app.wait_true("main",
                            "document.querySelector('[data-stat=cpu] polyline')?.getAttribute('points')?.split(' ').length >= 3"))
      << "the figures did not come in every two seconds";
  // The app's own process and WebKit's web process, which draws this page.
  auto kinds = app.eval("main", "return [...document.querySelectorAll('tr[data-pid] td:nth-child(2)')].map(t => t.textContent)");
  ASSERT_TRUE(kinds.is_array()) << json::serialize(kinds);
  EXPECT_NE(std::find(kinds.as_array().begin(), kinds.as_array().end(), json::value("Tessoray")), kinds.as_array().end())
      << json::serialize(kinds);
  EXPECT_NE(std::find(kinds.as_array().begin(), kinds.as_array().end(), json::value("Window")), kinds.as_array().end())
      << json::serialize(kinds);
  EXPECT_TRUE(app.snapshot("main", shot("settings-app-stats")));

  // Updates: the feed now offers 0.1.7, its package in slow pieces so the download is seen.
  cloud.put_package("tessoray-0.1.7.tar", {.kind = Package::Kind::Serve, .bytes = kit::slurp(tar), .piece = 64 * 1024,
                                           .piece_delay = std::chrono::milliseconds(40)});
  fakes::CloudFake::Release r;
  r.version = "0.1.7";
  r.notes = notes;
  r.pub_date = "2025-03-01T00:00:00Z";
  r.url = cloud.package_url("tessoray-0.1.7.tar");
  r.signature = kit::sign(key, tar);
  cloud.set_feed({.kind = Feed::Kind::Offer, .release = r});
  app.eval("main", "location.hash = 'updates'; return true;");
  ASSERT_TRUE(app.wait_true("main", has_button("Check for updates")));
  ASSERT_EQ(app.eval("main", click_button("Check for updates")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Version 0.1.7 is ready to install.')"))
      << json::serialize(app.eval("main", "return document.body.innerText"));
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-card=updates] .update-notes').textContent"), json::value(notes));
  EXPECT_TRUE(app.snapshot("main", shot("settings-updates")));

  ASSERT_EQ(app.eval("main", click_button("View update")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=dialog] .update-notes')"));
  EXPECT_EQ(app.eval("main", "return document.querySelector('[role=dialog] .update-notes').textContent"), json::value(notes));
  ASSERT_EQ(app.eval("main", click_button("Install and restart")), true);
  // The download's share shows in the dialog while the pieces come.
  ASSERT_TRUE(app.wait_true("main",
                            "(() => { const v = Number(document.querySelector('[role=dialog] [role=progressbar]')"
                            "?.getAttribute('aria-valuenow')); return v > 0 && v < 100; })()",
                            600))
      << json::serialize(app.eval("main", "return document.querySelector('[role=dialog]')?.innerText ?? ''"));
  EXPECT_TRUE(app.snapshot("main", shot("settings-updates-download")));

  // Installed and restarted: the program behind `current` is the package's, started with the
  // same arguments in this one's place.
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.7");
  EXPECT_TRUE(fs::exists(started)) << read_text(dir / "program.log");
  EXPECT_TRUE(fs::exists(root / "versions" / "0.1.6" / "tessoray"));  // the way back, until 0.1.7 is ready
  secrets::remove("refresh-token");
  unsetenv("TESSORAY_UPDATE_PUBKEY");
}

}  // namespace
}  // namespace tessoray::test
