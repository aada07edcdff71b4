// Start-up settings for the web views, the cache clean-up on the app's clock, and the cache
// commands on the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/webview.hpp"
#include "test_support.hpp"

namespace tessoray::webview {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Each row gets a folder of its own, so no settings file carries over to the next. The rows keep
// the GPU on for the text "false", for 0, for null, for an object inside an array and for a file
// that doesn't parse; just a top-level `gpu` holding the boolean false turns it off.
TEST(WebViewStart, GpuIsOffOnlyForBooleanFalse) {
  struct Case {
    const char* settings;  // nullptr: no file
    bool gpu;
  } cases[] = {
      {nullptr, true},
      {R"({"gpu": false})", false},
      {R"({"gpu": true})", true},
      {R"({"gpu": "false"})", true},
      {R"({"gpu": 0})", true},
      {R"({"gpu": null})", true},
      {R"([{"gpu": false}])", true},
      {"not json", true},
      {R"({"other": 1})", true},
  };
  for (auto& c : cases) {
    TempDir d;
    if (c.settings) write_text(d / "settings.json", c.settings);
    EXPECT_EQ(gpu_setting(d.path()), c.gpu) << (c.settings ? c.settings : "(none)");
  }
}

// Runs the clean-up; each wait moves the virtual clock by exactly the time asked for.
struct CleanupRun {
  // The folder relative to the web-view data, with the virtual time of the attempt. It is noted
  // before the removal is tried, so failed attempts count too.
  std::vector<std::pair<std::string, util::Clock::TimePoint>> attempts;
  std::vector<std::chrono::milliseconds> waits;
  // What clean_up_if_asked returned: true when the marker was there, even if no folder was found
  // to remove.
  bool asked = false;
};

// Hands the clean-up a remover and a waiter in place of the real ones. `fails` picks by path which
// removals report an error; the rest go through remove_folder and really delete. Both callbacks
// write into the local `run`, so they may only be called before clean_up_if_asked returns.
CleanupRun run_cleanup(const fs::path& app, const fs::path& web, util::VirtualClock& clock,
                       const std::function<bool(const fs::path&)>& fails) {
  CleanupRun run;
  run.asked = clean_up_if_asked(
      app, web, clock,
      [&](const fs::path& p) {
        run.attempts.push_back({fs::relative(p, web).generic_string(), clock.now()});
        // Reports the folder as busy without touching it, so its files must still be there
        // afterwards.
        if (fails(p)) return std::make_error_code(std::errc::device_or_resource_busy);
        return remove_folder(p);
      },
      [&](util::Clock& c, std::chrono::milliseconds d) {
        run.waits.push_back(d);
        // The wait has to be asked of the clock that was passed in; otherwise the advance below
        // would move a different one.
        EXPECT_EQ(&c, &clock);
        clock.advance(d);
      });
  return run;
}

// The thread may begin its wait after the clock has already moved, so a single advance of 250 ms
// could come too early and leave it blocked. Small steps until `done` work whenever the thread
// gets going.
TEST(WebViewStart, DefaultWaitBlocksOnTheAppClock) {
  util::VirtualClock clock;
  std::atomic<bool> done{false};
  auto start = clock.now();
  std::thread t([&] {
    wait_on_clock(clock, std::chrono::milliseconds(250));
    done = true;
  });
  // The waiter wakes only once the clock has moved 250 ms past its start.
  while (!done) {
    clock.advance(std::chrono::milliseconds(10));
    std::this_thread::yield();
  }
  t.join();
  // Only a lower bound: the clock may take further steps between the wake-up and the loop seeing
  // `done`.
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(250));
}

TEST(WebViewStart, CleanupRemovesCacheFoldersAndTheMarker) {
  TempDir app, web;
  util::VirtualClock clock;
  // Fills each listed folder, so that the number of attempts below can be compared with the length
  // of the list.
  for (auto rel : CACHE_DIRS) write_text(web.path() / std::string(rel) / "f.bin", "cached");
  // Lies outside the cache folders and must outlive the clean-up.
  write_text(web / "data/localstorage/keep.txt", "page data");
  write_text(app / "clear-cache", "x");
  auto start = clock.now();
  auto run = run_cleanup(app.path(), web.path(), clock, [](const fs::path&) { return false; });
  EXPECT_TRUE(run.asked);
  EXPECT_EQ(run.attempts.size(), CACHE_DIRS.size());
  for (auto rel : CACHE_DIRS) EXPECT_FALSE(fs::exists(web.path() / std::string(rel))) << rel;
  EXPECT_TRUE(fs::exists(web / "data/localstorage/keep.txt"));
  EXPECT_FALSE(fs::exists(app / "clear-cache"));
  EXPECT_TRUE(run.waits.empty()) << "no wait when every removal works";
  // Only the waiter callback moves this clock, so an unchanged time confirms that nothing was
  // waited for.
  EXPECT_EQ(clock.now(), start);
}

TEST(WebViewStart, LockedFolderGetsSixAttemptsFiveWaitsThenTheNext) {
  TempDir app, web;
  util::VirtualClock clock;
  write_text(web / "cache/WebKitCache/a", "x");
  write_text(web / "cache/CacheStorage/b", "x");
  write_text(app / "clear-cache", "x");
  // Matches the last part of the path, so the second folder is removed normally.
  auto run = run_cleanup(app.path(), web.path(), clock,
                         [](const fs::path& p) { return p.filename() == "WebKitCache"; });
  // Six tries for the locked folder and one for the next. This is an ASSERT because the checks
  // below index up to 6 and would run past a shorter list.
  ASSERT_EQ(run.attempts.size(), 7u);
  // Five waits of 250 ms put the sixth try 1250 ms after the first.
  EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(250)));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run.attempts[i].first, "cache/WebKitCache");
  for (int i = 1; i < 6; ++i) {
    auto gap = run.attempts[i].second - run.attempts[i - 1].second;
    EXPECT_EQ(gap, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(run.attempts[6].first, "cache/CacheStorage");
  EXPECT_EQ(run.attempts[6].second, run.attempts[5].second) << "no wait after the sixth failure";
  EXPECT_TRUE(fs::exists(web / "cache/WebKitCache/a"));
  EXPECT_FALSE(fs::exists(web / "cache/CacheStorage"));
  EXPECT_FALSE(fs::exists(app / "clear-cache")) << "the marker goes even when a folder stays";
}

TEST(WebViewStart, NoMarkerNoCleanupAndMissingFoldersAreFine) {
  TempDir app, web;
  util::VirtualClock clock;
  write_text(web / "cache/WebKitCache/a", "x");
  // Without the marker nothing is touched, although there is a cache folder to remove.
  auto none = run_cleanup(app.path(), web.path(), clock, [](const fs::path&) { return false; });
  EXPECT_FALSE(none.asked);
  EXPECT_TRUE(fs::exists(web / "cache/WebKitCache/a"));
  // A marker with no web-view data folder at all.
  write_text(app / "clear-cache", "x");
  // The marker is used up even though there was nothing to delete, so the next start isn't asked
  // again.
  auto empty = run_cleanup(app.path(), web.path() / "missing", clock, [](const fs::path&) { return false; });
  EXPECT_TRUE(empty.asked);
  EXPECT_TRUE(empty.attempts.empty());
  EXPECT_FALSE(fs::exists(app / "clear-cache"));
}

TEST(WebViewStart, MeasuresOnlyTheCacheFolders) {
  TempDir web;
  write_text(web / "cache/WebKitCache/a", "12345");
  write_text(web / "cache/WebKitCache/sub/b", "123");
  write_text(web / "cache/CacheStorage/c", "1");
  write_text(web / "data/localstorage/d", "not a cache");
  auto u = measure_caches(web.path());
  // Files in subfolders count: 5 + 3 + 1 = 9 bytes in three files. The page data under data/ is
  // left out of both numbers.
  EXPECT_EQ(u.files, 3u);
  EXPECT_EQ(u.bytes, 9u);
  // With no folder to measure the answer is zeros, not an error.
  auto none = measure_caches(std::nullopt);
  EXPECT_EQ(none.files, 0u);
  EXPECT_EQ(none.bytes, 0u);
}

// The match ignores case, as the LLVMPIPE row shows. It can't go by "LLVM" alone, because the
// Radeon hardware driver names LLVM as well.
TEST(WebViewGraphics, SoftwareRenderersAreTold) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer (swrast)", true},
      {"Mesa DRI Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(WebViewGraphics, GraphicsDeviceIsFoundByItsDeviceFiles) {
  struct Case {
    std::vector<const char*> files;
    bool present;
  };
  const Case cases[] = {
      {{}, false},
      {{"null", "tty0"}, false},
      {{"dri/by-path/pci-0000:00:02.0-render"}, false},  // the links' folder alone names no node
      {{"dri/card0"}, true},
      {{"dri/renderD128"}, true},
      {{"nvidia0"}, true},
      {{"nvidiactl"}, true},
  };
  for (const Case& c : cases) {
    TempDir dev;
    std::string listed;
    for (const char* f : c.files) {
      // Ordinary empty files are enough, so the check goes by the names and not by the file type.
      write_text(dev / f, "");
      listed += std::string(f) + " ";
    }
    EXPECT_EQ(graphics_device_present(dev.path()), c.present) << listed;
  }
  // A device folder that doesn't exist counts as no graphics device.
  EXPECT_FALSE(graphics_device_present("/nonexistent-device-folder"));
}

TEST(WebViewCommands, MarkerAndInfo) {
  test::TestApp t;
  TempDir web;
  t.app().webview_dir = web.path();
  write_text(web / "cache/WebKitCache/a", "1234");
  auto info = t.call("cache_info");
  ASSERT_TRUE(info.ok) << info.error();
  EXPECT_EQ(info.value.at("bytes").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(info.value.at("files").to_number<std::uint64_t>(), 1u);
  // `pending` follows the marker file: false here, true once cache_clear has written it.
  EXPECT_EQ(info.value.at("pending"), false);
  EXPECT_EQ(info.value.at("gpuSupported"), true);
  EXPECT_EQ(info.value.at("gpuSoftware"), false);
  // Asking twice is allowed: the second call finds the marker already there and must succeed like
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto r = t.call("cache_clear");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_TRUE(r.value.is_null());
  }
  // The size is odd, so it can't be two copies of one text: the second call didn't append to the
  // first one's marker.
  EXPECT_EQ(test::read_text(t.data_dir() / "clear-cache").size(), 45u);
  EXPECT_EQ(t.call("cache_info").value.at("pending"), true);
  // Without a real web view the clear-now and memory calls have nothing to reach.
  auto now = t.call("cache_clear_now");
  EXPECT_FALSE(now.ok);
  // `low` has to be a boolean; the text "yes" is refused, while true is accepted even with no web
  // view.
  EXPECT_FALSE(t.call("webview_memory", {{"low", "yes"}}).ok);
  EXPECT_TRUE(t.call("webview_memory", {{"low", true}}).ok);
}

TEST(WebViewCommands, ClearNowWaitsAtMostThirtySeconds) {
  // Takes the request to clear but never finishes it by itself. The test holds the completion in
  // `pending` and decides when, and with what, it is called.
  struct SilentOps : WebViewOps {
    std::function<void(std::optional<std::string>)> pending;
    bool clear_browsing_data(const std::string&, std::function<void(std::optional<std::string>)> done) override {
      pending = std::move(done);
      return true;
    }
    bool set_memory_target(const std::string&, bool) override { return true; }
  };
  auto ops = std::make_shared<SilentOps>();
  test::TestApp t;
  set_webview_ops(t.app(), ops);
  auto r = t.start("cache_clear_now", boost::json::object());
  // start() can return before the command has reached the ops. The clock must stand still until
  // the completion is stored, or the time moved could fall before the wait began.
  ASSERT_TRUE(t.wait_for([&] { return ops->pending != nullptr; }));
  // The two advances land on either side of the limit: 29.9 s leaves the call open, 30.1 s ends
  // it.
  t.advance(std::chrono::milliseconds(29'900));
  EXPECT_FALSE(r->has_value());
  t.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(t.wait_for([&] { return r->has_value(); }));
  EXPECT_EQ((*r)->error(), "Clearing the cache took too long. Try again.");
  ops->pending(std::nullopt);  // a late completion is dropped
  // Emptied so that the next wait_for sees the second call's completion and not this old one.
  ops->pending = nullptr;

  auto failing = t.start("cache_clear_now", boost::json::object());
  ASSERT_TRUE(t.wait_for([&] { return ops->pending != nullptr; }));
  ops->pending(std::string("disk busy"));
  // Moves the clock by at most 50 × 20 ms = 1 s, far below the 30 s limit, so the answer checked
  // below can't be the timeout's.
  for (int i = 0; i < 50 && !failing->has_value(); ++i) t.advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(t.wait_for([&] { return failing->has_value(); }));
  EXPECT_EQ((*failing)->error(), "Couldn't clear the cache: disk busy");
  set_webview_ops(t.app(), nullptr);
}

}  // namespace
}  // namespace tessoray::webview
