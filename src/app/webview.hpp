// The web views' caches and memory: the cache folders, the GPU switch read at start, the
// start-up clean-up asked for by the previous run, and the hooks through which the commands
// reach a window's real web view.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/appdata.hpp"
#include "util/clock.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::webview {

// WebKit's cache folders, relative to the web-view data folder (resolve_webview_data_dir):
// the shell keeps website data under "data" and caches under "cache".
inline constexpr std::array<std::string_view, 5> CACHE_DIRS = {
    "cache/WebKitCache", "cache/CacheStorage", "cache/applications", "cache/JavaScriptCoreBytecodeCache",
    "data/serviceworkers/scripts"};

inline constexpr const char* kClearMarker = "clear-cache";
inline constexpr const char* kClearMarkerText = "clear the web view's cache at the next start\n";

// Whether this process runs its web views with GPU acceleration; true until set. Set once,
// before the shell and the application handle exist.
void set_gpu_at_start(bool on);
bool gpu_at_start();

// Whether the GPU switch's "on" is held back in this process because the GL renderer is a
// software one (the web views then use WebKit's on-demand policy, or none where WebKit has no
// such policy); false until set. The saved setting stays as it is.
void set_gpu_software(bool on);
bool gpu_software();
// Whether a GL renderer's name is one of Mesa's software renderers (llvmpipe, softpipe,
// swrast), on which WebKit's compositing costs much memory and has crashed.
bool is_software_renderer(std::string_view renderer);

// Whether the machine has a graphics device a hardware GL driver could use: a DRM card or
// render node under <dev>/dri, or NVIDIA's own device files. Without one, GL can only be one
// of Mesa's software renderers, so the renderer need not be asked: asking makes a GL context
// in this process, which loads the renderer (LLVM for llvmpipe, over 15 MiB) and starts its
// threads for the whole run.
bool graphics_device_present(const std::filesystem::path& dev = "/dev");

// The "gpu" member of settings.json: off only when it is the boolean false.
bool gpu_setting(const std::filesystem::path& app_data_dir);

using Remover = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_folder(const std::filesystem::path& p);

// When the marker exists: removes every cache folder (up to 6 attempts each, 250 ms apart
// on `clock`), deletes the marker and writes the line on standard error. True when the
// marker was there. Runs only in the process that holds the single-instance lock.
// `wait` pauses between attempts; by default it blocks on `clock` (tests drive it).
using Waiter = std::function<void(util::Clock&, std::chrono::milliseconds)>;
void wait_on_clock(util::Clock& clock, std::chrono::milliseconds d);
bool clean_up_if_asked(const std::filesystem::path& app_data_dir, const std::filesystem::path& webview_dir,
                       util::Clock& clock, const Remover& remove = remove_folder, const Waiter& wait = wait_on_clock);

struct CacheUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
CacheUsage measure_caches(const std::optional<std::filesystem::path>& webview_dir);

// What the GTK shell does on a window's web view (on its main thread). Absent without
// windows: the commands then fail with the shell's text.
class WebViewOps {
 public:
  virtual ~WebViewOps() = default;
  // Drops the disk cache, cache storage and service workers; `done` gets none on success or
  // the web view's error text. False when the window has no web view.
  virtual bool clear_browsing_data(const std::string& label,
                                   std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool set_memory_target(const std::string& label, bool low) = 0;
};
void set_webview_ops(App& app, std::shared_ptr<WebViewOps> ops);
std::shared_ptr<WebViewOps> webview_ops(App& app);

}  // namespace tessoray::webview
