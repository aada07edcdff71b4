// The plugin manager over a temporary folder: scan and status, enabling with grants,
// start, stop, reload, uninstall, saved states across restarts, the stuck plugin and its
// successor, the developer-mode watcher, and the tables runs keep for their next run.
#include <sys/stat.h>

#include <future>

#include "fixture.hpp"
#include "plugins/commands/record.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plugins::manager::PluginManager;

// Drives real plugin runs, each on its own thread, through the manager's public calls. A test
// writes folders, scans, enables with a list of grants and waits for the load. It then looks at
// the description, the saved record, the console or the platform's emitted events. Runs are
// compared by their shared pointers: the same pointer means the run was left alone, a new one
// means a restart. Time-driven parts, the watchdog and the watcher, move only when the test
// advances the virtual clock, while messages to a run are followed by waiting for its queue to
// empty.
const char* kHello = "log.info('hello')\nchats.on(Event.NewChat, function(m) log.info('chat ' .. m.text) end)\n";
const char* kPlain = "log.info('hello')\n";

TEST_F(ManagerFixture, ScanFindsValidPluginsAndListsBrokenOnesWithReasons) {
  write_plugin("good-one", kHello);
  write_plugin("bad-perm", kHello, {{"permissions", boost::json::array{"no.such.permission"}}});
  write_plugin("wrong-name", kHello, {{"id", "other-id"}});
  fs::create_directories(plugins() / "no-manifest");
  // A folder with a dot-name is passed over entirely: it appears neither among the plugins nor
  // among the broken ones.
  write_plugin(".hidden", kHello, {{"id", "hidden-one"}});
  write_text(plugins() / "stray.txt", "x");
  auto list = mgr->list_plugins();
  ASSERT_EQ(list.plugins.size(), 1u);
  EXPECT_EQ(list.plugins[0].id, "good-one");
  EXPECT_EQ(list.plugins[0].status, "disabled");
  std::map<std::string, std::string> broken;
  for (auto& b : list.broken) broken[b.folder] = b.error;
  // The count is checked first because reading a missing key from the map below would add an empty
  // entry.
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_NE(broken["bad-perm"].find("no.such.permission"), std::string::npos);
  EXPECT_NE(broken["wrong-name"].find("they have to match"), std::string::npos);
  EXPECT_EQ(broken["no-manifest"], "there is no plugin.json in this folder");
  EXPECT_FALSE(mgr->describe_plugin("missing"));
  // The record the pages get, in its order.
  std::vector<std::string> keys;
  std::string text;
  plugins::commands::plugin_info_json(list.plugins[0], text);
  auto record = boost::json::parse(text);
  // Boost.JSON objects keep the order in which their keys were written, so this comparison covers
  // the order as well as the names.
  for (auto& kv : record.as_object()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "author", "description", "homepage", "dir",
                                            "main", "enabled", "status", "error", "permissions", "stats", "usage",
                                            "loadedAt", "files", "source"}));
}

TEST_F(ManagerFixture, StatusRulesAndGrants) {
  write_plugin("perm-plugin", kHello,
               {{"permissions", boost::json::array{"chat.read", "storage"}},
                {"optional_permissions", boost::json::array{"network"}}});
  write_plugin("lib-plugin", "", {{"library", true}});
  mgr->rescan_plugins();
  EXPECT_EQ(mgr->describe_plugin("perm-plugin")->status, "disabled");

  // Enabled without deciding: waits for approval and starts nothing.
  auto r = mgr->set_plugin_enabled("perm-plugin", true, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "needsApproval");
  EXPECT_FALSE(mgr->running("perm-plugin"));

  // Only declared permissions are recorded; the rest of the declared ones are denied.
  r = mgr->set_plugin_enabled("perm-plugin", true, std::vector<std::string>{"chat.read", "obs", "network"});
  ASSERT_TRUE(r);
  auto saved = mgr->find_saved("perm-plugin");
  // "obs" was in the list but isn't declared, so it is dropped without an error. "storage" is
  // declared but wasn't in the list, so it lands in the denied set below.
  EXPECT_EQ(saved->granted, (std::set<std::string>{"chat.read", "network"}));
  EXPECT_EQ(saved->denied, (std::set<std::string>{"storage"}));
  ASSERT_TRUE(mgr->wait_loaded("perm-plugin", 10s));
  EXPECT_EQ(mgr->describe_plugin("perm-plugin")->status, "running");

  // Granting: only declared, and never both granted and denied.
  EXPECT_FALSE(mgr->grant_permission("perm-plugin", "obs"));
  ASSERT_TRUE(mgr->grant_permission("perm-plugin", "storage"));
  saved = mgr->find_saved("perm-plugin");
  EXPECT_TRUE(saved->granted.contains("storage"));
  EXPECT_FALSE(saved->denied.contains("storage"));
  // Granting to a running plugin also writes a console line. The same event carries "cleared"
  // payloads that have no entry, so the key is checked before it is read.
  EXPECT_TRUE(platform->wait_emitted([](auto& all) {
    for (auto& e : all)
      if (e.event == "plugin://log" && e.payload.as_object().contains("entry") &&
          e.payload.at("entry").at("message").as_string() == "now allowed: storage")
        return true;
    return false;
  }));

  // A library never runs, whatever its saved state says.
  ASSERT_TRUE(mgr->set_plugin_enabled("lib-plugin", true, std::vector<std::string>{}));
  // The call above succeeds and saves the decision, yet the status comes from the manifest's
  // library flag.
  EXPECT_EQ(mgr->describe_plugin("lib-plugin")->status, "library");
  EXPECT_FALSE(mgr->running("lib-plugin"));

  // Disabling stops it.
  r = mgr->set_plugin_enabled("perm-plugin", false, std::nullopt);
  EXPECT_EQ(r->status, "disabled");
  EXPECT_FALSE(mgr->running("perm-plugin"));
  EXPECT_EQ(mgr->set_plugin_enabled("nope-plugin", true, std::nullopt).error(), "That plugin isn't installed.");
}

TEST_F(ManagerFixture, ErrorStatusesCarryTheirReasons) {
  write_plugin("bad-main", "error('boom')");
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("bad-main", true, std::vector<std::string>{}));
  // The wait's result is left unchecked, since this main file raises an error. The wait is here
  // only so the failure has been recorded before the status is read.
  mgr->wait_loaded("bad-main", 10s);
  auto info = mgr->describe_plugin("bad-main");
  EXPECT_EQ(info->status, "error");
  ASSERT_TRUE(info->error);
  EXPECT_NE(info->error->find("main.lua has an error"), std::string::npos);
}

TEST_F(ManagerFixture, StartStopReloadAndNoDoubleStart) {
  write_plugin("runner", kPlain);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("runner", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("runner", 10s));
  // Holding this pointer keeps the old run's record alive after the manager lets go of it. Its
  // flags can still be read, and a later run can't be given the same address and pass for it.
  auto first = mgr->find_running_shared("runner");
  // Counts console clearings, which come with the start of a run. An unchanged count therefore
  // shows that no second start began.
  auto cleared = [&] {
    int n = 0;
    for (auto& e : platform->emitted())
      if (e.event == "plugin://log" && e.payload.as_object().contains("cleared")) ++n;
    return n;
  };
  int before = cleared();
  mgr->start_plugin("runner");  // already running: nothing happens
  EXPECT_EQ(cleared(), before);
  EXPECT_EQ(mgr->find_running_shared("runner"), first);

  // A change on disk is in effect after a reload.
  write_text(plugins() / "runner" / "main.lua", "log.info('second version')");
  auto r = mgr->reload_plugin("runner");
  ASSERT_TRUE(r);
  ASSERT_TRUE(mgr->wait_loaded("runner", 10s));
  EXPECT_NE(mgr->find_running_shared("runner"), first);
  EXPECT_FALSE(first->running);
  auto lines = console_of("runner");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "second version"), lines.end());

  mgr->stop_plugin("runner");
  EXPECT_FALSE(mgr->running("runner"));
  // Stopping leaves the plugin enabled in its saved state, so it is described as an error with
  // this reason and not as disabled.
  EXPECT_EQ(mgr->describe_plugin("runner")->error, "it isn't running");
  EXPECT_EQ(mgr->reload_plugin("gone-plugin").error(), "That plugin isn't installed.");

  // A removed folder stops its plugin at the next scan.
  mgr->start_plugin("runner");
  ASSERT_TRUE(mgr->wait_loaded("runner", 10s));
  // Taken before the folder goes, because after the scan the manager no longer knows the plugin.
  auto run = mgr->find_running_shared("runner");
  fs::remove_all(plugins() / "runner");
  mgr->rescan_plugins();
  EXPECT_FALSE(run->running);
  EXPECT_FALSE(mgr->describe_plugin("runner"));
}

TEST_F(ManagerFixture, SavedStatesSurviveRestartsAndADamagedRecordLosesOnlyItself) {
  write_plugin("keeper", kHello, {{"permissions", boost::json::array{"chat.read"}}});
  write_plugin("other", kHello);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("keeper", true, std::vector<std::string>{"chat.read"}));
  ASSERT_TRUE(mgr->set_plugin_enabled("other", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->set_trace("keeper", true));
  // The first manager is ended before the next one opens the same folder, so everything checked
  // below came from the state file.
  mgr.reset();

  mgr = make_manager();
  mgr->rescan_plugins();
  mgr->start_enabled_plugins();
  ASSERT_TRUE(mgr->wait_loaded("keeper", 10s));
  EXPECT_TRUE(mgr->find_saved("keeper")->trace);
  // The saved trace setting has to reach the new run too, since the run keeps its own copy of the
  // flag.
  EXPECT_TRUE(mgr->find_running_shared("keeper")->trace);
  mgr.reset();

  // Damage one record by hand: only it is lost, and the next change keeps the other.
  auto text = read_text(dir / "plugins-state.json");
  auto pos = text.find("\"trace\": true");
  ASSERT_NE(pos, std::string::npos);
  // The replaced text, "trace" in its quotes with the colon, a space and true, is 13 characters
  // long. Only "keeper" had tracing turned on, so the match is in its record, which then holds a
  // string where a boolean belongs.
  text.replace(pos, 13, "\"trace\": \"on\"");
  write_text(dir / "plugins-state.json", text);
  mgr = make_manager();
  mgr->rescan_plugins();
  EXPECT_FALSE(mgr->find_saved("keeper"));
  EXPECT_TRUE(mgr->find_saved("other")->enabled);
  // This change rewrites the whole file from what was loaded. The file is then read directly, to
  // show that "other" kept its enabled flag through both the damage and the rewrite.
  ASSERT_TRUE(mgr->set_trace("other", true));
  mgr.reset();
  auto back = plugins::manager::load_saved_plugins(dir / "plugins-state.json");
  EXPECT_TRUE(back.plugins.at("other").enabled);
  EXPECT_TRUE(back.plugins.at("other").trace);
}

TEST_F(ManagerFixture, AFailedStateSaveIsReportedAndChangesNothing) {
  write_plugin("saver", kHello);
  mgr->rescan_plugins();
  // Takes the place of the state file's writer, so each save in this test fails with a system-like
  // reason, which the error text below has to carry.
  mgr->state_writer_for_tests = [](const plugins::manager::SavedPlugins&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No space left on device"));
  };
  auto r = mgr->set_plugin_enabled("saver", true, std::vector<std::string>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't read or write the app's files: No space left on device");
  // The new record must not stay in memory either. Otherwise the plugin would look enabled until
  // the next restart and then fall back.
  EXPECT_FALSE(mgr->find_saved("saver"));
  EXPECT_FALSE(mgr->running("saver"));
  EXPECT_FALSE(mgr->set_trace("saver", true));
  EXPECT_FALSE(mgr->find_saved("saver"));
}

TEST_F(ManagerFixture, UninstallRemovesFolderStorageAndStateButOnlyTheLinkOfALinkedFolder) {
  write_plugin("goner", kPlain);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("goner", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("goner", 10s));
  // The plugin never stored anything itself, so the test puts a storage file where the uninstall
  // has to look for it.
  fs::create_directories(dir / "plugin-data");
  write_text(dir / "plugin-data" / "goner.json", "{}");
  ASSERT_TRUE(mgr->uninstall_plugin("goner"));
  EXPECT_FALSE(fs::exists(plugins() / "goner"));
  EXPECT_FALSE(fs::exists(dir / "plugin-data" / "goner.json"));
  EXPECT_FALSE(mgr->find_saved("goner"));
  // The file's text is searched because a leftover in a form the loader skips would not show
  // through find_saved.
  EXPECT_EQ(read_text(dir / "plugins-state.json").find("goner"), std::string::npos);
  EXPECT_EQ(mgr->uninstall_plugin("goner").error(), "That plugin isn't installed.");

  // A plugin folder that is a link to a folder elsewhere.
  auto elsewhere = dir / "elsewhere" / "linked";
  fs::create_directories(elsewhere);
  write_text(elsewhere / "plugin.json", R"({"id": "linked", "name": "Linked", "version": "1.0.0"})");
  write_text(elsewhere / "main.lua", "");
  fs::create_directory_symlink(elsewhere, plugins() / "linked");
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->describe_plugin("linked"));
  ASSERT_TRUE(mgr->uninstall_plugin("linked"));
  // symlink_status looks at the link itself instead of following it, so a link left behind would
  // be seen even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / "linked")));
  EXPECT_TRUE(fs::exists(elsewhere / "plugin.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "main.lua"));
}

TEST_F(ManagerFixture, AStuckPluginIsDetachedAndItsSuccessorWaitsForItsEnd) {
  write_plugin("stuck", "chats.on(Event.NewChat, function() while true do end end)\n",
               {{"permissions", boost::json::array{"chat.read"}}});
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("stuck", true, std::vector<std::string>{"chat.read"}));
  ASSERT_TRUE(mgr->wait_loaded("stuck", 10s));
  auto old_run = mgr->find_running_shared("stuck");
  // One message is enough: the handler never returns, so the plugin's thread can't get to a stop
  // request.
  mgr->broadcast_event("chat", boost::json::object{{"text", "hi"}});

  // The stop gives up after its wait; the reload cannot start beside the old thread.
  auto r = mgr->reload_plugin("stuck");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, "it isn't running");
  EXPECT_TRUE(old_run->running);  // still spinning on its own thread
  // Marks where the later events begin, so that the first start's own clearing isn't taken for the
  // successor's.
  auto emits_before = platform->emitted().size();

  // The watchdog ends the old run; only then does the successor start.
  clock.advance(300ms);
  // No new start is asked for here. The reload left one pending, and the end of the old run
  // releases it.
  ASSERT_TRUE(mgr->wait_loaded("stuck", 10s));
  auto new_run = mgr->find_running_shared("stuck");
  ASSERT_NE(new_run, old_run);
  EXPECT_FALSE(old_run->running);
  EXPECT_TRUE(new_run->running);
  // The old run's end-of-run clean-up came before the new run's start.
  auto all = platform->emitted();
  // -1 means not seen yet, and only the first index of each kind is kept. The overlay event
  // belongs to the old run's clean-up and the "cleared" one to the new run's start, so the first
  // must have the smaller index.
  std::ptrdiff_t overlay_at = -1, cleared_at = -1;
  for (std::size_t i = emits_before; i < all.size(); ++i) {
    auto& obj = all[i].payload.as_object();
    if (all[i].event == "plugin://overlay" && overlay_at < 0) overlay_at = static_cast<std::ptrdiff_t>(i);
    if (all[i].event == "plugin://log" && obj.contains("cleared") && cleared_at < 0)
      cleared_at = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(overlay_at, 0);
  ASSERT_GE(cleared_at, 0);
  EXPECT_LT(overlay_at, cleared_at);
  // The successor works.
  mgr->stop_plugin("stuck");
  EXPECT_FALSE(new_run->running);
}

TEST_F(ManagerFixture, DeveloperModeReloadsAChangedMainFileWithinASecond) {
  auto folder = write_plugin("watched", "log.info('v1')");
  write_plugin("idle-one", "log.info('idle')");
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("watched", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("watched", 10s));
  auto first = mgr->find_running_shared("watched");
  mgr->start_watcher();

  // Moves the file's time ten seconds ahead, so the change stands out even if the file was written
  // within the same tick as the last look.
  auto newer = [&](const fs::path& p) {
    write_text(p, read_text(p));
    fs::last_write_time(p, fs::last_write_time(p) + 10s);
  };
  // Waits for one more completed round of the watcher. From a count of 4 it succeeds at 5, pushing
  // the virtual clock by 900 ms up to three times, since one push may not be enough to complete a
  // round.
  auto round = [&] {
    auto n = mgr->watch_rounds();
    for (int i = 0; i < 3; ++i) {
      clock.advance(900ms);
      if (mgr->wait_watch_rounds(n + 1, 2s)) return true;
    }
    return false;
  };

  // Off: nothing happens. Files under dot-names never count.
  write_text(folder / "main.lua", "log.info('v2')");
  newer(folder / "main.lua");
  ASSERT_TRUE(round());
  EXPECT_EQ(mgr->find_running_shared("watched"), first);

  // The file isn't touched again: the edit made while the mode was off is noticed in the first
  // round after it is turned on.
  mgr->set_dev_mode(true);
  ASSERT_TRUE(round());
  ASSERT_TRUE(mgr->wait_loaded("watched", 10s));
  auto second = mgr->find_running_shared("watched");
  ASSERT_NE(second, first);
  // The notice goes to the console of the run that is about to end, so it is looked for in the old
  // run, and the new text in the new one.
  auto old_lines = first->console_snapshot();
  EXPECT_TRUE(std::any_of(old_lines.begin(), old_lines.end(),
                          [](auto& r) { return r.message == "a file changed: reloading"; }));
  auto lines = console_of("watched");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "v2"), lines.end());

  fs::create_directories(folder / ".tessoray");
  write_text(folder / ".tessoray" / "x.lua", "");
  newer(folder / ".tessoray" / "x.lua");
  ASSERT_TRUE(round());
  EXPECT_EQ(mgr->find_running_shared("watched"), second);
  EXPECT_EQ(mgr->changed_plugins(), std::vector<std::string>{});
}

TEST(NewestFileTime, SkipsDotNamesStopsAtDepthAndBudget) {
  TempDir dir;
  // A day back, so that folders created during the test are newer than its files. The result still
  // equals the base time after folders are added, which shows that the times of folders themselves
  // don't count.
  auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto put = [&](const fs::path& p, std::chrono::seconds offset) {
    fs::create_directories(p.parent_path());
    write_text(p, "x");
    fs::last_write_time(p, t0 + offset);
  };
  put(dir / "main.lua", 0s);
  auto base = plugins::manager::newest_file_time(dir.path());
  EXPECT_GT(base, 0);
  put(dir / ".git" / "HEAD", 100s);
  put(dir / "a" / "b" / "c" / "d" / "deep.lua", 200s);  // four levels below: not seen
  EXPECT_EQ(plugins::manager::newest_file_time(dir.path()), base);
  put(dir / "a" / "b" / "c" / "ok.lua", 50s);
  // Times are in milliseconds, so 50 s adds 50'000. The deeper file would have added 200'000 and
  // the one under .git 100'000, so both are still being passed over.
  EXPECT_EQ(plugins::manager::newest_file_time(dir.path()), base + 50'000);
  // Zero stands for nothing found, which is why the base time above is first checked to be greater
  // than zero.
  EXPECT_EQ(plugins::manager::newest_file_time(dir / "missing"), 0);
}

// The pages' answers to a plugin's requests reach a running plugin even while its main file
// still runs (the run is not yet loaded); one naming another run, or a plugin that isn't
// running, is dropped.
TEST_F(ManagerFixture, AnswersReachRunningPluginsAndNotOtherRuns) {
  write_plugin("asker", "function cb(v, e) log.info('answer ' .. tostring(v) .. ' ' .. tostring(e)) end");
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("asker", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("asker", 10s));
  auto runs = mgr->loaded_runs([](plugins::PluginShared& s) { return s.id == "asker"; });
  ASSERT_EQ(runs.size(), 1u);
  // Written on the plugin's thread and read on this one, hence atomic. It is shared so that the
  // task owns it too and doesn't depend on this test's frame.
  auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
  PluginManager::send_to_run(runs[0], plugins::msg::Task{[token](plugins::PluginContext& ctx) {
    // Registers three waiting requests by hand. lua_getglobal pushes the function and LuaRef::take
    // takes it off the stack, so each id has a reference of its own.
    for (std::uint64_t id : {1, 2, 3}) {
      lua_getglobal(ctx.L, "cb");
      ctx.pending_callbacks.emplace(id, std::make_pair(plugins::CallbackKind::Ai, plugins::LuaRef::take(ctx.L)));
    }
    token->store(ctx.run_token);
  }});
  runs[0].queue->wait_idle(5s);
  ASSERT_NE(token->load(), 0u);
  runs[0].shared->loaded = false;  // as while its main file runs
  // Lets the queue drain before counting, so that a zero means the answer was dropped and not
  // merely late.
  auto answered = [&](const std::string& line) {
    runs[0].queue->wait_idle(5s);
    auto lines = console_of("asker");
    return std::count(lines.begin(), lines.end(), line);
  };
  mgr->send_answer("asker", 1, boost::json::value("yes"), token->load());
  EXPECT_EQ(answered("answer yes nil"), 1);
  // The token is one off, so this names another run. Request 2 stays pending, and the next call,
  // which names no run, can still answer it.
  mgr->send_answer("asker", 2, std::unexpected(std::string("stale")), token->load() + 1);
  EXPECT_EQ(answered("answer nil stale"), 0);
  mgr->send_answer("asker", 2, std::unexpected(std::string("The AI gave no answer.")), std::nullopt);
  EXPECT_EQ(answered("answer nil The AI gave no answer."), 1);
  mgr->send_answer("asker", 2, boost::json::value("again"), token->load());  // answered already
  mgr->send_answer("nobody", 3, boost::json::value("x"), std::nullopt);
  EXPECT_EQ(answered("answer again nil"), 0);
}

// Runs `fn` on the thread of the plugin's loaded run in `m` and gives back what it returned.
std::string on_plugin_thread(PluginManager& m, const std::string& id,
                             std::function<std::string(plugins::PluginContext&)> fn) {
  auto runs = m.loaded_runs([&](plugins::PluginShared& s) { return s.id == id; });
  // Failures come back as plain texts, so the caller's comparison shows which step went wrong.
  if (runs.size() != 1) return "no run";
  // Shared with the task, which may still run after the wait below has given up and would
  // otherwise set a promise that no longer exists.
  auto result = std::make_shared<std::promise<std::string>>();
  auto done = result->get_future();
  PluginManager::send_to_run(runs[0], plugins::msg::Task{[fn, result](plugins::PluginContext& ctx) {
    result->set_value(fn(ctx));
  }});
  if (done.wait_for(10s) != std::future_status::ready) return "no answer";
  return done.get();
}

// The table a run keeps goes to the next run of its plugin in the same manager, once; the runs
// of another manager never see it.
TEST_F(ManagerFixture, AKeptTableReachesTheNextRunOfItsOwnManagerOnly) {
  write_plugin("keeper", kPlain);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("keeper", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("keeper", 10s));
  // Leaves the table {n = 7} in the run's keep slot. Setting the field pops the 7, so the table is
  // on top of the stack when LuaRef::take removes it.
  auto keep = [](plugins::PluginContext& ctx) {
    lua_createtable(ctx.L, 0, 1);
    lua_pushinteger(ctx.L, 7);
    lua_setfield(ctx.L, -2, "n");
    ctx.keep_slot = plugins::LuaRef::take(ctx.L);
    return std::string("kept");
  };
  auto take = [](plugins::PluginContext& ctx) {
    auto v = ctx.kept ? ctx.kept->take(ctx.manifest.id) : std::nullopt;
    return v ? boost::json::serialize(*v) : std::string("nothing");
  };
  ASSERT_EQ(on_plugin_thread(*mgr, "keeper", keep), "kept");
  ASSERT_TRUE(mgr->reload_plugin("keeper"));
  ASSERT_TRUE(mgr->wait_loaded("keeper", 10s));

  // Works on the same folder and state file, so it finds "keeper" enabled and starts a run of its
  // own beside the first manager's.
  auto other = make_manager();
  other->rescan_plugins();
  other->start_enabled_plugins();
  ASSERT_TRUE(other->wait_loaded("keeper", 10s));
  // Asked before the first manager's run takes the table, so "nothing" can't be put down to the
  // table having been used up already.
  EXPECT_EQ(on_plugin_thread(*other, "keeper", take), "nothing");

  EXPECT_EQ(on_plugin_thread(*mgr, "keeper", take), R"({"n":7})");
  // Taking hands the table over and empties the place, so the same run gets nothing the second
  // time.
  EXPECT_EQ(on_plugin_thread(*mgr, "keeper", take), "nothing");
}

}  // namespace
}  // namespace tessoray::test

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;

// One broadcast value is shared by every receiving plugin's queue: each plugin still gets a
// value of its own that its changes don't reach the others through, and every handler start
// is counted in its run's statistics.
TEST_F(ManagerFixture, ABroadcastValueIsEveryPluginsOwn) {
  // Logs what arrived, then changes both a plain field and an element of the nested list. A copy
  // of the outer table alone would still let the list change leak.
  const char* kMain =
      "bus.on('tick', function(p)\n"
      "  log.info(plugin.id .. ' ' .. p.n .. ' ' .. p.list[1])\n"
      "  p.n = p.n + 100; p.list[1] = plugin.id\n"
      "end)";
  std::vector<std::string> ids{"cast-a", "cast-b", "cast-c"};
  for (auto& id : ids) {
    write_plugin(id, kMain, {{"permissions", boost::json::array{"bus"}}});
    mgr->rescan_plugins();
    ASSERT_TRUE(mgr->set_plugin_enabled(id, true, std::vector<std::string>{"bus"}));
    ASSERT_TRUE(mgr->wait_loaded(id, 10s));
  }
  boost::json::value payload = boost::json::object{{"n", 1}, {"list", boost::json::array{"first"}}};
  // Sent twice so that leaks can show: if a handler's changes reached the shared value, the second
  // round would log something like "cast-b 101 cast-a".
  mgr->broadcast_event("bus:tick", payload);
  mgr->broadcast_event("bus:tick", payload);
  // All queues are drained before any console is read, because the plugins handle the broadcasts
  // on separate threads.
  for (auto& run : mgr->loaded_runs([](plugins::PluginShared&) { return true; })) ASSERT_TRUE(run.queue->wait_idle(5s));
  EXPECT_EQ(payload.at("n"), 1);  // the sender's value is untouched
  for (auto& id : ids) {
    std::vector<std::string> got;
    for (auto& l : console_of(id))
      if (l.starts_with(id + " ")) got.push_back(l);
    // Both lines must show the original values, and the two handler starts make the event count 2.
    EXPECT_EQ(got, (std::vector<std::string>{id + " 1 first", id + " 1 first"})) << id;
    EXPECT_EQ(mgr->find_running_shared(id)->stats_snapshot().events, 2u) << id;
  }
}

}  // namespace
}  // namespace tessoray::test
