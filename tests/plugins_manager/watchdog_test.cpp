// The watchdog under the real manager, against code that Lua itself runs with its hooks off
// (finalizers, xpcall's message handler, to-be-closed variables of a coroutine the watchdog
// ended), and a run that outlives its stop for good.
#include "fixture.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string watchdog_text(int ms) {
  return "the plugin ran for more than " + std::to_string(ms) +
         " ms in one go and was stopped (loops need to end, or hand work to timer.every)";
}

struct WatchdogFixture : ManagerFixture {
  std::shared_ptr<plugins::PluginShared> start_fixture(const std::string& id) {
    fs::create_directories(plugins());
    fs::copy(fs::path(TESSORAY_SOURCE_DIR) / "tests/plugins/fixtures" / id, plugins() / id,
             fs::copy_options::recursive);
    mgr->rescan_plugins();
    EXPECT_TRUE(mgr->set_plugin_enabled(id, true, std::vector<std::string>{}));
    auto run = mgr->find_running_shared(id);
    EXPECT_TRUE(run) << id;
    return run;
  }
  bool wait_line(const std::shared_ptr<plugins::PluginShared>& run,
                 const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout = 10s) {
    return platform->wait_emitted(
        [&](auto&) {
          for (auto& r : run->console_snapshot())
            if (pred(r.message)) return true;
          return false;
        },
        timeout);
  }
  bool wait_message(const std::shared_ptr<plugins::PluginShared>& run, const std::string& text) {
    return wait_line(run, [&](auto& m) { return m == text; });
  }
  // Moves the clock on a step at a time until `done` holds: each step lets one more limit
  // pass, and a run that no limit can end never gets there.
  bool advance_until(const std::function<bool()>& done, int steps = 30) {
    for (int i = 0; i < steps; ++i) {
      clock.advance(301ms);
      if (platform->wait_emitted([&](auto&) { return done(); }, 200ms)) return true;
    }
    return false;
  }
  std::string console_text(const std::shared_ptr<plugins::PluginShared>& run) {
    std::string out;
    for (auto& r : run->console_snapshot()) out += r.message + "\n";
    return out;
  }
};

TEST_F(WatchdogFixture, HooklessCodeInTheMainFileIsStoppedAtItsLimit) {
  struct Case {
    const char* fixture;
    const char* escape;
  };
  const Case cases[] = {
      {"finalizer-loop", "a finalizer run by collectgarbage()"},
      {"handler-loop", "xpcall's message handler while the watchdog's error is handled"},
      {"wrap-close-loop", "a to-be-closed variable of a wrapped coroutine the watchdog ended"},
      {"close-after-stop", "a to-be-closed variable of a coroutine closed after the watchdog ended it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.escape);
    auto run = start_fixture(c.fixture);
    ASSERT_TRUE(run);
    ASSERT_TRUE(wait_message(run, "looping"));
    clock.advance(3001ms);
    if (!advance_until([&] { return !run->running; })) {
      ADD_FAILURE() << "still running: " << console_text(run);
      continue;
    }
    auto lines = run->console_snapshot();
    auto stopped = std::find_if(lines.begin(), lines.end(), [](auto& r) {
      return r.level == 3 && r.message.starts_with("while loading main.lua: ") &&
             r.message.find(watchdog_text(3000)) != std::string::npos;
    });
    EXPECT_NE(stopped, lines.end()) << console_text(run);
    EXPECT_EQ(mgr->describe_plugin(c.fixture)->status, "error");
    mgr->stop_plugin(c.fixture);
  }
}

TEST_F(WatchdogFixture, AFinalizerFoundBetweenCallsGetsItsOwnLimitAndThePluginGoesOn) {
  auto run = start_fixture("finalizer-between");
  ASSERT_TRUE(run);
  ASSERT_TRUE(wait_message(run, "finalizer spinning")) << console_text(run);
  EXPECT_TRUE(run->loaded);
  clock.advance(251ms);
  ASSERT_TRUE(wait_message(run, "in a finalizer: " + watchdog_text(250))) << console_text(run);
  EXPECT_TRUE(run->running);
  EXPECT_EQ(mgr->describe_plugin("finalizer-between")->status, "running");
  // Its thread still answers: a stop ends it in time.
  mgr->stop_plugin("finalizer-between");
  EXPECT_FALSE(run->running);
}

TEST_F(WatchdogFixture, AFinalizerLeftForTheEndOfTheRunIsStoppedThere) {
  auto run = start_fixture("finalizer-at-stop");
  ASSERT_TRUE(run);
  ASSERT_TRUE(wait_message(run, "holding"));
  ASSERT_TRUE(mgr->wait_loaded("finalizer-at-stop", 10s));
  mgr->stop_plugin("finalizer-at-stop");  // gives up waiting: the finalizer spins
  ASSERT_TRUE(advance_until([&] { return !run->running; })) << console_text(run);
  EXPECT_TRUE(wait_message(run, "in a finalizer: " + watchdog_text(250))) << console_text(run);
  EXPECT_EQ(run->console_snapshot().back().message, "stopped");
}

TEST_F(WatchdogFixture, ARunThatNeverEndsIsLeftBehindAndItsSuccessorStarts) {
  plugins::manager::PluginManager::Options o;
  o.app_data = dir.path();
  o.platform = platform;
  o.clock = &clock;
  o.stop_wait = 50ms;
  o.linger_wait = 100ms;
  mgr = plugins::manager::PluginManager::create(std::move(o));
  write_plugin("stuck", "chats.on(Event.NewChat, function() print('spinning') while true do end end)\n",
               {{"permissions", boost::json::array{"chat.read"}}});
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("stuck", true, std::vector<std::string>{"chat.read"}));
  ASSERT_TRUE(mgr->wait_loaded("stuck", 10s));
  auto old_run = mgr->find_running_shared("stuck");
  mgr->broadcast_event("chat", boost::json::object{{"text", "hi"}});
  ASSERT_TRUE(wait_message(old_run, "spinning"));

  // The clock never moves here, so no limit ever ends the old run by itself.
  auto r = mgr->reload_plugin("stuck");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  ASSERT_TRUE(mgr->wait_loaded("stuck", 10s));
  auto new_run = mgr->find_running_shared("stuck");
  ASSERT_NE(new_run, old_run);
  EXPECT_TRUE(new_run->running);
  auto started_at = platform->emitted().size();

  // Left behind, the old run is stopped at its next check; its end leaves alone what the
  // new run holds: the one clean-up was done for it before the new run started.
  ASSERT_TRUE(platform->wait_emitted([&](auto&) { return !old_run->running; }, 10s));
  EXPECT_TRUE(new_run->running);
  auto all = platform->emitted();
  for (std::size_t i = started_at; i < all.size(); ++i)
    EXPECT_NE(all[i].event, "plugin://overlay") << boost::json::serialize(all[i].payload);
  auto awake = platform->keep_awake_calls();
  EXPECT_EQ(std::count(awake.begin(), awake.end(), std::make_pair(std::string("stuck"), false)), 1);
  auto listening = platform->stop_listening_calls();
  EXPECT_EQ(std::count(listening.begin(), listening.end(), "stuck"), 1);

  // The successor is a working run: it gets chat, and stops.
  mgr->broadcast_event("chat", boost::json::object{{"text", "again"}});
  EXPECT_TRUE(wait_message(new_run, "spinning"));
}

}  // namespace
}  // namespace tessoray::test
