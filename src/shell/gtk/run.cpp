#include "shell/gtk/run.hpp"

#include <epoxy/gl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/deeplink.hpp"
#include "app/webview.hpp"
#include "core/setup.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/locale.hpp"
#include "util/log.hpp"

namespace tessoray::lib {
namespace fs = std::filesystem;

namespace {

struct ConfigJob {
  std::optional<shell::ShellConfig> config;
  std::string failure;
};

// The configuration is built on its own thread with a large stack.
shell::ShellConfig build_config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ConfigJob*>(p);
        try {
          j->config = shell::build_shell_config();
          (void)shell::PageTable::embedded();
          (void)shell::ShellPermissions::configured();
        } catch (const std::exception& e) {
          j->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    util::log_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    std::exit(1);
  }
  pthread_join(t, nullptr);
  if (!job.config) {
    util::log_line("the generated application context panicked during its creation: " + job.failure);
    std::exit(101);
  }
  return std::move(*job.config);
}

// Children this process has before it started any: a restart replaces the process image, and
// the web processes of the image before end only afterwards. Nothing here knows them, so a
// thread waits for each, or they would stay behind as defunct entries.
void reap_inherited_children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name in brackets may hold spaces and brackets itself.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(std::stoi(name));
  }
  if (children.empty()) return;
  std::thread([children] {
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
  }).detach();
}

// The name of the GL renderer this display gets (as WebKit's compositing would), or nothing
// when no GL context can be made.
std::optional<std::string> gl_renderer() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(probe);
  std::optional<std::string> name;
  GError* err = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(probe)) {
    if (GdkGLContext* ctx = gdk_window_create_gl_context(gw, &err)) {
      if (gdk_gl_context_realize(ctx, &err)) {
        gdk_gl_context_make_current(ctx);
        if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = r;
        gdk_gl_context_clear_current();
      }
      g_object_unref(ctx);
    }
  }
  if (err) g_error_free(err);
  gtk_widget_destroy(probe);
  return name;
}

// WebKit's on-demand policy where this WebKit still has it, else none at all.
WebKitHardwareAccelerationPolicy on_demand_policy() {
  WebKitSettings* probe = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(probe, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  const bool kept =
      webkit_settings_get_hardware_acceleration_policy(probe) == WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  g_object_unref(probe);
  return kept ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// glibc keeps what is freed in its arenas (one per thread that allocated while others did, up
// to eight per core) and hands back only the top of each. The plugin threads' interpreters
// free much between their collections, so under chat the process kept pages it no longer used;
// the regular trim hands the free pages inside the arenas back. (Fewer arenas kept less still,
// but twenty plugin threads sharing two doubled their processor time.)
constexpr guint kTrimSeconds = 30;

gboolean trim_allocator(gpointer) {
  malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

struct RunContext {
  App* app = nullptr;
  shell::GtkShell* shell = nullptr;
  bool started = false;
};

std::vector<std::string> args_of(GApplicationCommandLine* cl) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* ctx = static_cast<RunContext*>(data);
  std::vector<std::string> args = args_of(cl);
  if (!ctx->started) {
    ctx->started = true;
    set_start_args(*ctx->app, args);
    if (auto r = ctx->shell->create_configured_windows(); !r) {
      util::log_line("Failed to setup app: " + r.error().text());
      std::exit(1);
    }
    if (auto r = setup(*ctx->app); !r) {
      util::log_line("Failed to setup app: " + r.error().text());
      std::exit(1);
    }
    return 0;
  }
  // A second start: its arguments come here and it ends.
  boost::json::array a;
  for (auto& s : args) a.emplace_back(s);
  shell::automation_notify(*ctx->shell, boost::json::object{{"event", "second-start"}, {"args", a}});
  on_second_start(*ctx->app, args);
  return 0;
}

}  // namespace

void run(int argc, char** argv) {
  reap_inherited_children();
  shell::ShellConfig config = build_config_on_big_stack();

  // Without a graphics device GDK's GL can only be a software renderer, which nothing here
  // draws with (the web views then go without acceleration); GDK would still load it to choose
  // its visuals, with a thread per core for the whole run.
  // GDK reads the switch once, here; the programs this one starts don't inherit it.
  const bool graphics_device = webview::graphics_device_present();
  const bool gl_off = !graphics_device && !g_getenv("GDK_GL") && g_setenv("GDK_GL", "disable", TRUE);
  if (!gtk_init_check(&argc, &argv)) {
    std::cout << "No display found: run it under a virtual one with: xvfb-run -a " << argv[0] << std::endl;
    std::exit(1);
  }
  if (gl_off) g_unsetenv("GDK_GL");
  // GTK has just taken the user's whole locale; numbers go back to the C way before any other
  // thread starts (a German desktop would make Lua write 1.5 as "1,5" and JSON fail to read).
  shell::keep_c_numbers();

  GtkApplication* gapp = gtk_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &err)) {
    util::log_line(std::string("Tessoray could not start: ") + (err ? err->message : "the application could not register"));
    std::exit(1);
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp))) {
    // Another process holds the single-instance name: hand it the arguments and end,
    // before touching anything that process uses.
    int code = g_application_run(G_APPLICATION(gapp), argc, argv);
    std::exit(code);
  }

  // Only the process holding the name prepares the web views' folders.
  const fs::path app_data = resolve_app_data_dir();
  const fs::path webview_dir = resolve_webview_data_dir();
  const bool gpu = webview::gpu_setting(app_data);
  webview::set_gpu_at_start(gpu);
  // On a software renderer the always-on compositing costs much memory and has crashed the
  // pages' process: "on" then lets WebKit use it only where a page asks for it. Newer WebKit
  // versions have no such policy (they read it as "always"), and then the views go without.
  auto on_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (gpu) {
    // Without a graphics device the renderer can only be a software one; asking it would
    // load it into this process for the whole run.
    std::optional<std::string> renderer = graphics_device ? gl_renderer() : "no graphics device";
    if (renderer && (!graphics_device || webview::is_software_renderer(*renderer))) {
      on_policy = on_demand_policy();
      util::log("shell", "the graphics run on a software renderer (" + *renderer + "): the web views use " +
                             (on_policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND ? "it on demand only" : "none") +
                             "; the setting stays on");
    }
  }
  webview::set_gpu_software(on_policy != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  static util::SystemClock clock;
  std::error_code ec;
  webview::clean_up_if_asked(app_data, webview_dir, clock);

  shell::GtkShellOptions opts;
  opts.app_data = app_data;
  opts.webview_dir = webview_dir;
  opts.gpu = gpu;
  opts.gpu_on_policy = on_policy;
  opts.argv.assign(argv, argv + argc);
  opts.exe = fs::read_symlink("/proc/self/exe", ec);
  if (const char* o = std::getenv("TESSORAY_OPENER")) opts.opener_mode = o;

  static util::Runtime runtime;
  static shell::GtkShell sh(gapp, std::move(config), shell::PageTable::embedded(), shell::ShellPermissions::configured(),
                            opts);
  static App app(sh, runtime, clock, app_data, webview_dir);
  sh.attach(&app);
  shell::start_automation(sh);

  g_timeout_add_seconds(kTrimSeconds, trim_allocator, nullptr);
  static RunContext ctx{&app, &sh, false};
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &ctx);
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  sh.save_window_state();
  lib::run_exit_steps(app);
  runtime.stop();
  std::exit(sh.exit_code() != 0 ? sh.exit_code() : status);
}

}  // namespace tessoray::lib
