// The plugin manager: the registry of installed plugins with their saved decisions, their
// runs (start, stop, reload), enabling and granting, uninstalling, and the messages the rest
// of the program sends to running plugins.
#pragma once
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/runtime/console.hpp"
#include "plugins/runtime/manifest.hpp"
#include "plugins/runtime/platform.hpp"
#include "plugins/manager/saved_state.hpp"
#include "util/clock.hpp"

#include "plugins/runtime/engine.hpp"


namespace tessoray::plugins::manager {

inline constexpr const char* kNotInstalled = "That plugin isn't installed.";

struct BrokenPlugin {
  std::string dir;
  std::string folder;
  std::string error;
};

struct PluginFile {
  std::string path;
  std::uint64_t size = 0;
};

struct PermissionRow {
  std::string id;
  std::string title;
  std::string description;
  bool sensitive = false;
  bool granted = false;
  bool optional = false;
};

// What a running plugin holds at the moment (empty without a run).
struct PluginUsage {
  std::vector<std::string> subscriptions;
  std::uint64_t middleware = 0;
  std::uint64_t timers = 0;
  std::vector<std::string> windows;
  std::vector<std::string> panels;
  bool has_settings = false;
  std::uint64_t http_pending = 0;
};

// One plugin as the pages see it. Its JSON form is written by plugins::commands only.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::string dir;
  std::string main;
  bool enabled = false;
  std::string status;
  std::optional<std::string> error;
  std::vector<PermissionRow> permissions;
  RunStats stats;
  PluginUsage usage;
  std::optional<std::int64_t> loaded_at;
  std::vector<PluginFile> files;
  std::optional<InstalledFrom> source;
};

// One run of a plugin: its queue, its shared part and its thread. Each run has its own
// number, so what a run does at its end never touches a later run of the same plugin.
struct RunRecord;
using PluginHandle = std::shared_ptr<RunRecord>;

struct PluginEntry {
  std::optional<std::int64_t> loaded_at;
  PluginHandle handle;
  Manifest manifest;
  std::filesystem::path folder;
  std::int64_t newest_file_time = 0;
};

struct PluginList {
  std::vector<PluginInfo> plugins;
  std::vector<BrokenPlugin> broken;
  std::string folder;
};

class PluginManager : public std::enable_shared_from_this<PluginManager> {
 public:
  struct Options {
    std::filesystem::path app_data;  // holds "plugins" and "plugins-state.json"
    std::shared_ptr<Platform> platform;
    util::Clock* clock = nullptr;
    // How long a stop waits (real time) for a plugin's thread before leaving it to end alone.
    std::chrono::milliseconds stop_wait{3000};
    // How much longer (real time) such a run may keep a new start of its plugin waiting. A
    // run still going then is left behind: it is stopped at its next check, its clean-up is
    // done for it, and the new run starts.
    std::chrono::milliseconds linger_wait{10'000};
    // Told when a run begins (with its shared part) and when the manager lets go of it
    // (with nullptr), so the console commands can find the run.
    std::function<void(const std::string&, std::shared_ptr<PluginShared>)> on_run;
    // Closes a stopped run's windows (by key) and returns once they are gone, so that a
    // later run never meets them; without it a stop only asks the platform to close them.
    std::function<void(const std::string& plugin, const std::vector<std::string>& keys)> close_windows;
  };
  // Reads plugins-state.json from the application-data folder.
  static std::shared_ptr<PluginManager> create(Options o);
  ~PluginManager();

  const std::filesystem::path& plugins_folder() const { return plugins_folder_; }
  std::filesystem::path state_file() const { return app_data_ / "plugins-state.json"; }
  const std::shared_ptr<Platform>& platform() const { return platform_; }
  util::Clock& clock() const { return *clock_; }

  // Registry.
  void rescan_plugins();
  PluginList list_plugins();
  std::optional<PluginInfo> describe_plugin(const std::string& id);
  std::optional<std::filesystem::path> plugin_folder(const std::string& id);
  std::vector<std::string> plugin_ids();
  std::vector<BrokenPlugin> broken();
  std::optional<SavedPlugin> find_saved(const std::string& id);
  // Taken ids for a new plugin: every registered id and every broken folder's name.
  std::set<std::string> taken_ids();

  // Runs.
  void start_plugin(const std::string& id);
  void stop_plugin(const std::string& id);
  // The app's end: the watcher ends, every run is stopped at once (one stop wait for all)
  // and no run starts any more.
  void stop_all();
  std::expected<PluginInfo, std::string> reload_plugin(const std::string& id);
  void reload_all_plugins();
  // Starts every registered plugin that may run, in id order.
  void start_enabled_plugins();
  std::expected<void, std::string> uninstall_plugin(const std::string& id);
  bool running(const std::string& id);
  std::shared_ptr<PluginShared> find_running_shared(const std::string& id);

  // Decisions. Only permissions the plugin declares are recorded; a failed save of
  // plugins-state.json is reported and leaves the decisions as they were.
  std::expected<PluginInfo, std::string> set_plugin_enabled(const std::string& id, bool enabled,
                                                           const std::optional<std::vector<std::string>>& grant);
  std::expected<PluginInfo, std::string> grant_permission(const std::string& id, const std::string& permission);
  std::expected<void, std::string> set_trace(const std::string& id, bool on);
  // The data the pages keep for plugins (stream history, goals…), by kind; in memory only.
  // A history whose newest stream is new to the one it replaces sends "history.recorded".
  void set_app_data(const std::string& kind, boost::json::value value);
  boost::json::value app_data(const std::string& kind);
  // Records where an installed plugin came from.
  std::expected<void, std::string> set_source(const std::string& id, const InstalledFrom& source);

  // What the plugins draw.
  const std::shared_ptr<ui::UiRegistry>& surfaces() const { return surfaces_; }

  // Messages to running plugins.
  // The pages' answer to a request the plugin's thread made (an app call, an AI request):
  // delivered to the running plugin, loaded or still in its main file.
  void send_answer(const std::string& id, std::uint64_t request, Outcome outcome, std::optional<std::uint64_t> run);
  bool send_to_plugin(const std::string& id, const std::string& target, const std::string& handler,
                      boost::json::value value);
  void broadcast_event(const std::string& name, const boost::json::value& payload);
  // Many events of one name, in order, to the same receivers: one message for each, built once
  // and shared (its handlers still run once per event).
  void broadcast_events(const std::string& name, std::vector<boost::json::value> payloads);
  // A bus message from plugin `from` to every other running plugin that may hear it, as
  // {from, data}.
  void broadcast_bus(const std::string& from, const std::string& topic, const boost::json::value& payload);
  // Whether some running, loaded plugin has a handler for exactly this name.
  bool has_subscriber(const std::string& name);
  // A run picked for a message: its id, its shared part and its queue.
  struct RunTarget {
    std::string id;
    std::shared_ptr<PluginShared> shared;
    std::shared_ptr<PluginQueue> queue;
  };
  // Under the state lock, in ascending id order: the runs that run, have loaded their main
  // file and pass `pick` (called under the lock; it may take the run's own locks).
  std::vector<RunTarget> loaded_runs(const std::function<bool(PluginShared&)>& pick);
  // The run of a plugin whose thread was started and is marked running, loaded or not.
  std::optional<RunTarget> running_run(const std::string& id);
  // Puts the message on the run's queue. A full queue drops it with the run's warning line;
  // a closed one drops it silently.
  static PluginQueue::Sent send_to_run(const RunTarget& run, PluginMessage m);
  // One message for each run (`make(i)` for the i-th), their sleeping threads woken as one
  // relay rather than one by one by the sender; the outcomes in order.
  static std::vector<PluginQueue::Sent> send_to_runs(const std::vector<RunTarget>& runs,
                                                     const std::function<PluginMessage(std::size_t)>& make);

  // Developer mode and the folder watcher.
  void set_dev_mode(bool on) { dev_mode_ = on; }
  bool dev_mode() const { return dev_mode_; }
  // Entries with a run whose folder holds a file newer than when they started. The ids and
  // folders are copied under the lock; the folders are walked after it is released.
  std::vector<std::string> changed_plugins();
  // One watcher round: reloads each changed plugin. Returns the reloaded ids.
  std::vector<std::string> watch_round();
  // Starts the "plugin-watch" thread (once); it ends with the manager.
  void start_watcher();
  // For tests and tools on a virtual clock: waits (real time) until `n` watcher rounds
  // have been done in all, or the timeout passes.
  bool wait_watch_rounds(std::uint64_t n, std::chrono::milliseconds timeout);
  std::uint64_t watch_rounds() {
    std::lock_guard l(watch_->mu);
    return watch_->rounds;
  }
  // For tests and tools: waits (real time) until the plugin has a run that finished
  // loading (or ended), or the timeout passes. True when it runs and has loaded.
  bool wait_loaded(const std::string& id, std::chrono::milliseconds timeout);

  // Serialises the installs, saves, enables and reloads of one plugin.
  std::unique_lock<std::mutex> lock_plugin(const std::string& id);

  // The start-up refresh of the SDK description and schema in every registered folder that
  // has a ".tessoray" folder, each only when its bytes differ.
  void refresh_sdk_files();

  // Test hook: when set, the state file is written through this instead (to inject failures).
  std::function<std::expected<void, std::string>(const SavedPlugins&)> state_writer_for_tests;

 private:
  explicit PluginManager(Options o);
  friend struct RunRecord;
  void run_ended(const PluginHandle& run);
  std::expected<void, std::string> write_plugins_state_locked();
  PluginInfo plugin_info_locked(const std::string& id, const PluginEntry& e);
  void stop_handle(const std::string& id, PluginHandle h);
  void stop_handles(std::vector<std::pair<std::string, PluginHandle>> runs);
  void finish_stop(const std::string& id, const PluginHandle& h, bool ended);
  void leave_behind(const PluginHandle& run);
  // The running, loaded plugins with a handler for exactly this name, taken under the state lock.
  std::vector<PluginHandle> subscribers(const std::string& name);

  std::filesystem::path app_data_;
  std::filesystem::path plugins_folder_;
  std::shared_ptr<Platform> platform_;
  std::shared_ptr<ui::UiRegistry> surfaces_;
  // The tables plugins keep for their next run, for as long as the manager lives.
  std::shared_ptr<KeptTables> kept_;
  util::Clock* clock_;
  std::chrono::milliseconds stop_wait_;
  std::chrono::milliseconds linger_wait_;
  std::function<void(const std::string&, std::shared_ptr<PluginShared>)> on_run_;
  std::function<void(const std::string&, const std::vector<std::string>&)> close_windows_;

  std::mutex mu_;
  std::map<std::string, PluginEntry> registry_;
  SavedPlugins saved_;
  bool state_damaged_ = false;
  std::vector<BrokenPlugin> broken_;
  // Runs left to end alone after a stop timed out, and the starts that wait for them.
  std::map<std::string, PluginHandle> lingering_;
  std::set<std::string> pending_start_;
  bool closing_ = false;
  std::uint64_t run_seq_ = 0;
  std::condition_variable runs_cv_;

  std::mutex ops_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> ops_;

  std::atomic<bool> dev_mode_{false};

  std::mutex page_data_mu_;
  std::map<std::string, boost::json::value> page_data_;

  struct WatchControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::uint64_t rounds = 0;
  };
  std::shared_ptr<WatchControl> watch_ = std::make_shared<WatchControl>();
  std::mutex watcher_mu_;
  std::thread watcher_;
};

// Newest modification time (ms since 1970) of the folder's files down to three levels
// below it, passing over dot-names and looking at 400 entries at most; 0 when none.
std::int64_t newest_file_time(const std::filesystem::path& folder);
// The plugin's files, sorted by name per folder, at most 200, down to three levels.
std::vector<PluginFile> list_files_for_info(const std::filesystem::path& folder);
// The declared permissions of a manifest: `permissions` then `optional_permissions`.
std::set<std::string> declared_permissions(const Manifest& m);
std::set<std::string> granted_for_start(const std::set<std::string>& granted, const Manifest& m);

}  // namespace tessoray::plugins::manager
