// The GTK shell's pages and command channel: the app's pages served from memory, the
// bridge's calls from a page and their answers, events sent to the pages, and the shell's
// own commands the pages use.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <libsoup/soup.h>

#include "shell/gtk/automation.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_win.hpp"
#include "shell/gtk/main_queue.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::shell {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// JSON text made fit to stand in a script as an object literal. There a key "__proto__" (in
// any spelling) would set the object's prototype instead of making a key, so such keys are
// written as computed keys, which make a key. Parsing the payload in the page instead costs
// the web process memory on every event.
std::string script_literal(std::string text) {
  // The text is copied only up to a key that needs the brackets: {"a":1,"__proto__":2} becomes
  // {"a":1,["__proto__"]:2}. Text without such a key is returned as it came.
  static constexpr std::string_view kProto = "__proto__";
  std::size_t i = 0;
  char before = 0;  // the last character outside a string that isn't white space
  std::string out;
  // Everything in `text` before this index is already in `out`.
  std::size_t copied = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"') {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
      ++i;
      continue;
    }
    // The whole string is skipped in one go, so braces and commas inside it are never taken for
    // structure. A backslash skips the character after it too, so an escaped quote doesn't end the
    // string.
    std::size_t start = i++;
    bool escaped = false;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? (escaped = true, 2) : 1;
    // The end lies just past the closing quote, held to the text's size when the string isn't
    // closed.
    std::size_t end = std::min(i + 1, text.size());
    i = end;
    // This only makes the string a candidate, since an element of an array follows a comma too.
    // The colon looked for below settles it: in ["a","__proto__"] the second string has none and
    // is left alone.
    bool key = before == '{' || before == ',';
    before = '"';
    if (!key) continue;
    std::size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r'))
      ++after;
    if (after >= text.size() || text[after] != ':') continue;
    std::string_view token(text.data() + start, end - start);
    // The token still has its two quotes, so the plain spelling is 9 + 2 = 11 characters long.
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
  // A rewritten key would have moved `copied` past it, so zero means that nothing was changed.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// The string is moved to the heap and the GBytes points straight at it, so the body isn't copied
// again. The free function deletes the string when the last reference to the bytes goes.
GBytes* bytes_of(std::string s) {
  auto* heap = new std::string(std::move(s));
  return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    heap);
}

// Answers a scheme request in full. The references made here are dropped at the end because the
// response, the stream and the request hold what they still need; a reference the caller took on
// the request stays the caller's to release.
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

// The answer to a request without an Origin header allows any origin.
std::string request_origin(WebKitURISchemeRequest* request) {
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* o = soup_message_headers_get_one(h, "Origin")) return o;
  return "*";
}

// The data of a Json or Failure reply is already JSON text and is put in unquoted: `[1]` gives
// {"ok":true,"value":[1]}. An empty Json reply has to become null, or the envelope wouldn't parse.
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
  // Reached only by a kind outside the enumerators; the page still gets an envelope it can parse.
  return "{\"ok\":false,\"error\":\"\"}";
}


}  // namespace

// ---- pages and the command channel ------------------------------------------------------

void GtkShell::handle_page_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string origin = config_.origin.scheme + "://" + config_.origin.host;
  // A request without a path is resolved as "/". A page that can't be resolved is answered with
  // status 500 and the reason as plain text.
  auto r = resolve_page(pages_, path ? path : "/", config_.policy);
  if (!r) return finish(request, 500, "text/plain", r.error(), {{"Access-Control-Allow-Origin", origin}});
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", origin}};
  // The policy header is sent only for a resource that resolve_page gave one.
  if (r->csp) headers.emplace_back("Content-Security-Policy", *r->csp);
  finish(request, 200, r->mime, std::move(r->bytes), headers);
}

void GtkShell::handle_script_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer may come after this handler has returned, so the reply and the script context are
  // each held by one reference. Those references are released where the answer is given or where
  // the call is dropped, so just one of the two may happen for a message.
  webkit_script_message_reply_ref(reply);
  // Shared because the responder can outlive this function. The function must run once per
  // message, as it gives back the two references.
  auto reply_fn = std::make_shared<std::function<void(const std::string&)>>();
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  *reply_fn = [this, reply, ctx](const std::string& text) {
    // A command may answer from another thread, while the JavaScriptCore and WebKit calls belong
    // on the main one.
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
  // The returned text is a copy that has to be freed here.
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
  // A call without arguments gets an empty object, so a command finds missing keys and not a
  // missing value.
  json::value args = o.contains("args") ? o.at("args") : json::value(json::object());
  Responder responder([reply_fn](CommandReply r) { (*reply_fn)(reply_envelope(r)); });
  dispatch_call(w, std::string(cmd->get_string()), std::move(args), {}, std::move(responder));
}

// Both ways into the shell meet here: script messages bring a JSON value, IPC requests the raw
// body as a string. The permission check comes first; then names starting with "plugin:" are
// answered by the shell itself, and the others go on to the app's commands.
void GtkShell::dispatch_call(Win* w, std::string name, std::variant<json::value, std::string> payload,
                             Headers headers, Responder responder) {
  // Judged by the address the view shows now, so a window that has moved to another site is no
  // longer local. A view without an address counts as not local.
  const char* uri = webkit_web_view_get_uri(w->view);
  bool local = uri && page_is_local(uri, config_.origin);
  auto grants = perms_.authorize_call(name, w->label, w->label, local);
  if (!grants) return responder.fail(AppError::message(grants.error()));
  if (name.starts_with("plugin:")) {
    // Shell commands read their arguments from a JSON value only; with a raw body they get an
    // empty object.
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
  // Copied and not moved, because the responder is needed again below when no command takes the
  // call.
  call.responder = responder;
  // False means that the name has no handler, so the failure is answered here; otherwise the
  // answer is left to the command.
  if (!lib::invoke_handler(*app_, std::move(call))) responder.fail(AppError::message(lib::not_found_text(name)));
}

void GtkShell::handle_ipc_request(WebKitURISchemeRequest* request) {
  std::string origin = request_origin(request);
  // The page and the command scheme are different origins, so the web view lets the page read an
  // answer only with these headers.
  std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Expose-Headers", "Content-Type"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A preflight names the custom headers but doesn't carry their values, so it has to be answered
  // before the key is looked at.
  if (method && std::string_view(method) == "OPTIONS") return finish(request, 204, "text/plain", "", cors);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The calling window is found by its web view; it stays null when the view belongs to none of
  // the shell's windows.
  Win* w = nullptr;
  for (auto& [_, win] : windows_)
    if (win->view == view) w = win.get();
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string name;
  // The command name travels percent-encoded: "plugin%3Awindow%7Cclose" becomes
  // "plugin:window|close". A path with a malformed escape is used as it stands.
  if (auto pct = boost::urls::make_pct_string_view(path)) name = pct->decode();
  else name = path;
  Headers headers;
  std::string key;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      // Header names are compared without regard to case. The key is taken out here, so it isn't
      // among the headers a command receives.
      if (g_ascii_strcasecmp(k, "Tessoray-Invoke-Key") == 0) key = v;
      else headers.emplace_back(k, v);
    }
  }
  // Finished as a failed load and not as an HTTP answer, so the page gets no status or body.
  if (!w || key != invoke_key_) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // Keeps the request alive until the answer, which may come much later. The matching release is
  // in the step that `respond` queues, so `respond` must run once.
  g_object_ref(request);
  auto respond = [this, request, cors](CommandReply r) {
    // Queued because the command may answer from another thread and the request must be finished
    // on the main one.
    post_to_main([request, cors, r = std::move(r)] {
      switch (r.kind) {
        case CommandReply::Kind::Json:
          finish(request, 200, "application/json", r.data.empty() ? "null" : r.data, cors);
          break;
        case CommandReply::Kind::Bytes:
          // Bytes go out as they are, without the base64 that the script message channel needs;
          // the content type tells the page which kind it got.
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
  // Without a body there is nothing to wait for, so the call is made at once with an empty string.
  if (!body) return run(std::string());
  // Reads the whole body without blocking the main thread.
  GOutputStream* sink = g_memory_output_stream_new_resizable();
  // The C callback can carry only a pointer, so the function is put on the heap; the callback
  // takes it into a unique_ptr and so frees it after the call.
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
          // Copied out because the memory belongs to the sink.
          bytes.assign(static_cast<const char*>(g_memory_output_stream_get_data(m)),
                       g_memory_output_stream_get_data_size(m));
        } else {
          g_error_free(err);
        }
        (*fn)(std::move(bytes));
        // `src` is the sink made above; this drops the reference from its creation, after its
        // bytes have been copied.
        g_object_unref(src);
      },
      pending);
  g_object_unref(body);
}

// ---- events -----------------------------------------------------------------------------

void GtkShell::deliver_event(Win* w, std::string_view event, const std::string& payload_json) {
  auto it = w->listeners.find(std::string(event));
  // Unlistening can leave an empty set behind, so both cases mean that nobody listens. Skipping
  // them spares the page a script for each event it doesn't want.
  if (it == w->listeners.end() || it->second.empty()) return;
  // The test for the dispatch function makes the script do nothing in a page that hasn't defined
  // it yet. The event name is quoted as a string, while the payload becomes part of the script's
  // source.
  std::string js =
      "window.__tessorayDispatch && window.__tessorayDispatch(" + js_string(event) + ", " + script_literal(payload_json) + ");";
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The payload is turned into text once here, however many windows it then goes to.
void GtkShell::emit(const EmitTarget& target, std::string_view event, const json::value& payload) {
  emit_text(target, event, json::serialize(payload));
}

void GtkShell::emit_text(const EmitTarget& target, std::string_view event, std::string text) {
  // The name is copied because the view's text may be gone by the time the queue runs.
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
  // Arguments that aren't an object are read as an empty one, so each command reports what it
  // misses in its own words. `a` may refer to `empty`, which therefore lives as long as the
  // function.
  const json::object empty;
  const json::object& a = args.is_object() ? args.get_object() : empty;
  // A missing key and a value that isn't a string both give nullopt.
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
    // The page's handler id doubles as the listener id: what is returned here comes back as
    // "eventId" when the page unlistens.
    return CommandOutput(json::value(h->to_number<std::int64_t>()));
  }
  if (key == "plugin:event|unlisten") {
    auto ev = str_arg("event");
    auto* id = a.if_contains("eventId");
    if (!ev || !id || !id->is_number()) return bad("expected an event name and a listener id");
    // An event that nobody listened to is no error, so unlistening twice does no harm.
    if (auto it = w->listeners.find(*ev); it != w->listeners.end()) it->second.erase(id->to_number<std::int64_t>());
    return CommandOutput();
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto ev = str_arg("event");
    if (!ev) return bad("expected an event name");
    json::value payload = a.contains("payload") ? a.at("payload") : json::value(nullptr);
    if (key == "plugin:event|emit") {
      // The event is only queued here, so the command reports success before any page has seen it.
      emit(EmitTarget::all(), *ev, payload);
    } else {
      // The target may be a plain label or an object with a "label": "main" and {"label":"main"}
      // reach the same window.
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
    // With no pointer device there is nothing to drag with, and the command still succeeds.
    if (ptr) {
      int x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      // Hands the move to the window manager, as if the primary button (1) had been pressed at the
      // pointer's place on the screen.
      gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    }
    return CommandOutput();
  }
  if (key == "plugin:window|is_maximized") return CommandOutput(json::value(bool(gtk_window_is_maximized(gw))));
  // Read from the shell's own record of the window and not asked of GTK.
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
    // Recorded as well as applied, because is_always_on_top answers from this field.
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
    // GTK counts in logical pixels and the pages are given device pixels: 800 by 600 at scale 2 is
    // answered as 1600 by 1200.
    return CommandOutput(json::value{{"width", wd * scale}, {"height", ht * scale}});
  }
  if (key == "plugin:opener|open_url") {
    auto url = str_arg("url");
    if (!url) return bad("expected a url");
    // A "with" that is null counts as not given, so only a real value is treated as naming a
    // program.
    bool names_program = a.contains("with") && !a.at("with").is_null();
    // The scope comes from the grants that let this call through, and the address is opened only
    // when it raises no refusal.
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
  // A "plugin:" name that none of the branches took gets the same text as an app command that
  // doesn't exist.
  return std::unexpected(AppError::message(lib::not_found_text(key)));
}

}  // namespace tessoray::shell
