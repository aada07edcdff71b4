#include "plugins/manager/manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>

#include "core/appdata.hpp"
#include "plugins/runtime/engine.hpp"
#include "plugins/runtime/permissions.hpp"
#include "plugins/manager/scaffold.hpp"

namespace tessoray::plugins::manager {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunRecord {
  std::uint64_t run_no = 0;
  std::string id;
  std::shared_ptr<PluginShared> shared;
  std::shared_ptr<PluginQueue> queue;
  std::set<std::string> granted;  // changed under the manager's lock
  pthread_t thread{};
  bool joinable = false;  // touched only by whoever holds the handle
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool ended = false;

  bool has_ended() {
    std::lock_guard l(end_mu);
    return ended;
  }
};

namespace {

std::string text_of(const fs::path& p) {
  // Folder names that are not valid Unicode are shown with the replacement character.
  auto s = p.string();
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Walks a folder by its descriptor: each name is looked up once, relative to its folder, so
// the page's list after every change costs little more than reading the folders.
void list_walk(int dir_fd, const std::string& prefix, int depth, std::vector<PluginFile>& out) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  std::sort(entries.begin(), entries.end());
  int fd = ::dirfd(d);
  for (auto& [name, type] : entries) {
    if (out.size() >= 200) break;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (depth >= 3) continue;
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) list_walk(sub, prefix + name + "/", depth + 1, out);
      continue;
    }
    // A link is listed as a file (never followed into a folder), with its target's size.
    std::uint64_t size = 0;
    if (::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
    out.push_back({prefix + name, size});
  }
  ::closedir(d);
}

bool send_message(RunRecord& run, PluginMessage m) {
  bool is_stop = std::holds_alternative<msg::Stop>(m);
  auto r = run.queue->send(std::move(m));
  if (r == PluginQueue::Sent::Full && !is_stop) {
    auto n = run.shared->queue_dropped.fetch_add(1) + 1;
    console::console_append(*run.shared, 2, "system",
                            "its message queue is full, so a new message was dropped (" + std::to_string(n) +
                                " dropped in this run)");
  }
  return r == PluginQueue::Sent::Queued;
}

void report_full(PluginShared& shared) {
  auto n = shared.queue_dropped.fetch_add(1) + 1;
  console::console_append(shared, 2, "system",
                          "its message queue is full, so a new message was dropped (" + std::to_string(n) +
                              " dropped in this run)");
}

// One message for each run, their sleeping threads woken as one relay.
void send_each(const std::vector<PluginHandle>& runs, const std::function<PluginMessage(std::size_t)>& make) {
  std::vector<std::shared_ptr<PluginQueue>> queues;
  queues.reserve(runs.size());
  for (auto& h : runs) queues.push_back(h->queue);
  auto sent = PluginQueue::send_each(queues, make);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (sent[i] == PluginQueue::Sent::Full) report_full(*runs[i]->shared);
}

struct ThreadBox {
  StartParams params;
  std::weak_ptr<PluginManager> manager;
  PluginHandle run;
};

}  // namespace

std::vector<PluginFile> list_files_for_info(const fs::path& folder) {
  std::vector<PluginFile> out;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) list_walk(fd, "", 0, out);
  return out;
}

std::set<std::string> declared_permissions(const Manifest& m) {
  std::set<std::string> out(m.permissions.begin(), m.permissions.end());
  out.insert(m.optional_permissions.begin(), m.optional_permissions.end());
  return out;
}

std::set<std::string> granted_for_start(const std::set<std::string>& granted, const Manifest& m) {
  auto declared = declared_permissions(m);
  std::set<std::string> out;
  for (auto& g : granted)
    if (declared.contains(g)) out.insert(g);
  return out;
}

// ---- creation ---------------------------------------------------------------------------

PluginManager::PluginManager(Options o)
    : app_data_(std::move(o.app_data)),
      plugins_folder_(app_data_ / "plugins"),
      platform_(std::move(o.platform)),
      surfaces_(std::make_shared<ui::UiRegistry>(platform_)),
      kept_(std::make_shared<KeptTables>()),
      clock_(o.clock),
      stop_wait_(o.stop_wait),
      linger_wait_(o.linger_wait),
      on_run_(std::move(o.on_run)),
      close_windows_(std::move(o.close_windows)) {}

std::shared_ptr<PluginManager> PluginManager::create(Options o) {
  std::shared_ptr<PluginManager> m(new PluginManager(std::move(o)));
  auto read = load_saved_plugins(m->state_file());
  m->saved_ = std::move(read.plugins);
  m->state_damaged_ = read.damaged;
  return m;
}

PluginManager::~PluginManager() { stop_all(); }

void PluginManager::stop_all() {
  {
    std::lock_guard l(watch_->mu);
    watch_->stop = true;
  }
  watch_->cv.notify_all();
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
    else watcher_.join();
  }
  std::vector<std::pair<std::string, PluginHandle>> runs;
  {
    std::lock_guard l(mu_);
    closing_ = true;
    for (auto& [id, e] : registry_)
      if (e.handle) runs.emplace_back(id, std::move(e.handle));
    pending_start_.clear();
  }
  stop_handles(std::move(runs));
}

// ---- registry ---------------------------------------------------------------------------

void PluginManager::rescan_plugins() {
  std::map<std::string, std::pair<Manifest, fs::path>> found;
  std::vector<BrokenPlugin> broken;
  std::error_code ec;
  for (fs::directory_iterator it(plugins_folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;  // a link to a folder counts
    auto name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    auto m = read_plugin_folder(it->path());
    if (m) {
      std::string id = m->id;
      found.emplace(std::move(id), std::make_pair(std::move(*m), it->path()));
    }
    else broken.push_back({text_of(it->path()), text_of(it->path().filename()), m.error()});
  }
  std::vector<std::pair<std::string, PluginHandle>> gone;
  {
    std::lock_guard l(mu_);
    for (auto it = registry_.begin(); it != registry_.end();) {
      if (found.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.handle) gone.emplace_back(it->first, std::move(it->second.handle));
      it = registry_.erase(it);
    }
    for (auto& [id, mf] : found) {
      auto& e = registry_[id];
      e.manifest = std::move(mf.first);
      e.folder = std::move(mf.second);
    }
    broken_ = std::move(broken);
  }
  stop_handles(std::move(gone));
}

PluginInfo PluginManager::plugin_info_locked(const std::string& id, const PluginEntry& e) {
  static const SavedPlugin kDefault;
  auto sit = saved_.find(id);
  const SavedPlugin& s = sit == saved_.end() ? kDefault : sit->second;
  const Manifest& m = e.manifest;
  PluginInfo info;
  info.id = m.id;
  info.name = m.name;
  info.version = m.version;
  info.author = m.author;
  info.description = m.description;
  info.homepage = m.homepage;
  info.dir = text_of(e.folder);
  info.main = m.main;
  info.enabled = s.enabled;
  // The reported error is read first, under its own lock, before the statistics' locks.
  std::optional<std::string> run_error;
  if (e.handle) run_error = e.handle->shared->error();
  if (m.library) info.status = "library";
  else if (!s.enabled) info.status = "disabled";
  else if (!s.all_decided(m.permissions)) info.status = "needsApproval";
  else if (!e.handle) info.status = "error", info.error = "it isn't running";
  else if (run_error) info.status = "error", info.error = *run_error;
  else if (e.handle->shared->running) info.status = "running";
  else info.status = "error", info.error = "it stopped";

  auto add_row = [&](const std::string& p, bool optional) {
    auto* row = find_permission(p);
    if (!row) return;
    PermissionRow r;
    r.id = row->id;
    r.title = row->title;
    r.description = row->description;
    r.sensitive = row->sensitive;
    r.granted = s.granted.contains(p);
    r.optional = optional;
    info.permissions.push_back(std::move(r));
  };
  for (auto& p : m.permissions) add_row(p, false);
  for (auto& p : m.optional_permissions)
    if (std::find(m.permissions.begin(), m.permissions.end(), p) == m.permissions.end()) add_row(p, true);

  if (e.handle) {
    auto& sh = *e.handle->shared;
    // Held together in this order, so the statistics and the lists are one moment's.
    std::scoped_lock held(sh.stats_mu, sh.subs_mu, sh.windows_mu, sh.sections_mu);
    info.stats = sh.stats;
    info.usage.subscriptions.assign(sh.subscriptions.begin(), sh.subscriptions.end());
    info.usage.windows.assign(sh.open_windows.begin(), sh.open_windows.end());
    info.usage.panels.assign(sh.section_ids.begin(), sh.section_ids.end());
    info.usage.middleware = sh.middleware;
    info.usage.timers = sh.stats.timers;
    info.usage.has_settings = sh.has_settings;
    info.usage.http_pending = sh.http_pending;
  }
  info.loaded_at = e.loaded_at;
  info.files = list_files_for_info(e.folder);
  info.source = s.source;
  return info;
}

PluginList PluginManager::list_plugins() {
  rescan_plugins();
  PluginList out;
  std::lock_guard l(mu_);
  for (auto& [id, e] : registry_) out.plugins.push_back(plugin_info_locked(id, e));
  out.broken = broken_;
  out.folder = text_of(plugins_folder_);
  return out;
}

std::optional<PluginInfo> PluginManager::describe_plugin(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return std::nullopt;
  return plugin_info_locked(id, it->second);
}

std::optional<fs::path> PluginManager::plugin_folder(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return std::nullopt;
  return it->second.folder;
}

std::vector<std::string> PluginManager::plugin_ids() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& [id, e] : registry_) out.push_back(id);
  return out;
}

std::vector<BrokenPlugin> PluginManager::broken() {
  std::lock_guard l(mu_);
  return broken_;
}

std::optional<SavedPlugin> PluginManager::find_saved(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = saved_.find(id);
  if (it == saved_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> PluginManager::taken_ids() {
  std::lock_guard l(mu_);
  std::set<std::string> out;
  for (auto& [id, e] : registry_) out.insert(id);
  for (auto& b : broken_) out.insert(b.folder);
  return out;
}

// ---- runs -------------------------------------------------------------------------------

void PluginManager::start_plugin(const std::string& id) {
  std::unique_lock l(mu_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return;
  auto& e = it->second;
  static const SavedPlugin kDefault;
  auto sit = saved_.find(id);
  const SavedPlugin& s = sit == saved_.end() ? kDefault : sit->second;
  if (closing_ || !s.enabled || e.manifest.library || !s.all_decided(e.manifest.permissions) || e.handle) return;
  // An earlier run that outlived its stop still ends on its own thread: the new run waits
  // for it, so two runs of one plugin never share its data, its windows or its clean-up.
  if (auto lit = lingering_.find(id); lit != lingering_.end()) {
    if (!lit->second->has_ended()) {
      pending_start_.insert(id);
      return;
    }
    lingering_.erase(lit);
  }
  pending_start_.erase(id);

  auto granted = granted_for_start(s.granted, e.manifest);
  e.newest_file_time = newest_file_time(e.folder);
  e.loaded_at = clock_->wall_ms();
  platform_->emit("plugin://log", json::object{{"plugin", id}, {"cleared", true}});

  auto run = std::make_shared<RunRecord>();
  run->run_no = ++run_seq_;
  run->id = id;
  run->shared = std::make_shared<PluginShared>(id, e.manifest.name, platform_, *clock_);
  run->shared->surfaces = surfaces_;
  run->shared->trace = s.trace;
  run->queue = std::make_shared<PluginQueue>(*clock_);
  run->granted = granted;

  auto box = std::make_unique<ThreadBox>();
  box->params.manifest = e.manifest;
  box->params.folder = e.folder;
  // The manifest's order: declared permissions first, then the optional ones.
  for (auto& p : e.manifest.permissions)
    if (granted.contains(p)) box->params.granted.push_back(p);
  for (auto& p : e.manifest.optional_permissions)
    if (granted.contains(p) &&
        std::find(box->params.granted.begin(), box->params.granted.end(), p) == box->params.granted.end())
      box->params.granted.push_back(p);
  box->params.platform = platform_;
  box->params.clock = clock_;
  box->params.shared = run->shared;
  box->params.queue = run->queue;
  box->params.kept = kept_;
  box->params.bus = [weak = weak_from_this(), id](const std::string& name, json::value payload) {
    if (auto m = weak.lock()) m->broadcast_bus(id, name, std::move(payload));
  };
  box->manager = weak_from_this();
  box->run = run;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u * 1024 * 1024);
  auto body = +[](void* arg) -> void* {
    std::unique_ptr<ThreadBox> b(static_cast<ThreadBox*>(arg));
    std::string name = ("plugin-" + b->params.manifest.id).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    auto run = b->run;
    auto weak = b->manager;
    engine::plugin_thread_main(std::move(b->params));
    b.reset();
    {
      std::lock_guard l(run->end_mu);
      run->ended = true;
    }
    run->end_cv.notify_all();
    if (auto m = weak.lock()) m->run_ended(run);
    return nullptr;
  };
  int rc = pthread_create(&run->thread, &attr, body, box.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The entry stays usable and without a handle; its status says it isn't running.
    console::console_append(*run->shared, 3, "system", "a plugin thread could not be started");
    return;
  }
  box.release();
  run->joinable = true;
  e.handle = run;
  auto shared = run->shared;
  l.unlock();
  runs_cv_.notify_all();
  if (on_run_) on_run_(id, shared);
}

void PluginManager::run_ended(const PluginHandle& run) {
  bool start = false;
  {
    std::lock_guard l(mu_);
    auto it = lingering_.find(run->id);
    if (it != lingering_.end() && it->second == run) {
      lingering_.erase(it);
      start = pending_start_.erase(run->id) > 0;
    }
  }
  runs_cv_.notify_all();
  if (start) start_plugin(run->id);
}

void PluginManager::stop_handle(const std::string& id, PluginHandle h) {
  std::vector<std::pair<std::string, PluginHandle>> one;
  if (h) one.emplace_back(id, std::move(h));
  stop_handles(std::move(one));
}

// Every run is told to stop before any is waited for, and all share one wait: at the app's
// end twenty plugins take one stop's time, not twenty.
void PluginManager::stop_handles(std::vector<std::pair<std::string, PluginHandle>> runs) {
  std::erase_if(runs, [](auto& r) { return !r.second; });
  for (auto& [id, h] : runs) send_message(*h, msg::Stop{});
  const auto deadline = std::chrono::steady_clock::now() + stop_wait_;
  std::vector<bool> ended(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& h = runs[i].second;
    std::unique_lock l(h->end_mu);
    ended[i] = h->end_cv.wait_until(l, deadline, [&] { return h->ended; });
  }
  for (std::size_t i = 0; i < runs.size(); ++i) finish_stop(runs[i].first, runs[i].second, ended[i]);
}

void PluginManager::finish_stop(const std::string& id, const PluginHandle& h, bool ended) {
  // What the run drew goes with it: its windows close (their "__closed" finds no run) and
  // every surface is cleared, so the next run starts with none.
  std::set<std::string> windows;
  for (auto& s : surfaces_->snapshot_surfaces())
    if (s.plugin == id && s.target.starts_with("window:")) windows.insert(s.target.substr(7));
  {
    // A key whose window is opening has no surface yet.
    std::lock_guard l(h->shared->windows_mu);
    windows.insert(h->shared->open_windows.begin(), h->shared->open_windows.end());
  }
  if (close_windows_) {
    close_windows_(id, {windows.begin(), windows.end()});
  } else {
    for (auto& key : windows) platform_->window_command(id, key, WindowCommand{WindowCommand::Close{}});
  }
  surfaces_->clear_plugin_surfaces(id);
  if (h->joinable) {
    // The run's own thread can end up here when it holds the last reference to the manager.
    if (pthread_equal(h->thread, pthread_self())) pthread_detach(h->thread);
    else if (ended) pthread_join(h->thread, nullptr);
    else pthread_detach(h->thread);
    h->joinable = false;
  }
  if (!ended) {
    bool lingers = false;
    {
      std::lock_guard l(mu_);
      if (!h->has_ended()) {
        lingering_[id] = h;
        lingers = true;
      }
    }
    // A run that no limit ends (stuck in a native call) must not hold its plugin back for
    // ever: once the linger wait passes, it is left behind.
    if (lingers) {
      std::thread([weak = weak_from_this(), h, wait = linger_wait_] {
        {
          std::unique_lock l(h->end_mu);
          if (h->end_cv.wait_for(l, wait, [&] { return h->ended; })) return;
        }
        if (auto m = weak.lock()) m->leave_behind(h);
      }).detach();
    }
  }
  if (on_run_) on_run_(id, nullptr);
}

void PluginManager::leave_behind(const PluginHandle& run) {
  bool start = false;
  {
    std::lock_guard l(mu_);
    auto it = lingering_.find(run->id);
    if (it == lingering_.end() || it->second != run) return;
    // Ending by itself right now: its own clean-up and run_ended follow.
    if (!run->shared->abandon()) return;
    lingering_.erase(it);
    start = pending_start_.erase(run->id) > 0;
  }
  console::console_append(*run->shared, 2, "system",
                          "it was still running " + std::to_string((stop_wait_ + linger_wait_).count()) +
                              " ms after it was stopped, so it was left behind");
  // What the run's own end would have done, before a successor can take any of it.
  platform_->keep_awake(run->id, false);
  platform_->stop_listening(run->id);
  surfaces_->keep_overlay_values(run->id, {});
  platform_->emit("plugin://overlay", json::object{{"plugin", run->id}, {"values", json::object{}}});
  runs_cv_.notify_all();
  if (start) start_plugin(run->id);
}

void PluginManager::stop_plugin(const std::string& id) {
  PluginHandle h;
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it != registry_.end()) h = std::move(it->second.handle);
  }
  stop_handle(id, std::move(h));
}

std::unique_lock<std::mutex> PluginManager::lock_plugin(const std::string& id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(ops_mu_);
    auto& slot = ops_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The mutex lives as long as the map holds it, which is the manager's life.
  return std::unique_lock<std::mutex>(*m);
}

std::expected<PluginInfo, std::string> PluginManager::reload_plugin(const std::string& id) {
  auto op = lock_plugin(id);
  stop_plugin(id);
  rescan_plugins();
  start_plugin(id);
  auto info = describe_plugin(id);
  if (!info) return std::unexpected(std::string(kNotInstalled));
  return *info;
}

void PluginManager::reload_all_plugins() {
  auto ids = plugin_ids();
  std::vector<std::unique_lock<std::mutex>> ops;
  for (auto& id : ids) ops.push_back(lock_plugin(id));  // ascending order, as every taker
  for (auto& id : ids) stop_plugin(id);
  rescan_plugins();
  for (auto& id : ids) start_plugin(id);
}

void PluginManager::start_enabled_plugins() {
  for (auto& id : plugin_ids()) start_plugin(id);
}

bool PluginManager::running(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = registry_.find(id);
  return it != registry_.end() && it->second.handle && it->second.handle->shared->running;
}

std::optional<PluginManager::RunTarget> PluginManager::running_run(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = registry_.find(id);
  if (it == registry_.end() || !it->second.handle || !it->second.handle->shared->running) return std::nullopt;
  return RunTarget{id, it->second.handle->shared, it->second.handle->queue};
}

std::shared_ptr<PluginShared> PluginManager::find_running_shared(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = registry_.find(id);
  if (it == registry_.end() || !it->second.handle) return nullptr;
  return it->second.handle->shared;
}

bool PluginManager::wait_loaded(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  auto check = [&] {
    auto it = registry_.find(id);
    if (it == registry_.end() || !it->second.handle) return false;
    auto& sh = *it->second.handle->shared;
    return sh.loaded.load() || !sh.running.load() || it->second.handle->has_ended();
  };
  // The loaded flag is set by the plugin's thread without telling anyone: check often.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (runs_cv_.wait_until(l, std::min(until, std::chrono::steady_clock::now() + 5ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      break;
  }
  auto it = registry_.find(id);
  return it != registry_.end() && it->second.handle && it->second.handle->shared->loaded &&
         it->second.handle->shared->running;
}

std::expected<void, std::string> PluginManager::uninstall_plugin(const std::string& id) {
  auto op = lock_plugin(id);
  fs::path folder;
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it == registry_.end()) return std::unexpected(std::string(kNotInstalled));
    folder = it->second.folder;
  }
  auto p = folder;
  if (!p.has_filename()) p = p.parent_path();
  auto norm = [](const fs::path& x) { return x.lexically_normal(); };
  if (norm(p.parent_path()) != norm(plugins_folder_) || p.filename().string() != id)
    return std::unexpected(
        std::string("That folder isn't inside the plugins folder, so it won't be deleted from here."));
  stop_plugin(id);
  std::error_code ec;
  // A plugin folder that is a link is removed as a link: what it points at is not ours.
  auto st = fs::symlink_status(p, ec);
  if (!ec && fs::is_symlink(st)) fs::remove(p, ec);
  else if (!ec) fs::remove_all(p, ec);
  if (ec) return std::unexpected("Couldn't delete the plugin's folder: " + ec.message());
  std::error_code e2;
  fs::remove(platform_->plugin_data_folder() / (id + ".json"), e2);
  std::lock_guard l(mu_);
  auto saved_it = saved_.find(id);
  std::optional<SavedPlugin> old;
  if (saved_it != saved_.end()) {
    old = saved_it->second;
    saved_.erase(saved_it);
  }
  registry_.erase(id);
  auto w = write_plugins_state_locked();
  if (!w) {
    // The folder is gone; the saved line stays in memory so memory and file agree.
    if (old) saved_[id] = *old;
    return std::unexpected(AppError::files_text(w.error()).text());
  }
  return {};
}

// ---- decisions --------------------------------------------------------------------------

std::expected<void, std::string> PluginManager::write_plugins_state_locked() {
  if (state_writer_for_tests) return state_writer_for_tests(saved_);
  return write_saved_plugins(state_file(), saved_, state_damaged_);
}

std::expected<PluginInfo, std::string> PluginManager::set_plugin_enabled(
    const std::string& id, bool enabled, const std::optional<std::vector<std::string>>& grant) {
  auto op = lock_plugin(id);
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it == registry_.end()) return std::unexpected(std::string(kNotInstalled));
    auto declared = declared_permissions(it->second.manifest);
    auto had = saved_.find(id) != saved_.end();
    SavedPlugin before = had ? saved_[id] : SavedPlugin{};
    SavedPlugin& s = saved_[id];
    s.enabled = enabled;
    if (grant) {
      s.granted.clear();
      for (auto& g : *grant)
        if (declared.contains(g)) s.granted.insert(g);
      s.denied.clear();
      for (auto& d : declared)
        if (!s.granted.contains(d)) s.denied.insert(d);
    }
    if (auto w = write_plugins_state_locked(); !w) {
      if (had) saved_[id] = before;
      else saved_.erase(id);
      return std::unexpected(AppError::files_text(w.error()).text());
    }
  }
  stop_plugin(id);
  if (enabled) {
    auto folder = plugin_folder(id);
    if (folder) {
      auto m = read_plugin_folder(*folder);
      if (m) {
        std::lock_guard l(mu_);
        if (auto it = registry_.find(id); it != registry_.end()) it->second.manifest = std::move(*m);
      } else {
        rescan_plugins();
      }
    }
    start_plugin(id);
  }
  auto info = describe_plugin(id);
  if (!info) return std::unexpected(std::string(kNotInstalled));
  return *info;
}

std::expected<PluginInfo, std::string> PluginManager::grant_permission(const std::string& id,
                                                                       const std::string& permission) {
  PluginHandle h;
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it == registry_.end()) return std::unexpected(std::string(kNotInstalled));
    if (!declared_permissions(it->second.manifest).contains(permission))
      return std::unexpected(it->second.manifest.name + " doesn't ask for \"" + permission + "\" in its plugin.json.");
    auto had = saved_.find(id) != saved_.end();
    SavedPlugin before = had ? saved_[id] : SavedPlugin{};
    SavedPlugin& s = saved_[id];
    s.granted.insert(permission);
    s.denied.erase(permission);
    if (auto w = write_plugins_state_locked(); !w) {
      if (had) saved_[id] = before;
      else saved_.erase(id);
      return std::unexpected(AppError::files_text(w.error()).text());
    }
    // A running plugin hears of every grant, also a repeated one: its page may be waiting.
    h = it->second.handle;
    if (h && h->shared->running) h->granted.insert(permission);
    else h = nullptr;
  }
  if (h) send_message(*h, msg::Granted{permission});
  auto info = describe_plugin(id);
  if (!info) return std::unexpected(std::string(kNotInstalled));
  return *info;
}

std::expected<void, std::string> PluginManager::set_trace(const std::string& id, bool on) {
  // Any id gets an entry: tracing can be switched on before a plugin is installed.
  std::lock_guard l(mu_);
  auto had = saved_.find(id) != saved_.end();
  SavedPlugin before = had ? saved_[id] : SavedPlugin{};
  saved_[id].trace = on;
  if (auto w = write_plugins_state_locked(); !w) {
    if (had) saved_[id] = before;
    else saved_.erase(id);
    return std::unexpected(AppError::files_text(w.error()).text());
  }
  if (auto it = registry_.find(id); it != registry_.end() && it->second.handle) it->second.handle->shared->trace = on;
  return {};
}

void PluginManager::set_app_data(const std::string& kind, boost::json::value value) {
  std::optional<json::value> recorded;
  {
    std::lock_guard l(page_data_mu_);
    auto& slot = page_data_[kind];
    json::value previous = std::move(slot);
    slot = std::move(value);
    if (kind != "history") return;
    auto newest = [](const json::value& v) -> const json::object* {
      auto* o = v.if_object();
      auto* streams = o ? o->if_contains("streams") : nullptr;
      auto* a = streams ? streams->if_array() : nullptr;
      if (!a || a->empty()) return nullptr;
      auto* first = a->front().if_object();
      auto* sid = first ? first->if_contains("id") : nullptr;
      return sid && sid->is_string() ? first : nullptr;
    };
    auto* stream = newest(slot);
    if (!stream || !previous.is_object()) return;
    const auto& id = stream->at("id").get_string();
    if (auto* known = previous.get_object().if_contains("streams"); known && known->is_array())
      for (auto& e : known->get_array())
        if (auto* o = e.if_object())
          if (auto* k = o->if_contains("id"); k && k->is_string() && k->get_string() == id) return;
    recorded = json::value(*stream);
  }
  broadcast_event("history.recorded", *recorded);
}

json::value PluginManager::app_data(const std::string& kind) {
  std::lock_guard l(page_data_mu_);
  auto it = page_data_.find(kind);
  return it == page_data_.end() ? json::value(nullptr) : it->second;
}

std::expected<void, std::string> PluginManager::set_source(const std::string& id, const InstalledFrom& source) {
  std::lock_guard l(mu_);
  auto had = saved_.find(id) != saved_.end();
  SavedPlugin before = had ? saved_[id] : SavedPlugin{};
  saved_[id].source = source;
  if (auto w = write_plugins_state_locked(); !w) {
    if (had) saved_[id] = before;
    else saved_.erase(id);
    return std::unexpected(AppError::files_text(w.error()).text());
  }
  return {};
}

// ---- messages ---------------------------------------------------------------------------

void PluginManager::send_answer(const std::string& id, std::uint64_t request, Outcome outcome,
                                std::optional<std::uint64_t> run) {
  PluginHandle h;
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it == registry_.end() || !it->second.handle || !it->second.handle->shared->running) return;
    h = it->second.handle;
  }
  send_message(*h, msg::Callback{std::move(outcome), request, run});
}

bool PluginManager::send_to_plugin(const std::string& id, const std::string& target, const std::string& handler,
                                   json::value value) {
  PluginHandle h;
  {
    std::lock_guard l(mu_);
    auto it = registry_.find(id);
    if (it == registry_.end() || !it->second.handle || !it->second.handle->shared->running) return false;
    h = it->second.handle;
  }
  return send_message(*h, msg::UiEvent{target, handler, std::move(value)});
}

void PluginManager::broadcast_event(const std::string& name, const json::value& payload) {
  std::vector<PluginHandle> to;
  {
    std::lock_guard l(mu_);
    for (auto& [id, e] : registry_) {
      if (!e.handle) continue;
      auto& sh = *e.handle->shared;
      if (sh.running && sh.loaded && sh.subscribed(name)) to.push_back(e.handle);
    }
  }
  if (to.empty()) return;
  const SharedJson shared(payload);  // one copy for every plugin
  send_each(to, [&](std::size_t) { return PluginMessage(msg::Event{name, shared}); });
}

void PluginManager::broadcast_bus(const std::string& from, const std::string& topic, const json::value& payload) {
  std::vector<PluginHandle> to;
  {
    std::lock_guard l(mu_);
    for (auto& [id, e] : registry_)
      if (id != from && e.handle && e.handle->shared->running && e.handle->granted.contains("bus"))
        to.push_back(e.handle);
  }
  if (to.empty()) return;
  const SharedJson message(json::object{{"from", from}, {"data", payload}});
  const std::string name = "bus:" + topic;
  send_each(to, [&](std::size_t) { return PluginMessage(msg::Event{name, message}); });
}

bool PluginManager::has_subscriber(const std::string& name) {
  std::lock_guard l(mu_);
  for (auto& [id, e] : registry_) {
    if (!e.handle) continue;
    auto& sh = *e.handle->shared;
    if (sh.running && sh.loaded && sh.subscribed(name)) return true;
  }
  return false;
}

std::vector<PluginManager::RunTarget> PluginManager::loaded_runs(const std::function<bool(PluginShared&)>& pick) {
  std::vector<RunTarget> out;
  std::lock_guard l(mu_);
  for (auto& [id, e] : registry_) {
    if (!e.handle) continue;
    auto& sh = *e.handle->shared;
    if (sh.running && sh.loaded && pick(sh)) out.push_back({id, e.handle->shared, e.handle->queue});
  }
  return out;
}

PluginQueue::Sent PluginManager::send_to_run(const RunTarget& run, PluginMessage m) {
  auto r = run.queue->send(std::move(m));
  if (r == PluginQueue::Sent::Full) report_full(*run.shared);
  return r;
}

std::vector<PluginQueue::Sent> PluginManager::send_to_runs(const std::vector<RunTarget>& runs,
                                                           const std::function<PluginMessage(std::size_t)>& make) {
  std::vector<std::shared_ptr<PluginQueue>> queues;
  queues.reserve(runs.size());
  for (auto& r : runs) queues.push_back(r.queue);
  auto sent = PluginQueue::send_each(queues, make);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (sent[i] == PluginQueue::Sent::Full) report_full(*runs[i].shared);
  return sent;
}

}  // namespace tessoray::plugins::manager
