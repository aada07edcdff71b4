// The GTK shell: its web context and the app's URI schemes, making windows and keeping their
// state, and a page whose web process stops. The command channel is gtk_channel.cpp's, the
// window operations gtk_windows.cpp's.
#include "shell/gtk/gtk_shell.hpp"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include "core/setup.hpp"
#include "app/window_events.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell_win.hpp"
#include "shell/page_stops.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::shell {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string random_key() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

// C callbacks with access to the shell's private parts.
struct GtkShellCallbacks {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    w->shell->handle_script_message(w, value, reply);
    return TRUE;
  }
  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->handle_page_request(request);
  }
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->handle_ipc_request(request);
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    if (ev == WEBKIT_LOAD_STARTED) {
      w->loaded = false;
      w->listeners.clear();  // a new document has no listeners yet
    }
    if (ev == WEBKIT_LOAD_FINISHED) {
      w->loaded = true;
      auto fns = std::move(w->on_loaded);
      w->on_loaded.clear();
      for (auto& f : fns) f(true);
    }
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    w->shell->track_geometry(w);
    if (w->shell->app_)
      lib::on_window_event(*w->shell->app_, {lib::WindowEvent::Kind::Resized, w->label, w->minimized});
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (w->shell->app_)
      lib::on_window_event(*w->shell->app_, {lib::WindowEvent::Kind::Resized, w->label, w->minimized});
    return FALSE;
  }
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    w->shell->page_stopped(w, reason);
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    w->shell->window_destroyed(w);
  }
  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<GtkShell::Win*>(data);
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw) return;
    int fns = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (w->def.spec.resizable) fns |= GDK_FUNC_RESIZE;
    if (w->def.minimizable) fns |= GDK_FUNC_MINIMIZE;
    if (w->def.maximizable) fns |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gw, static_cast<GdkWMFunction>(fns));
  }
};

// What the cache and memory commands do on a window's real web view.
class GtkWebViewOps final : public webview::WebViewOps {
 public:
  explicit GtkWebViewOps(GtkShell* s) : shell_(s) {}
  bool clear_browsing_data(const std::string& label, std::function<void(std::optional<std::string>)> done) override {
    if (!shell_->window_exists(label)) return false;
    shell_->post_to_main([s = shell_, label, done = std::move(done)]() mutable {
      WebKitWebView* v = s->web_view(label);
      if (!v) return done(std::string("the window is gone"));
      WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(v));
      auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
      auto kinds = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE |
                                                       WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS);
      webkit_website_data_manager_clear(
          m, kinds, 0, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* err = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &err)) (*f)(std::nullopt);
            else {
              (*f)(std::string(err ? err->message : "unknown error"));
              if (err) g_error_free(err);
            }
          },
          cb);
    });
    return true;
  }
  bool set_memory_target(const std::string& label, bool low) override {
    // WebKit has no memory target: a low target hides the web view until it is raised.
    if (!shell_->window_exists(label)) return false;
    shell_->post_to_main([s = shell_, label, low] {
      if (WebKitWebView* v = s->web_view(label)) gtk_widget_set_visible(GTK_WIDGET(v), !low);
    });
    return true;
  }

 private:
  GtkShell* shell_;
};

namespace {
constexpr guint kWebProcessMemoryLimitMiB = 256;
}  // namespace

GtkShell::GtkShell(GtkApplication* gapp, ShellConfig config, const PageTable& pages, const ShellPermissions& perms,
                   GtkShellOptions options)
    : gapp_(gapp),
      config_(std::move(config)),
      pages_(pages),
      perms_(perms),
      opts_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      invoke_key_(random_key()) {
  fs::create_directories(opts_.webview_dir / "data");
  fs::create_directories(opts_.webview_dir / "cache");
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (opts_.webview_dir / "data").c_str(), "base-cache-directory",
      (opts_.webview_dir / "cache").c_str(), nullptr);
  // The web processes release their caches and collect early instead of growing to a share
  // of the machine's memory; nothing they show changes.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(dm);
  // The pages come from memory through the app's own scheme: a second copy in WebKit's
  // memory cache, and whole earlier pages kept for going back, cost memory and save nothing.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, config_.origin.scheme.c_str(), &GtkShellCallbacks::on_page_request,
                                         this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", &GtkShellCallbacks::on_ipc_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  for (const char* s : {config_.origin.scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
  }
  // Saved window states of earlier runs (the splash is never kept).
  if (auto text = read_file(opts_.app_data / ".window-state.json", 1 << 20)) {
    if (auto v = util::parse(*text); v && v->is_object())
      for (auto& [k, s] : v->get_object())
        if (k != "splash" && s.is_object()) saved_state_[std::string(k)] = s.get_object();
  }
  ops_ = std::make_shared<GtkWebViewOps>(this);
}

void GtkShell::set_automation(std::unique_ptr<Automation> a) { automation_ = std::move(a); }

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
}

void GtkShell::attach(App* app) {
  app_ = app;
  webview::set_webview_ops(*app, ops_);
  lib::set_minimized_applier(*app, [this](App&, const std::string& label, bool minimized) {
    // Hidden while minimized, visible again when restored.
    post_to_main([this, label, minimized] {
      if (WebKitWebView* v = web_view(label)) gtk_widget_set_visible(GTK_WIDGET(v), !minimized);
    });
  });
}


void GtkShell::post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkShell::Win* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Status GtkShell::missing(std::string_view label) const {
  return std::unexpected(AppError::message("There is no window called " + std::string(label) + "."));
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  Win* w = find(label);
  return w ? w->view : nullptr;
}
GtkWindow* GtkShell::gtk_window(std::string_view label) {
  Win* w = find(label);
  return w ? w->window : nullptr;
}

void GtkShell::when_loaded(const std::string& label, std::function<void(bool)> fn) {
  Win* w = find(label);
  if (!w) return fn(false);
  if (w->loaded && !webkit_web_view_is_loading(w->view)) return fn(true);
  w->on_loaded.push_back(std::move(fn));
}

// All windows share one web process. When the hidden main window's page began its load
// before the splash's (the process starts them in either order, and on a busy machine often
// the hidden one first), WebKit sometimes froze that hidden page for good when the splash's
// load began, and loaded it again only once the window was shown: after the core's wait for
// its ready call had run out. So the windows that start hidden begin their loads once the
// first shown window's page has loaded (or failed, or gone), or after kHiddenLoadWaitMs when it
// takes longer than that.
namespace {
constexpr guint kHiddenLoadWaitMs = 10000;
}  // namespace

Status GtkShell::create_configured_windows() {
  std::string first_shown;
  for (const auto& d : config_.windows) {
    const bool wait = !d.spec.visible && !first_shown.empty();
    if (auto r = create_window_now(d, !wait); !r) return r;
    if (d.spec.visible && first_shown.empty()) first_shown = d.spec.label;
    if (!wait) continue;
    // Whichever comes first starts the load; the other finds it started.
    auto started = std::make_shared<bool>(false);
    auto start = [this, label = d.spec.label, started] {
      if (*started) return;
      *started = true;
      if (Win* w = find(label)) start_first_load(w);
    };
    when_loaded(first_shown, [start](bool) { start(); });
    auto* later = new std::function<void()>(start);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kHiddenLoadWaitMs,
        [](gpointer f) -> gboolean {
          (*static_cast<std::function<void()>*>(f))();
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
  }
  return {};
}

void GtkShell::start_first_load(Win* w) {
  std::string path = w->def.spec.url;
  if (path.empty() || path.front() != '/') path = "/" + path;
  std::string uri = config_.origin.scheme + "://" + config_.origin.host + path;
  webkit_web_view_load_uri(w->view, uri.c_str());
}

Status GtkShell::create_window(const WindowSpec& spec) {
  WindowDefinition def = window_definition_for(config_, spec);
  return on_main_sync([&] { return create_window_now(def, true); });
}

Status GtkShell::create_window_now(const WindowDefinition& def, bool load_now) {
  const WindowSpec& spec = def.spec;
  if (find(spec.label))
    return std::unexpected(AppError::message("A window called " + spec.label + " already exists."));
  auto w = std::make_unique<Win>();
  w->shell = this;
  w->label = spec.label;
  w->def = def;
  w->window = GTK_WINDOW(gtk_application_window_new(gapp_));
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_default_size(w->window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_decorated(w->window, spec.decorations);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, spec.skip_taskbar);
  gtk_window_set_accept_focus(w->window, true);
  gtk_window_set_focus_on_map(w->window, spec.focus);
  if (spec.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(w->window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
  }

  // The web view: its own content manager (so a message names its window), the bridge
  // script, and the shared context with the app's schemes and persistent data.
  w->ucm = webkit_user_content_manager_new();
  std::string script = std::string(kBridgeScript);
  auto put = [&](std::string_view word, const std::string& value) {
    for (auto p = script.find(word); p != std::string::npos; p = script.find(word, p + value.size()))
      script.replace(p, word.size(), value);
  };
  put("__TESSORAY_LABEL__", js_string(spec.label));
  put("__TESSORAY_KEY__", js_string(invoke_key_));
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(w->ucm, "script-message-with-reply-received::tessoray", G_CALLBACK(&GtkShellCallbacks::on_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tessoray", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, opts_.gpu ? opts_.gpu_on_policy : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!opts_.gpu || opts_.gpu_on_policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("TESSORAY_AUTOMATION_FDS") != nullptr);
  // Plugins copy text through the main window without a click to go with it; no other window
  // may write the clipboard unasked, and no page here ever reads it.
  webkit_settings_set_javascript_can_access_clipboard(settings, spec.label == "main");
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // All windows share one web process: the pages are one origin, and each more process
  // costs its own JavaScript heap and copies of WebKit's caches.
  WebKitWebView* related = nullptr;
  for (auto& [other_label, other] : windows_)
    if (other->view) {
      related = other->view;
      break;
    }
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->ucm,
                                         "settings", settings, "website-policies", policies, "related-view", related,
                                         nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(w->ucm);  // the view holds it
  if (spec.transparent || def.background) {
    GdkRGBA c{0, 0, 0, 0};
    if (def.background && !spec.transparent)
      c = {(*def.background)[0] / 255.0, (*def.background)[1] / 255.0, (*def.background)[2] / 255.0,
           (*def.background)[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &c);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShellCallbacks::on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkShellCallbacks::on_web_process_terminated),
                   w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShellCallbacks::on_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkShellCallbacks::on_state), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShellCallbacks::on_destroy), w.get());
  g_signal_connect(w->window, "realize", G_CALLBACK(&GtkShellCallbacks::on_realize), w.get());

  Win* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  {
    std::lock_guard l(mu_);
    labels_.insert(spec.label);
  }
  apply_saved_state(raw);

  if (load_now) start_first_load(raw);
  if (spec.visible) gtk_widget_show(GTK_WIDGET(raw->window));
  else gtk_widget_realize(GTK_WIDGET(raw->window));
  return {};
}

// A plugin window takes the size its plugin asks for each time, and plugins choose their
// windows' keys freely: none of them is kept in the window-state file.
namespace {
bool kept_in_window_state(std::string_view label) { return label != "splash" && !label.starts_with("plugin__"); }
}  // namespace

void GtkShell::apply_saved_state(Win* w) {
  if (!kept_in_window_state(w->label)) return;
  auto it = saved_state_.find(w->label);
  if (it == saved_state_.end()) return;
  auto get = [&](const char* k) -> std::optional<std::int64_t> {
    auto* v = it->second.if_contains(k);
    if (v && v->is_number()) return v->to_number<std::int64_t>();
    return std::nullopt;
  };
  auto wd = get("width"), ht = get("height"), x = get("x"), y = get("y");
  if (wd && ht && *wd > 0 && *ht > 0) gtk_window_set_default_size(w->window, int(*wd), int(*ht));
  if (x && y) {
    gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
    gtk_window_move(w->window, int(*x), int(*y));
  }
  if (auto* m = it->second.if_contains("maximized"); m && m->is_bool() && m->get_bool()) gtk_window_maximize(w->window);
}

void GtkShell::track_geometry(Win* w) {
  if (w->minimized || w->maximized) return;  // keep the normal geometry
  int x = 0, y = 0, wd = 0, ht = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &wd, &ht);
  if (x != w->x || y != w->y) {
    w->prev_x = w->x;
    w->prev_y = w->y;
  }
  w->x = x;
  w->y = y;
  w->width = wd;
  w->height = ht;
}

void GtkShell::save_window_state() {
  json::object out;
  for (auto& [k, v] : saved_state_) out[k] = v;
  for (auto& [label, w] : windows_) {
    if (!kept_in_window_state(label) || w->width == 0) continue;
    json::object s;
    s["width"] = w->width;
    s["height"] = w->height;
    s["x"] = w->x;
    s["y"] = w->y;
    s["prev_x"] = w->prev_x;
    s["prev_y"] = w->prev_y;
    s["maximized"] = w->maximized;
    s["visible"] = gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
    s["decorated"] = gtk_window_get_decorated(w->window) != FALSE;
    s["fullscreen"] = false;
    out[label] = s;
    saved_state_[label] = s;
  }
  out.erase("splash");
  std::error_code ec;
  fs::create_directories(opts_.app_data, ec);
  if (auto r = safe_save_json(opts_.app_data / ".window-state.json", out, util::Layout::Compact,
                              util::KeyOrder::AsBuilt);
      !r)
    util::log("shell", "could not save the window state: " + r.error().text());
}

void GtkShell::window_destroyed(Win* w) {
  std::string label = w->label;
  // Its last geometry goes into the saved states before the record goes.
  save_window_state();
  {
    std::lock_guard l(mu_);
    labels_.erase(label);
  }
  auto it = windows_.find(label);
  std::unique_ptr<Win> keep;
  if (it != windows_.end()) {
    keep = std::move(it->second);
    windows_.erase(it);
  }
  for (auto& f : keep->on_loaded) f(false);
  if (app_) lib::on_window_event(*app_, {lib::WindowEvent::Kind::Destroyed, label, std::nullopt});
  // The record is freed after GTK has finished with the window's signals.
  post_to_main([k = std::shared_ptr<Win>(std::move(keep))] {});
}

// ---- a page that stops -------------------------------------------------------------------

// The page's web process went away (a crash in the graphics stack, the memory limit, a kill).
// The core's state is intact, so the page is loaded again and comes back as it was; a page
// that keeps stopping gets a plain message instead of being reloaded forever.
void GtkShell::page_stopped(Win* w, WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "it was ended"
                                                                       : "its process crashed or was killed";
  w->loaded = false;
  w->listeners.clear();
  if (w->stops.too_many(PageStops::Clock::now())) {
    util::log("shell", "the page of the window \"" + w->label + "\" stopped (" + why +
                           "), the third time within a minute; not loading it again");
    show_failure(w->label, why);
    return;
  }
  util::log("shell", "the page of the window \"" + w->label + "\" stopped (" + why + "); loading it again");
  webkit_web_view_reload(w->view);
}

void GtkShell::show_failure(const std::string& label, const std::string& why) {
  if (failure_dialog_) return;
  Win* main = find("main");
  GtkWindow* parent = main && gtk_widget_get_visible(GTK_WIDGET(main->window)) ? main->window : nullptr;
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                        "Tessoray's window keeps stopping");
  const std::string detail = "Its page stopped three times within a minute (" + why +
                             "). Quit Tessoray and start it again.";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), "Quit", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(d), "Tessoray");
  // The dialog keeps the application running while it is up, whatever happens to the windows.
  gtk_window_set_application(GTK_WINDOW(d), gapp_);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer self) {
                     static_cast<GtkShell*>(self)->exit(1);
                   }),
                   this);
  failure_dialog_ = GTK_DIALOG(d);
  gtk_widget_show(d);
  automation_notify(*this, boost::json::object{{"event", "page-failure"}, {"window", label}, {"text", detail}});
}

}  // namespace tessoray::shell
