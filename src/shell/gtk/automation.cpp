/*
 * Drives the shell from outside over a pair of file descriptors, one JSON line per request and per
 * answer. The watch set up at the start gathers input into whole lines, and each line that parses
 * is carried out on the main loop. Some requests are answered at once, others from a WebKit or
 * load callback later, so answers can come in another order than the requests and carry the
 * request's id. The shell owns the channel state, to which the watch and the callbacks hold plain
 * pointers or references.
 */
#include "shell/gtk/automation.hpp"

#include <boost/json.hpp>
#include <cairo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "util/json.hpp"

namespace tessoray::shell {
namespace json = boost::json;

namespace {

// write() may take only part of the line, so the loop goes on from where it stopped. On an error
// the rest of the line is dropped and the caller isn't told.
void write_line(Automation& a, const json::value& v) {
  if (a.out < 0) return;
  std::string line = json::serialize(v) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(a.out, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The id is sent back as it came, so the reader can pair answers with requests. The payload goes
// under "value" on success and under "error" on failure.
void answer(Automation& a, const json::value& id, bool ok, json::value value) {
  json::object o;
  o["id"] = id;
  o["ok"] = ok;
  o[ok ? "value" : "error"] = std::move(value);
  write_line(a, o);
}

// What an asynchronous WebKit call needs to answer later. It is allocated for the call, and the
// callback takes ownership of it through a unique_ptr, which frees it on each return path.
struct Pending {
  Automation* a;
  json::value id;
  std::string path;
};

// A request that isn't an object gets no answer. A missing id is answered as null, and a field of
// the wrong type counts as an empty string, which then ends in the ordinary "no window" or
// "unknown op" answers.
void handle(Automation& a, const json::value& req) {
  if (!req.is_object()) return;
  const auto& o = req.get_object();
  json::value id = o.contains("id") ? o.at("id") : json::value(nullptr);
  std::string op = o.contains("op") && o.at("op").is_string() ? std::string(o.at("op").get_string()) : "";
  std::string label = o.contains("window") && o.at("window").is_string() ? std::string(o.at("window").get_string()) : "";
  if (op == "windows") {
    json::array out;
    for (const auto& l : a.shell->window_labels()) {
      GtkWindow* w = a.shell->gtk_window(l);
      if (!w) continue;
      // The value of alwaysOnTop comes from the configured window with this label and is false for
      // a label the configuration doesn't list; the other window values are asked of GTK.
      const WindowDefinition* def = nullptr;
      for (const auto& d : a.shell->config().windows)
        if (d.spec.label == l) def = &d;
      int wd = 0, ht = 0;
      gtk_window_get_size(w, &wd, &ht);
      json::object e;
      e["label"] = l;
      e["visible"] = bool(gtk_widget_get_visible(GTK_WIDGET(w)));
      e["decorated"] = bool(gtk_window_get_decorated(w));
      e["resizable"] = bool(gtk_window_get_resizable(w));
      e["skipTaskbar"] = bool(gtk_window_get_skip_taskbar_hint(w));
      e["alwaysOnTop"] = def ? def->spec.always_on_top : false;
      e["title"] = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
      e["width"] = wd;
      e["height"] = ht;
      if (WebKitWebView* v = a.shell->web_view(l)) {
        auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(v));
        e["graphics"] = policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS      ? "always"
                        : policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND ? "on-demand"
                                                                                  : "never";
      }
      out.push_back(std::move(e));
    }
    return answer(a, id, true, out);
  }
  if (op == "dialog") {
    // Presses the button with this text on the shell's message, as a user would.
    std::string text = o.contains("button") && o.at("button").is_string() ? std::string(o.at("button").get_string()) : "";
    GtkDialog* d = a.shell->failure_dialog();
    if (!d) return answer(a, id, false, json::string("no message is shown"));
    GtkWidget* found = nullptr;
    // Only buttons tied to these three responses are considered, and the label must match the text
    // exactly.
    for (int response : {GTK_RESPONSE_CLOSE, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL})
      if (GtkWidget* b = gtk_dialog_get_widget_for_response(d, response); b && GTK_IS_BUTTON(b))
        if (const char* l = gtk_button_get_label(GTK_BUTTON(b)); l && text == l) found = b;
    if (!found) return answer(a, id, false, json::string("no button " + text));
    // Answered before the press, so the reply is written whatever the button's handlers go on to
    // do.
    answer(a, id, true, nullptr);
    gtk_button_clicked(GTK_BUTTON(found));
    return;
  }
  // The operations below act on one page, so the window must exist; "windows" and "dialog" are
  // handled above because they need no label.
  WebKitWebView* view = a.shell->web_view(label);
  if (!view) return answer(a, id, false, json::string("no window " + label));
  if (op == "wait_loaded") {
    // The id is copied because the request is gone by the time the load ends.
    a.shell->when_loaded(label, [&a, id](bool ok) {
      if (ok) answer(a, id, true, nullptr);
      else answer(a, id, false, "the window went away");
    });
    return;
  }
  if (op == "close") {
    // Asks for the close as a title bar button would, so the answer says only that it was asked
    // for.
    gtk_window_close(a.shell->gtk_window(label));
    return answer(a, id, true, nullptr);
  }
  if (op == "eval") {
    std::string script = o.contains("script") && o.at("script").is_string() ? std::string(o.at("script").get_string()) : "";
    auto* p = new Pending{&a, id, {}};
    // The text runs as the body of an async function: it must use `return` to give a value, and a
    // promise it returns is waited for.
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            answer(*p->a, p->id, false, json::string(err ? err->message : "the script failed"));
            if (err) g_error_free(err);
            return;
          }
          char* text = jsc_value_to_json(v, 0);
          json::value out = nullptr;
          // A result with no JSON form, such as undefined, gives no text and is answered as null.
          if (text) {
            if (auto parsed = util::parse(text)) out = *parsed;
            g_free(text);
          }
          g_object_unref(v);
          answer(*p->a, p->id, true, out);
        },
        p);
    return;
  }
  if (op == "snapshot") {
    std::string path = o.contains("path") && o.at("path").is_string() ? std::string(o.at("path").get_string()) : "";
    auto* p = new Pending{&a, id, path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!s) {
            answer(*p->a, p->id, false, json::string(err ? err->message : "no snapshot"));
            if (err) g_error_free(err);
            return;
          }
          // The PNG is written before the answer goes out, so a reader that has the answer can
          // open the file. The size is read before the surface is freed.
          cairo_status_t st = cairo_surface_write_to_png(s, p->path.c_str());
          json::object info{{"width", cairo_image_surface_get_width(s)}, {"height", cairo_image_surface_get_height(s)}};
          cairo_surface_destroy(s);
          if (st != CAIRO_STATUS_SUCCESS) return answer(*p->a, p->id, false, json::string(cairo_status_to_string(st)));
          answer(*p->a, p->id, true, info);
        },
        p);
    return;
  }
  answer(a, id, false, json::string("unknown op " + op));
}

// Called when the descriptor has input or is closed. End of input or a read error removes the
// watch, which ends the channel's reading.
gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer data) {
  auto& a = *static_cast<Automation*>(data);
  char buf[4096];
  ssize_t n = ::read(g_io_channel_unix_get_fd(ch), buf, sizeof buf);
  if (n <= 0) return G_SOURCE_REMOVE;
  a.buffer.append(buf, static_cast<size_t>(n));
  size_t nl;
  // One read may hold several requests or part of one: `{"op":"win` stays in the buffer until
  // `dows"}` and its line break arrive. Each line is taken out before it is handled, and a line
  // that doesn't parse is dropped unanswered.
  while ((nl = a.buffer.find('\n')) != std::string::npos) {
    std::string line = a.buffer.substr(0, nl);
    a.buffer.erase(0, nl + 1);
    if (auto v = util::parse(line)) handle(a, *v);
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

bool start_automation(GtkShell& shell) {
  const char* fds = std::getenv("TESSORAY_AUTOMATION_FDS");
  if (!fds) return false;
  int in = -1, out = -1;
  // Both numbers are needed: "3,4" reads from 3 and writes to 4, while "3" alone leaves the
  // channel off.
  if (std::sscanf(fds, "%d,%d", &in, &out) != 2) return false;
  auto a = std::make_unique<Automation>();
  a->shell = &shell;
  a->out = out;
  GIOChannel* ch = g_io_channel_unix_new(in);
  // The channel lives as long as the shell that owns it.
  g_io_add_watch(ch, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, a.get());
  // The watch holds the raw pointer; moving the unique_ptr changes the owner and not the address,
  // so it stays valid.
  shell.set_automation(std::move(a));
  // The watch has a reference of its own, so only the one from the creation is dropped here.
  g_io_channel_unref(ch);
  return true;
}

// Does nothing when the shell has no channel, so callers needn't check first.
void automation_notify(GtkShell& shell, const json::value& notice) {
  if (auto* a = shell.automation()) write_line(*a, notice);
}

}  // namespace tessoray::shell
