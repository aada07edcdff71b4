// A shell without a display: windows are records, events go to a sink, the main thread is
// a queue drained by whoever owns the shell (the runner or a test).
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/shell.hpp"

namespace tessoray::shell {

struct HeadlessWindow {
  WindowSpec spec;
  bool visible = false;
  bool focused = false;
  Size inner{};
  Size outer{};
  bool centered = false;
};

class HeadlessShell final : public Shell {
 public:
  using EventSink = std::function<void(const EmitTarget&, std::string_view, const boost::json::value&)>;
  using Opener = std::function<Status(const std::string&)>;

  explicit HeadlessShell(std::filesystem::path app_data);

  void set_event_sink(EventSink sink);
  void set_opener(Opener opener);
  // Frames: outer size is inner plus this; the monitor is 1920x1080 with a 40 px panel.
  void set_monitor(MonitorInfo m);
  // Called when the last window is destroyed or exit() is asked for.
  void set_on_exit(std::function<void(int)> fn);

  // Runs queued main-thread work until none is left; returns how many ran.
  std::size_t drain_main();
  // Waits up to `ms` for main-thread work, then drains.
  std::size_t wait_and_drain(int ms);

  std::optional<HeadlessWindow> window(std::string_view label);
  std::vector<std::string> opened_urls();
  std::vector<std::filesystem::path> revealed_paths();
  int restarts() const;
  // The program the last restart_into named.
  std::optional<std::filesystem::path> restart_program() const;
  // Called by restart_into (the runner replaces its process there).
  void set_restart_hook(std::function<void(const std::filesystem::path&)> hook);

  void post_to_main(std::function<void()> fn) override;
  void emit(const EmitTarget& target, std::string_view event, const boost::json::value& payload) override;
  bool window_exists(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status create_window(const WindowSpec& spec) override;
  std::optional<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status set_title(std::string_view label, const std::string& title) override;
  Status close(std::string_view label) override;
  Status destroy(std::string_view label) override;
  Status center(std::string_view label) override;
  std::optional<Size> outer_size(std::string_view label) override;
  Status set_inner_size(std::string_view label, Size size) override;
  std::optional<MonitorInfo> monitor(std::string_view label) override;
  std::vector<DisplayInfo> displays() override;
  Status open_url(const std::string& url) override;
  Status reveal_path(const std::filesystem::path& path) override;
  Status open_path(const std::filesystem::path& path) override;
  void restart() override;
  void restart_into(const std::filesystem::path& program) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;

  // A close request is handed to this hook first (the window-event handler); when it
  // returns false the window is destroyed.
  void set_close_hook(std::function<bool(const std::string&)> hook);
  void set_destroy_hook(std::function<void(const std::string&)> hook);

 private:
  Status missing(std::string_view label) const;
  std::filesystem::path app_data_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> main_queue_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  EventSink sink_;
  Opener opener_;
  MonitorInfo monitor_{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  int restarts_ = 0;
  std::optional<std::filesystem::path> restart_program_;
  std::function<void(const std::filesystem::path&)> restart_hook_;
  std::function<void(int)> on_exit_;
  std::function<bool(const std::string&)> close_hook_;
  std::function<void(const std::string&)> destroy_hook_;
};

}  // namespace tessoray::shell
