// The shell on real windows: GTK 3 windows, each holding one WebKitGTK web view that shows
// the embedded pages from the app's own secure scheme. Everything GTK is touched on the
// main thread only; calls from other threads hop there.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/webview.hpp"
#include "core/lib.hpp"
#include "core/shell.hpp"
#include "shell/config.hpp"
#include "shell/pages.hpp"
#include "shell/permissions.hpp"

namespace tessoray::shell {
struct Automation;

struct GtkShellOptions {
  std::filesystem::path app_data;     // ".window-state.json" lives here
  std::filesystem::path webview_dir;  // website data ("data") and caches ("cache")
  bool gpu = true;
  // The web views' policy when the GPU switch is on (a software GL renderer holds it back).
  WebKitHardwareAccelerationPolicy gpu_on_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  std::vector<std::string> argv;      // for restart
  // The program's file as it was at the start: a restart runs it under its own name.
  std::filesystem::path exe;
  // The opener replacement for tests: "record:<file>" writes each address as a line;
  // "follow" starts this program again with an app link (a second start).
  std::string opener_mode;
};

class GtkShell final : public Shell {
 public:
  GtkShell(GtkApplication* gapp, ShellConfig config, const PageTable& pages, const ShellPermissions& perms,
           GtkShellOptions options);
  ~GtkShell() override;

  // Binds the shell to the application handle and hands it the web views' operations.
  void attach(App* app);
  const ShellConfig& config() const { return config_; }
  // Creates the configured windows in order (main thread); the hidden ones' pages load after
  // the first shown window's page.
  Status create_configured_windows();
  // Writes ".window-state.json" with every tracked window (never the splash).
  void save_window_state();
  int exit_code() const { return exit_code_; }

  // Test automation (main thread): the web view of a window, and a callback once its page
  // has finished loading.
  WebKitWebView* web_view(std::string_view label);
  GtkWindow* gtk_window(std::string_view label);
  void when_loaded(const std::string& label, std::function<void(bool)> fn);
  // The message shown when a window's page keeps stopping (none until then).
  GtkDialog* failure_dialog() const { return failure_dialog_; }

  // Shell
  void post_to_main(std::function<void()> fn) override;
  void emit(const EmitTarget& target, std::string_view event, const boost::json::value& payload) override;
  void emit_text(const EmitTarget& target, std::string_view event, std::string payload_json) override;
  bool window_exists(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status create_window(const WindowSpec& spec) override;
  std::optional<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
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

  struct Win;

  // The test-only automation channel, when it was started.
  Automation* automation() { return automation_.get(); }
  void set_automation(std::unique_ptr<Automation> a);

 private:
  friend struct GtkShellCallbacks;
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  // Runs `fn` on the main thread and waits for its result.
  template <class F>
  auto on_main_sync(F fn) -> decltype(fn());
  Win* find(std::string_view label);
  Status missing(std::string_view label) const;
  // `load_now` false: the page's load is left to start_first_load.
  Status create_window_now(const WindowDefinition& def, bool load_now);
  void start_first_load(Win* w);
  void handle_script_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  void handle_page_request(WebKitURISchemeRequest* request);
  void dispatch_call(Win* w, std::string name, std::variant<boost::json::value, std::string> payload,
                     Headers headers, Responder responder);
  Result<CommandOutput> shell_command(Win* w, const std::string& key, const boost::json::value& args,
                                      const std::vector<ShellGrant>& grants);
  void deliver_event(Win* w, std::string_view event, const std::string& payload_json);
  void track_geometry(Win* w);
  void apply_saved_state(Win* w);
  void window_destroyed(Win* w);
  void page_stopped(Win* w, WebKitWebProcessTerminationReason reason);
  void show_failure(const std::string& label, const std::string& why);

  GtkApplication* gapp_;
  ShellConfig config_;
  const PageTable& pages_;
  const ShellPermissions& perms_;
  GtkShellOptions opts_;
  App* app_ = nullptr;
  std::thread::id main_thread_;
  std::string invoke_key_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;  // main thread only
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> labels_;       // readable from any thread
  std::map<std::string, boost::json::object, std::less<>> saved_state_;  // main thread only
  std::atomic<int> exit_code_{0};
  std::shared_ptr<webview::WebViewOps> ops_;
  GtkDialog* failure_dialog_ = nullptr;
  std::unique_ptr<Automation> automation_;
};

}  // namespace tessoray::shell
