#include "shell/gtk/gtk_shell.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <future>

#include "core/setup.hpp"
#include "app/window_events.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/page_stops.hpp"
#include "sys/file_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::shell {
namespace json = boost::json;
namespace fs = std::filesystem;

struct GtkShell::Win {
  GtkShell* shell = nullptr;
  std::string label;
  WindowDefinition def;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event -> listener ids
  bool loaded = false;
  std::vector<std::function<void(bool)>> on_loaded;
  // Geometry for the window-state file.
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, minimized = false;
  PageStops stops;
};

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

std::string js_string(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// JSON text made fit to stand in a script as an object literal. There a key "__proto__" (in
// any spelling) would set the object's prototype instead of making a key, so such keys are
// written as computed keys, which make a key. Parsing the payload in the page instead costs
// the web process memory on every event.
std::string script_literal(std::string text) {
  static constexpr std::string_view kProto = "__proto__";
  std::size_t i = 0;
  char before = 0;  // the last character outside a string that isn't white space
  std::string out;
  std::size_t copied = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"') {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
      ++i;
      continue;
    }
    std::size_t start = i++;
    bool escaped = false;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? (escaped = true, 2) : 1;
    std::size_t end = std::min(i + 1, text.size());
    i = end;
    bool key = before == '{' || before == ',';
    before = '"';
    if (!key) continue;
    std::size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r'))
      ++after;
    if (after >= text.size() || text[after] != ':') continue;
    std::string_view token(text.data() + start, end - start);
    bool proto = token.size() == kProto.size() + 2 && token.substr(1, kProto.size()) == kProto;
    if (!proto && escaped) {
      boost::system::error_code ec;
      auto v = json::parse(token, ec);
      proto = !ec && v.is_string() && v.as_string() == kProto;
    }
    if (!proto) continue;
    out.append(text, copied, start - copied);
    out += '[';
    out.append(token);
    out += ']';
    copied = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

GBytes* bytes_of(std::string s) {
  auto* heap = new std::string(std::move(s));
  return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    heap);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* b = bytes_of(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(b);
}

std::string request_origin(WebKitURISchemeRequest* request) {
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* o = soup_message_headers_get_one(h, "Origin")) return o;
  return "*";
}

std::string reply_envelope(const CommandReply& r) {
  switch (r.kind) {
    case CommandReply::Kind::Json:
      return "{\"ok\":true,\"value\":" + (r.data.empty() ? std::string("null") : r.data) + "}";
    case CommandReply::Kind::Failure:
      return "{\"ok\":false,\"error\":" + r.data + "}";
    // The bridge turns these back into an ArrayBuffer: the pages read sound and picture bytes
    // as bytes, and base64 is a third larger where a JSON array of numbers is four times.
    case CommandReply::Kind::Bytes:
      return "{\"ok\":true,\"bytes\":\"" + util::base64_encode(r.data) + "\"}";
  }
  return "{\"ok\":false,\"error\":\"\"}";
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

template <class F>
auto GtkShell::on_main_sync(F fn) -> decltype(fn()) {
  if (on_main()) return fn();
  std::promise<decltype(fn())> p;
  auto fut = p.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return fut.get();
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

Status GtkShell::create_configured_windows() {
  for (const auto& d : config_.windows)
    if (auto r = create_window_now(d); !r) return r;
  return {};
}

Status GtkShell::create_window(const WindowSpec& spec) {
  WindowDefinition def = window_definition_for(config_, spec);
  return on_main_sync([&] { return create_window_now(def); });
}

Status GtkShell::create_window_now(const WindowDefinition& def) {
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

  std::string path = spec.url;
  if (path.empty() || path.front() != '/') path = "/" + path;
  std::string uri = config_.origin.scheme + "://" + config_.origin.host + path;
  webkit_web_view_load_uri(raw->view, uri.c_str());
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

// ---- pages and the command channel ------------------------------------------------------

void GtkShell::handle_page_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string origin = config_.origin.scheme + "://" + config_.origin.host;
  auto r = resolve_page(pages_, path ? path : "/", config_.policy);
  if (!r) return finish(request, 500, "text/plain", r.error(), {{"Access-Control-Allow-Origin", origin}});
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", origin}};
  if (r->csp) headers.emplace_back("Content-Security-Policy", *r->csp);
  finish(request, 200, r->mime, std::move(r->bytes), headers);
}

void GtkShell::handle_script_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  auto reply_fn = std::make_shared<std::function<void(const std::string&)>>();
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  *reply_fn = [this, reply, ctx](const std::string& text) {
    post_to_main([reply, ctx, text] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  auto fail = [&](const std::string& text) {
    (*reply_fn)("{\"ok\":false,\"error\":" + js_string(text) + "}");
  };
  if (!jsc_value_is_string(value)) return fail("The message was not understood.");
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = util::parse(text);
  if (!msg || !msg->is_object()) return fail("The message was not understood.");
  auto& o = msg->get_object();
  auto* key = o.if_contains("key");
  auto* cmd = o.if_contains("cmd");
  if (!key || !key->is_string() || key->get_string() != invoke_key_) {
    // Calls without this run's key are dropped unanswered (the reply is released).
    post_to_main([reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
    return;
  }
  if (!cmd || !cmd->is_string()) return fail("The message was not understood.");
  json::value args = o.contains("args") ? o.at("args") : json::value(json::object());
  Responder responder([reply_fn](CommandReply r) { (*reply_fn)(reply_envelope(r)); });
  dispatch_call(w, std::string(cmd->get_string()), std::move(args), {}, std::move(responder));
}

void GtkShell::dispatch_call(Win* w, std::string name, std::variant<json::value, std::string> payload,
                             Headers headers, Responder responder) {
  const char* uri = webkit_web_view_get_uri(w->view);
  bool local = uri && page_is_local(uri, config_.origin);
  auto grants = perms_.authorize_call(name, w->label, w->label, local);
  if (!grants) return responder.fail(AppError::message(grants.error()));
  if (name.starts_with("plugin:")) {
    const json::value* args = std::get_if<json::value>(&payload);
    json::value empty = json::object();
    auto r = shell_command(w, name, args ? *args : empty, *grants);
    if (r) responder.ok(*r);
    else responder.fail(r.error());
    return;
  }
  if (auto refusal = plugin_window_refusal(name, w->label, std::get_if<json::value>(&payload)))
    return responder.fail(AppError::message(*refusal));
  if (!app_) return responder.fail(AppError::message(lib::not_found_text(name)));
  CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  call.window = w->label;
  call.responder = responder;
  if (!lib::invoke_handler(*app_, std::move(call))) responder.fail(AppError::message(lib::not_found_text(name)));
}

void GtkShell::handle_ipc_request(WebKitURISchemeRequest* request) {
  std::string origin = request_origin(request);
  std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Expose-Headers", "Content-Type"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") return finish(request, 204, "text/plain", "", cors);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Win* w = nullptr;
  for (auto& [_, win] : windows_)
    if (win->view == view) w = win.get();
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string name;
  if (auto pct = boost::urls::make_pct_string_view(path)) name = pct->decode();
  else name = path;
  Headers headers;
  std::string key;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      if (g_ascii_strcasecmp(k, "Tessoray-Invoke-Key") == 0) key = v;
      else headers.emplace_back(k, v);
    }
  }
  if (!w || key != invoke_key_) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  g_object_ref(request);
  auto respond = [this, request, cors](CommandReply r) {
    post_to_main([request, cors, r = std::move(r)] {
      switch (r.kind) {
        case CommandReply::Kind::Json:
          finish(request, 200, "application/json", r.data.empty() ? "null" : r.data, cors);
          break;
        case CommandReply::Kind::Bytes:
          finish(request, 200, "application/octet-stream", r.data, cors);
          break;
        case CommandReply::Kind::Failure:
          finish(request, 400, "application/json", r.data, cors);
          break;
      }
      g_object_unref(request);
    });
  };
  auto run = [this, w, name, headers, respond](std::string body) mutable {
    if (!find(w->label)) return respond({CommandReply::Kind::Failure, js_string("The window is gone.")});
    dispatch_call(w, name, std::move(body), std::move(headers), Responder(respond));
  };
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return run(std::string());
  // Reads the whole body without blocking the main thread.
  GOutputStream* sink = g_memory_output_stream_new_resizable();
  auto* pending = new std::function<void(std::string)>(std::move(run));
  g_output_stream_splice_async(
      sink, body, static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(data));
        GError* err = nullptr;
        g_output_stream_splice_finish(G_OUTPUT_STREAM(src), res, &err);
        std::string bytes;
        if (!err) {
          auto* m = G_MEMORY_OUTPUT_STREAM(src);
          bytes.assign(static_cast<const char*>(g_memory_output_stream_get_data(m)),
                       g_memory_output_stream_get_data_size(m));
        } else {
          g_error_free(err);
        }
        (*fn)(std::move(bytes));
        g_object_unref(src);
      },
      pending);
  g_object_unref(body);
}

// ---- events -----------------------------------------------------------------------------

void GtkShell::deliver_event(Win* w, std::string_view event, const std::string& payload_json) {
  auto it = w->listeners.find(std::string(event));
  if (it == w->listeners.end() || it->second.empty()) return;
  std::string js =
      "window.__tessorayDispatch && window.__tessorayDispatch(" + js_string(event) + ", " + script_literal(payload_json) + ");";
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkShell::emit(const EmitTarget& target, std::string_view event, const json::value& payload) {
  emit_text(target, event, json::serialize(payload));
}

void GtkShell::emit_text(const EmitTarget& target, std::string_view event, std::string text) {
  std::string ev(event);
  // Always queued: an event sent from the windows' own thread (a command answered there) must not
  // overtake one another thread sent just before (the OBS link's "connected" arrived after its
  // "disconnected" and stayed on the pages).
  queue_on_main([this, target, ev, text = std::move(text)] {
    for (auto& [label, w] : windows_)
      if (!target.label || *target.label == label) deliver_event(w.get(), ev, text);
  });
}

// ---- shell commands the pages use -----------------------------------------------------------

Result<CommandOutput> GtkShell::shell_command(Win* w, const std::string& key, const json::value& args,
                                              const std::vector<ShellGrant>& grants) {
  const json::object empty;
  const json::object& a = args.is_object() ? args.get_object() : empty;
  auto str_arg = [&](const char* k) -> std::optional<std::string> {
    auto* v = a.if_contains(k);
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  auto bad = [&](const char* what) { return std::unexpected(AppError::message(key + ": " + what)); };
  GtkWindow* gw = w->window;

  if (key == "plugin:event|listen") {
    auto ev = str_arg("event");
    auto* h = a.if_contains("handler");
    if (!ev || !h || !h->is_number()) return bad("expected an event name and a handler id");
    w->listeners[*ev].insert(h->to_number<std::int64_t>());
    return CommandOutput(json::value(h->to_number<std::int64_t>()));
  }
  if (key == "plugin:event|unlisten") {
    auto ev = str_arg("event");
    auto* id = a.if_contains("eventId");
    if (!ev || !id || !id->is_number()) return bad("expected an event name and a listener id");
    if (auto it = w->listeners.find(*ev); it != w->listeners.end()) it->second.erase(id->to_number<std::int64_t>());
    return CommandOutput();
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto ev = str_arg("event");
    if (!ev) return bad("expected an event name");
    json::value payload = a.contains("payload") ? a.at("payload") : json::value(nullptr);
    if (key == "plugin:event|emit") {
      emit(EmitTarget::all(), *ev, payload);
    } else {
      std::optional<std::string> label = str_arg("target");
      if (!label)
        if (auto* t = a.if_contains("target"); t && t->is_object())
          if (auto* l = t->get_object().if_contains("label"); l && l->is_string()) label = std::string(l->get_string());
      if (!label) return bad("expected a target window");
      emit(EmitTarget::window(*label), *ev, payload);
    }
    return CommandOutput();
  }
  if (key == "plugin:window|close") {
    gtk_window_close(gw);
    return CommandOutput();
  }
  if (key == "plugin:window|minimize") {
    gtk_window_iconify(gw);
    return CommandOutput();
  }
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return CommandOutput();
  }
  if (key == "plugin:window|start_dragging") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(gw));
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (ptr) {
      int x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    }
    return CommandOutput();
  }
  if (key == "plugin:window|is_maximized") return CommandOutput(json::value(bool(gtk_window_is_maximized(gw))));
  if (key == "plugin:window|is_minimized") return CommandOutput(json::value(w->minimized));
  if (key == "plugin:window|is_visible") return CommandOutput(json::value(bool(gtk_widget_get_visible(GTK_WIDGET(gw)))));
  if (key == "plugin:window|is_focused") return CommandOutput(json::value(bool(gtk_window_is_active(gw))));
  if (key == "plugin:window|is_decorated") return CommandOutput(json::value(bool(gtk_window_get_decorated(gw))));
  if (key == "plugin:window|is_resizable") return CommandOutput(json::value(bool(gtk_window_get_resizable(gw))));
  if (key == "plugin:window|is_maximizable") return CommandOutput(json::value(w->def.maximizable));
  if (key == "plugin:window|is_minimizable") return CommandOutput(json::value(w->def.minimizable));
  if (key == "plugin:window|is_closable" || key == "plugin:window|is_enabled") return CommandOutput(json::value(true));
  if (key == "plugin:window|is_fullscreen") return CommandOutput(json::value(false));
  if (key == "plugin:window|is_always_on_top") return CommandOutput(json::value(w->def.spec.always_on_top));
  if (key == "plugin:window|set_always_on_top") {
    auto* v = a.if_contains("value");
    if (!v || !v->is_bool()) return bad("expected a boolean value");
    w->def.spec.always_on_top = v->get_bool();
    gtk_window_set_keep_above(gw, v->get_bool());
    return CommandOutput();
  }
  if (key == "plugin:window|title") return CommandOutput(json::value(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
  if (key == "plugin:window|scale_factor")
    return CommandOutput(json::value(double(gtk_widget_get_scale_factor(GTK_WIDGET(gw)))));
  if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size") {
    int wd = 0, ht = 0;
    gtk_window_get_size(gw, &wd, &ht);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    return CommandOutput(json::value{{"width", wd * scale}, {"height", ht * scale}});
  }
  if (key == "plugin:opener|open_url") {
    auto url = str_arg("url");
    if (!url) return bad("expected a url");
    bool names_program = a.contains("with") && !a.at("with").is_null();
    if (auto refusal = opener_refusal(perms_.grant_scope(key, grants), *url, names_program))
      return std::unexpected(AppError::message(*refusal));
    if (auto r = open_url(*url); !r) return std::unexpected(r.error());
    return CommandOutput();
  }
  if (key == "plugin:process|restart") {
    restart();
    return CommandOutput();
  }
  if (key == "plugin:app|version") return CommandOutput(json::value(config_.version));
  if (key == "plugin:app|name") return CommandOutput(json::value(config_.product_name));
  if (key == "plugin:app|identifier") return CommandOutput(json::value(config_.identifier));
  return std::unexpected(AppError::message(lib::not_found_text(key)));
}

// ---- window operations ----------------------------------------------------------------------

bool GtkShell::window_exists(std::string_view label) {
  std::lock_guard l(mu_);
  return labels_.contains(label);
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard l(mu_);
  return {labels_.begin(), labels_.end()};
}

std::optional<bool> GtkShell::is_visible(std::string_view label) {
  return on_main_sync([&]() -> std::optional<bool> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
  });
}

#define ON_WINDOW(label, ...)               \
  return on_main_sync([&]() -> Status {     \
    Win* w = find(label);                   \
    if (!w) return missing(label);          \
    __VA_ARGS__;                            \
    return {};                              \
  })

Status GtkShell::show(std::string_view label) {
  ON_WINDOW(label, (gtk_window_deiconify(w->window), gtk_widget_show(GTK_WIDGET(w->window))));
}
Status GtkShell::hide(std::string_view label) { ON_WINDOW(label, gtk_widget_hide(GTK_WIDGET(w->window))); }
Status GtkShell::focus(std::string_view label) { ON_WINDOW(label, gtk_window_present(w->window)); }
Status GtkShell::unminimize(std::string_view label) { ON_WINDOW(label, gtk_window_deiconify(w->window)); }
Status GtkShell::set_title(std::string_view label, const std::string& title) {
  ON_WINDOW(label, gtk_window_set_title(w->window, title.c_str()));
}
Status GtkShell::close(std::string_view label) { ON_WINDOW(label, gtk_window_close(w->window)); }
Status GtkShell::destroy(std::string_view label) { ON_WINDOW(label, gtk_widget_destroy(GTK_WIDGET(w->window))); }
Status GtkShell::set_inner_size(std::string_view label, Size size) {
  ON_WINDOW(label, gtk_window_resize(w->window, size.width, size.height));
}
Status GtkShell::center(std::string_view label) {
  ON_WINDOW(label, {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      int wd = 0, ht = 0;
      gtk_window_get_size(w->window, &wd, &ht);
      gtk_window_move(w->window, area.x + (area.width - wd) / 2, area.y + (area.height - ht) / 2);
    }
  });
}
#undef ON_WINDOW

std::optional<Size> GtkShell::outer_size(std::string_view label) {
  return on_main_sync([&]() -> std::optional<Size> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return Size{r.width * scale, r.height * scale};
    }
    int wd = 0, ht = 0;
    gtk_window_get_size(w->window, &wd, &ht);
    return Size{wd * scale, ht * scale};
  });
}

std::optional<MonitorInfo> GtkShell::monitor(std::string_view label) {
  return on_main_sync([&]() -> std::optional<MonitorInfo> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle full, work;
    gdk_monitor_get_geometry(m, &full);
    gdk_monitor_get_workarea(m, &work);
    return MonitorInfo{{full.x * s, full.y * s, full.width * s, full.height * s},
                       {work.x * s, work.y * s, work.width * s, work.height * s}};
  });
}

std::vector<DisplayInfo> GtkShell::displays() {
  // Read on the main thread; a caller with a short time limit (a plugin) waits a tenth of a
  // second at most and gets nothing when the main thread is busy.
  auto result = std::make_shared<std::promise<std::vector<DisplayInfo>>>();
  auto answer = result->get_future();
  auto read = [result] {
    std::vector<DisplayInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    int n = d ? gdk_display_get_n_monitors(d) : 0;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      if (!m) continue;
      int s = gdk_monitor_get_scale_factor(m);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      out.push_back({static_cast<std::uint32_t>(std::max(0, g.width * s)), static_cast<std::uint32_t>(std::max(0, g.height * s)),
                     static_cast<double>(s)});
    }
    result->set_value(std::move(out));
  };
  if (on_main()) {
    read();
  } else {
    post_to_main(read);
    if (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) return {};
  }
  return answer.get();
}

// ---- opener, restart, exit --------------------------------------------------------------------

Status GtkShell::open_url(const std::string& url) {
  if (opts_.opener_mode.starts_with("record:")) {
    FILE* f = std::fopen(opts_.opener_mode.substr(7).c_str(), "a");
    if (!f) return std::unexpected(AppError::message("Couldn't record the address."));
    std::fprintf(f, "%s\n", url.c_str());
    std::fclose(f);
    return {};
  }
  if (opts_.opener_mode == "follow") {
    // Follows app links itself: the link arrives as a second start of this program.
    bool app_link = false;
    for (auto& s : config_.deep_link_schemes) app_link = app_link || url.starts_with(s + ":");
    if (!app_link) return std::unexpected(AppError::message("The test opener follows only app links."));
    const gchar* argv[] = {"/proc/self/exe", url.c_str(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      std::string m = err->message;
      g_error_free(err);
      return std::unexpected(AppError::message(m));
    }
    return {};
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string m = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return std::unexpected(AppError::message(m));
  }
  return {};
}

Status GtkShell::open_path(const fs::path& path) { return desk::open_folder(path); }

// The file manager's D-Bus interface shows the item selected in its folder.
Status GtkShell::reveal_path(const fs::path& path) { return desk::show_item(path); }

// Under the program's own file, so that the process keeps its name (not "exe").
void GtkShell::restart() { restart_into(opts_.exe.empty() ? fs::path("/proc/self/exe") : opts_.exe); }

void GtkShell::restart_into(const fs::path& program) {
  post_to_main([this, program] {
    save_window_state();
    // Give up the single-instance name first, so the new process becomes the first one.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    // The image is replaced without unwinding: what is still to be written goes now.
    if (app_) lib::run_exit_steps(*app_);
    std::vector<char*> argv;
    for (auto& a : opts_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    util::log("shell", std::string("could not restart: ") + std::strerror(errno));
  });
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  post_to_main([this] {
    save_window_state();
    g_application_quit(G_APPLICATION(gapp_));
  });
}

std::optional<fs::path> GtkShell::app_data_dir() { return opts_.app_data; }

}  // namespace tessoray::shell
