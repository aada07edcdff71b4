/*
 * Measures and empties the web views' caches and holds the process-wide GPU flags. There are two
 * ways to empty them: cache_clear only leaves a marker file, which clean_up_if_asked acts on and
 * removes, while cache_clear_now asks the window's live web view through WebViewOps and waits for
 * its report. That hook is registered with set_webview_ops; until then cache_clear_now fails and
 * webview_memory does nothing. CACHE_DIRS ties measuring and start-up removal to the same folders.
 */
#include "app/webview.hpp"

#include <atomic>
#include <cctype>
#include <boost/json.hpp>
#include <cstdio>
#include <mutex>

#include "app/services.hpp"
#include "core/commands.hpp"
#include "core/lib.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tessoray::webview {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
std::atomic<int> g_gpu{-1};  // -1 unset
std::atomic<bool> g_software{false};
}  // namespace

void set_gpu_at_start(bool on) { g_gpu.store(on ? 1 : 0); }
// Unset (-1) counts as on; only a stored 0 is off.
bool gpu_at_start() { return g_gpu.load() != 0; }
void set_gpu_software(bool on) { g_software.store(on); }
bool gpu_software() { return g_software.load(); }

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The cast matters: tolower is undefined for a negative char. The names below must stay lower
  // case, since only the renderer's text is folded.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

void set_webview_ops(App& app, std::shared_ptr<WebViewOps> ops) {
  auto& v = app::services(app).webviews;
  std::lock_guard l(v.mu);
  v.ops = std::move(ops);
}
std::shared_ptr<WebViewOps> webview_ops(App& app) {
  auto& v = app::services(app).webviews;
  std::lock_guard l(v.mu);
  return v.ops;
}

bool graphics_device_present(const fs::path& dev) {
  std::error_code ec;
  for (const char* nvidia : {"nvidia0", "nvidiactl"})
    if (fs::exists(dev / nvidia, ec)) return true;
  for (fs::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return true;
  }
  return false;
}

bool gpu_setting(const fs::path& app_data_dir) {
  auto text = read_file(app_data_dir / "settings.json", 16 * 1024 * 1024);
  if (!text) return true;
  auto v = util::parse(*text);
  if (!v || !v->is_object()) return true;
  // Only this member is looked at; a missing one, or text such as "false", leaves the GPU on.
  auto* g = v->get_object().if_contains("gpu");
  return !(g && g->is_bool() && !g->get_bool());
}

std::error_code remove_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

void wait_on_clock(util::Clock& clock, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  // The predicate stays false and nobody else knows cv, so only the deadline ends the wait.
  clock.wait_until(clock.now() + d, l, cv, [] { return false; });
}

bool clean_up_if_asked(const fs::path& app_data_dir, const fs::path& webview_dir, util::Clock& clock,
                       const Remover& remove, const Waiter& wait) {
  std::error_code ec;
  const fs::path marker = app_data_dir / kClearMarker;
  if (!fs::exists(marker, ec)) return false;
  for (auto rel : CACHE_DIRS) {
    const fs::path dir = webview_dir / fs::path(std::string(rel));
    // A folder that can't be removed costs five pauses, 5 times 250 ms or 1.25 s, because the
    // sixth failure leaves the loop before waiting.
    for (int attempt = 1; attempt <= 6; ++attempt) {
      if (!fs::exists(dir, ec)) break;
      if (!remove(dir)) break;
      if (attempt == 6) break;  // given up silently
      wait(clock, std::chrono::milliseconds(250));
    }
  }
  // Removed even when a folder was given up on, so one request leads to one clean-up, not a retry
  // at each later start.
  fs::remove(marker, ec);
  util::log("webview", "cleared the cache as asked");
  return true;
}

CacheUsage measure_caches(const std::optional<fs::path>& webview_dir) {
  CacheUsage u;
  if (!webview_dir) return u;
  for (auto rel : CACHE_DIRS) {
    std::error_code ec;
    fs::recursive_directory_iterator it(*webview_dir / fs::path(std::string(rel)),
                                        fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      // A separate code, so a file that vanishes mid-walk doesn't end it; one whose size can't be
      // read adds to files but not to bytes.
      std::error_code e2;
      if (it->is_regular_file(e2)) {
        ++u.files;
        auto sz = it->file_size(e2);
        if (!e2) u.bytes += sz;
      }
    }
  }
  return u;
}

namespace {

fs::path webview_dir_of(App& app) { return app.webview_dir.empty() ? resolve_webview_data_dir() : app.webview_dir; }

boost::asio::awaitable<Result<CommandOutput>> cache_info(CommandContext& c) {
  App& app = c.app();
  std::error_code ec;
  bool pending = fs::exists(app_data_dir(app) / kClearMarker, ec) && !ec;
  std::optional<fs::path> dir = webview_dir_of(app);
  // Only the folder's address crosses over, in a named job: GCC 12 destroys closures with
  // non-trivial captures handed into coroutines twice.
  auto job = [p = &dir] { return measure_caches(*p); };
  // dir lives in this coroutine's frame, which stays suspended until the count is back, so the
  // job's pointer remains valid.
  CacheUsage u = co_await app.runtime.run_blocking(std::move(job));
  json::object o;
  o["bytes"] = u.bytes;
  o["files"] = u.files;
  o["pending"] = pending;
  o["gpuSupported"] = true;
  o["gpuNow"] = gpu_at_start();
  o["gpuSoftware"] = gpu_software();
  co_return CommandOutput::record(json::value(std::move(o)));
}

Result<CommandOutput> cache_clear(CommandContext& c) {
  const fs::path dir = app_data_dir(c.app());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::files(ec));
  if (auto r = safe_write_bytes(dir / kClearMarker, kClearMarkerText); !r) return std::unexpected(r.error());
  return CommandOutput();
}

boost::asio::awaitable<Result<CommandOutput>> cache_clear_now(CommandContext& c) {
  CO_TRY_ASSIGN(label, c.window());
  auto ops = webview_ops(c.app());
  if (!ops) co_return std::unexpected(AppError::message("There is no web view for the window " + label + "."));
  // One-shot cell: the first report wins; a later one is dropped.
  struct Cell {
    std::mutex mu;
    bool done = false;
    std::optional<std::string> error;
  };
  auto cell = std::make_shared<Cell>();
  // The callback shares ownership of the cell because it may run after a timeout has ended this
  // coroutine.
  bool handed = ops->clear_browsing_data(label, [cell](std::optional<std::string> err) {
    std::lock_guard l(cell->mu);
    if (cell->done) return;
    cell->done = true;
    cell->error = std::move(err);
  });
  if (!handed) co_return std::unexpected(AppError::message("There is no web view for the window " + label + "."));
  util::Clock& clock = c.app().clock;
  const auto deadline = clock.now() + std::chrono::seconds(30);
  for (;;) {
    {
      // The lock ends with this block, before the co_await: held across the suspension it would
      // stall the callback. A finished report is checked before the deadline, so one that arrives
      // just in time still counts.
      std::lock_guard l(cell->mu);
      if (cell->done) {
        if (cell->error) co_return std::unexpected(AppError::message("Couldn't clear the cache: " + *cell->error));
        co_return CommandOutput();
      }
      if (clock.now() >= deadline) {
        cell->done = true;  // a late completion is dropped
        co_return std::unexpected(AppError::message("Clearing the cache took too long. Try again."));
      }
    }
    // Sleeps 20 ms, or less near the end: with 5 ms left it asks for 5, so the deadline isn't
    // overshot by a full step.
    co_await clock.sleep_for(std::min<util::Clock::Duration>(deadline - clock.now(), std::chrono::milliseconds(20)));
  }
}

Result<CommandOutput> webview_memory(CommandContext& c) {
  TRY_ASSIGN(label, c.window());
  TRY_ASSIGN(low, c.arg<bool>("low"));
  // The result is ignored and a missing hook is no error, so the command succeeds either way.
  if (auto ops = webview_ops(c.app())) ops->set_memory_target(label, low);
  return CommandOutput();
}

void register_webview(CommandTable& t) {
  t.add_task("cache_info", cache_info);
  t.add_now("cache_clear", cache_clear);
  t.add_task("cache_clear_now", cache_clear_now);
  t.add_now("webview_memory", webview_memory);
}

}  // namespace

TESSORAY_COMMAND_AREA("webview", register_webview);

}  // namespace tessoray::webview
