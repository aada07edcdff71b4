#include "shell/gtk/run.hpp"

#include <pthread.h>

#include <boost/json.hpp>
#include <cstring>
#include <iostream>

#include "app/deeplink.hpp"
#include "app/webview.hpp"
#include "core/setup.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/gtk_shell.hpp"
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
  shell::automation_notify(boost::json::object{{"event", "second-start"}, {"args", a}});
  on_second_start(*ctx->app, args);
  return 0;
}

}  // namespace

void run(int argc, char** argv) {
  shell::ShellConfig config = build_config_on_big_stack();

  if (!gtk_init_check(&argc, &argv)) {
    std::cout << "No display found: run it under a virtual one with: xvfb-run -a " << argv[0] << std::endl;
    std::exit(1);
  }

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
  static util::SystemClock clock;
  webview::clean_up_if_asked(app_data, webview_dir, clock);

  shell::GtkShellOptions opts;
  opts.app_data = app_data;
  opts.webview_dir = webview_dir;
  opts.gpu = gpu;
  opts.argv.assign(argv, argv + argc);
  if (const char* o = std::getenv("TESSORAY_OPENER")) opts.opener_mode = o;

  static util::Runtime runtime;
  static shell::GtkShell sh(gapp, std::move(config), shell::PageTable::embedded(), shell::ShellPermissions::configured(),
                            opts);
  static App app(sh, runtime, clock, app_data, webview_dir);
  sh.attach(&app);
  shell::start_automation(sh);

  static RunContext ctx{&app, &sh, false};
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &ctx);
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  sh.save_window_state();
  runtime.stop();
  std::exit(sh.exit_code() != 0 ? sh.exit_code() : status);
}

}  // namespace tessoray::lib
