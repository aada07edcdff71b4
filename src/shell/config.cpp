/*
 * Turns the compiled-in JSON text into one ShellConfig and fills in the attributes of windows made
 * later. The small readers at the top set the policy for the rest: an absent key takes its
 * default, while a present key of the wrong type throws with its name, so a typing mistake stops
 * the build of the configuration. Lists of strings are read more leniently. Windows are kept in
 * the order of the file, and later lookups match them by label.
 */
#include "shell/config.hpp"

#include <boost/json.hpp>
#include <stdexcept>

#include "util/json.hpp"

namespace tessoray::shell {
namespace json = boost::json;

namespace {
// The reference points into `v`, so the parsed document must outlive each object taken from it.
const json::object& obj(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw std::runtime_error("config: " + std::string(what) + " must be an object");
  return v.get_object();
}
std::string str(const json::object& o, std::string_view key, std::string def = {}) {
  auto* v = o.if_contains(key);
  if (!v) return def;
  if (!v->is_string()) throw std::runtime_error("config: " + std::string(key) + " must be a string");
  return std::string(v->get_string());
}
bool flag(const json::object& o, std::string_view key, bool def) {
  auto* v = o.if_contains(key);
  if (!v) return def;
  if (!v->is_bool()) throw std::runtime_error("config: " + std::string(key) + " must be a boolean");
  return v->get_bool();
}
// A fractional number is cut toward zero, so 800.9 gives 800.
int num(const json::object& o, std::string_view key, int def) {
  auto* v = o.if_contains(key);
  if (!v) return def;
  if (v->is_int64()) return static_cast<int>(v->get_int64());
  if (v->is_double()) return static_cast<int>(v->get_double());
  throw std::runtime_error("config: " + std::string(key) + " must be a number");
}
// Lenient on purpose of its callers' optional lists: a null pointer or a value that isn't an array
// gives an empty list, and elements that aren't strings are skipped.
std::vector<std::string> strings(const json::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}
}  // namespace

ShellConfig build_shell_config() {
  auto parsed = util::parse_strict(config::app_json());
  if (!parsed) throw std::runtime_error("config/app.json: " + parsed.error());
  // `root` and the objects below it refer into `parsed`, which lives to the end of the function.
  const auto& root = obj(*parsed, "the configuration");
  ShellConfig c;
  c.identifier = str(root, "identifier");
  c.product_name = str(root, "productName");
  c.version = str(root, "version");
  if (auto* ws = root.if_contains("windows"); ws && ws->is_array()) {
    for (auto& wv : ws->get_array()) {
      const auto& w = obj(wv, "a window");
      WindowDefinition d;
      d.spec.label = str(w, "label", "main");
      d.spec.url = str(w, "url", "index.html");
      // A window without a title takes the product name, so product_name has to be read before the
      // windows.
      d.spec.title = str(w, "title", c.product_name);
      d.spec.width = num(w, "width", 800);
      d.spec.height = num(w, "height", 600);
      d.spec.min_width = num(w, "minWidth", 0);
      d.spec.min_height = num(w, "minHeight", 0);
      d.spec.center = flag(w, "center", false);
      d.spec.visible = flag(w, "visible", true);
      d.spec.resizable = flag(w, "resizable", true);
      d.spec.decorations = flag(w, "decorations", true);
      d.spec.transparent = flag(w, "transparent", false);
      d.spec.always_on_top = flag(w, "alwaysOnTop", false);
      d.spec.skip_taskbar = flag(w, "skipTaskbar", false);
      d.spec.focus = flag(w, "focus", true);
      d.maximizable = flag(w, "maximizable", true);
      d.minimizable = flag(w, "minimizable", true);
      d.shadow = flag(w, "shadow", true);
      d.drag_drop = flag(w, "dragDropEnabled", true);
      // Only an array of exactly four numbers sets the background; another shape or length leaves
      // it unset. An element that isn't a number makes to_number throw.
      if (auto* bg = w.if_contains("backgroundColor"); bg && bg->is_array() && bg->get_array().size() == 4) {
        std::array<int, 4> rgba{};
        for (int i = 0; i < 4; ++i) rgba[i] = static_cast<int>(bg->get_array()[i].to_number<double>());
        d.background = rgba;
      }
      c.windows.push_back(std::move(d));
    }
  }
  if (auto* sec = root.if_contains("security")) c.policy.policy = str(obj(*sec, "security"), "csp");
  if (auto* pg = root.if_contains("pages")) {
    const auto& p = obj(*pg, "pages");
    c.origin.scheme = str(p, "scheme", c.origin.scheme);
    c.origin.host = str(p, "host", c.origin.host);
    c.policy.script_nonce_placeholder = str(p, "scriptNoncePlaceholder", c.policy.script_nonce_placeholder);
    c.policy.style_nonce_placeholder = str(p, "styleNoncePlaceholder", c.policy.style_nonce_placeholder);
    // Built after the scheme may have been replaced just above, so the list holds the scheme in
    // use. Without a "pages" section the origin keeps its own defaults.
    c.origin.registered_schemes = {c.origin.scheme, "ipc"};
  }
  if (auto* pl = root.if_contains("plugins")) {
    const auto& p = obj(*pl, "plugins");
    // Each level may be absent, which leaves the schemes empty, but a level that is present and
    // not an object throws.
    if (auto* dl = p.if_contains("deep-link"))
      if (auto* d = obj(*dl, "deep-link").if_contains("desktop"))
        c.deep_link_schemes = strings(obj(*d, "desktop").if_contains("schemes"));
    if (auto* up = p.if_contains("updater")) {
      const auto& u = obj(*up, "updater");
      c.updater_endpoints = strings(u.if_contains("endpoints"));
      c.updater_pubkey = str(u, "pubkey");
    }
  }
  return c;
}

// Matches by label, and the first configured window with that label wins.
WindowDefinition window_definition_for(const ShellConfig& config, const WindowSpec& spec) {
  for (const auto& d : config.windows)
    if (d.spec.label == spec.label) {
      // The configured entry gives what WindowSpec lacks, such as maximizable, shadow and
      // background; the spec itself is wholly the caller's. With no match those attributes keep
      // the defaults of WindowDefinition.
      WindowDefinition out = d;
      out.spec = spec;
      return out;
    }
  WindowDefinition d;
  d.spec = spec;
  return d;
}

}  // namespace tessoray::shell
