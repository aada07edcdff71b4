/*
 * Decides which commands a window's page may call and which addresses the opener may open. The
 * JSON configuration is flattened into maps from command key to grants, with scopes kept apart by
 * number and by module. authorize_call picks the grants that fit a call, grant_scope merges the
 * scopes behind them, and opener_refusal judges an address by such a merged scope. Plugin windows
 * have a narrower test of their own, and labels and addresses share one glob matcher. Refusals
 * come back as text, while an unusable built-in configuration throws.
 */
#include "shell/permissions.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "shell/config.hpp"
#include "util/json.hpp"

namespace tessoray::shell {
namespace json = boost::json;

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {
// The plugin id of "plugin__<id>__<key>"; empty when the label names no plugin's window.
std::string_view plugin_of_label(std::string_view label) {
  // 8 is the length of "plugin__", which callers must have checked, as substr throws on a shorter
  // label. The id ends at the next "__": "plugin__notes__main" gives "notes". An empty id or an
  // empty key gives an empty result.
  std::string_view rest = label.substr(8);
  auto at = rest.find("__");
  if (at == std::string_view::npos || at == 0 || at + 2 == rest.size()) return {};
  return rest.substr(0, at);
}

// None stands for missing arguments, a missing name and a value that is not text alike. The view
// points into `args` and must not outlive it.
std::optional<std::string_view> text_arg(const json::value* args, std::string_view name) {
  if (!args || !args->is_object()) return std::nullopt;
  auto* v = args->get_object().if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}
}  // namespace

std::optional<std::string> plugin_window_refusal(std::string_view command, std::string_view window,
                                                 const json::value* args) {
  if (!window.starts_with("plugin__")) return std::nullopt;
  std::string_view own = plugin_of_label(window);
  // A label with the prefix but no proper id skips all the exceptions below, so that window is
  // refused every command.
  if (!own.empty()) {
    if (command == "plugin_ui_snapshot") return std::nullopt;
    // An absent argument is an empty optional, which never equals `own`, so it leads to the
    // refusal.
    if (command == "plugin_ui_event" && text_arg(args, "plugin") == own) return std::nullopt;
    if (command == "plugin_window_ready")
      if (auto label = text_arg(args, "label"); label && label->starts_with("plugin__") && plugin_of_label(*label) == own)
        return std::nullopt;
  }
  return not_allowed_text(command);
}

// Works byte by byte, so "?" takes one byte of a multi-byte UTF-8 character. There is no escape
// sign; "[*]" matches a literal star.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one back-tracking point for the last "*": linear in practice.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  auto class_match = [&](size_t& i, char c) -> std::optional<bool> {
    // p[i] == '['; on success i moves past ']'.
    size_t j = i + 1;
    bool neg = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
      neg = true;
      ++j;
    }
    bool hit = false;
    // A "]" directly after the opening, or after the negation sign, is a member of the class and
    // does not close it: "[]a]" matches "]" or "a".
    bool first = true;
    while (j < p.size() && (p[j] != ']' || first)) {
      first = false;
      // A "-" just before the closing bracket forms no range, so "[a-]" matches "a" or "-".
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        if (p[j] <= c && c <= p[j + 2]) hit = true;
        j += 3;
      } else {
        if (p[j] == c) hit = true;
        ++j;
      }
    }
    if (j >= p.size()) return std::nullopt;  // no closing bracket: a literal "["
    i = j + 1;
    // With negation the result flips: for "[!a-c]" and the letter b, hit and neg are both true,
    // which gives false.
    return hit != neg;
  };
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        // The star first stands for an empty run; mark remembers where the text after that run
        // begins.
        star = pi++;
        mark = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        size_t i = pi;
        auto m = class_match(i, t[ti]);
        if (m.has_value()) {
          if (*m) {
            pi = i;
            ++ti;
            continue;
          }
        } else if (t[ti] == '[') {
          ++pi;
          ++ti;
          continue;
        }
      } else if (pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Reached on a mismatch or when the pattern is used up with text left. The last star takes one
    // more byte and matching resumes behind it. For "*ab" on "aab", the b fails against the second
    // a, mark goes from 0 to 1, and "ab" then fits. Earlier stars need no second try, as a longer
    // run can be left to the last one.
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Anything left but stars still wants text, so the match fails.
  return pi == p.size();
}

bool page_is_local(std::string_view url, const PageOrigin& origin) {
  // Needs an absolute address; a relative or malformed one counts as not local.
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme(u->scheme());
  std::string host(u->encoded_host());
  // 1. The scheme and host the embedded pages are served from.
  if (scheme == origin.scheme && host == origin.host) return true;
  // 2. Under the windows' configured application address.
  if (origin.app_url) {
    if (auto a = boost::urls::parse_uri(*origin.app_url)) {
      // Only scheme, host and port are compared, not the path. port_number is 0 for a missing
      // port, so the port text is compared too, to tell that from a written 0.
      if (a->scheme() == u->scheme() && a->encoded_host() == u->encoded_host() &&
          a->port_number() == u->port_number() && a->port() == u->port())
        return true;
    }
  }
  // 3. "<registered scheme>.localhost" over the embedded pages' choice of http or https.
  const std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    std::string prefix = host.substr(0, host.size() - suffix.size());
    bool secure_pages = origin.scheme == "https";
    bool registered = false;
    for (auto& s : origin.registered_schemes) registered = registered || s == prefix;
    if (registered && ((scheme == "https") == secure_pages) && (scheme == "http" || scheme == "https")) return true;
  }
  return false;
}

std::optional<std::string> opener_refusal(const GrantScope& scope, std::string_view url, bool names_program) {
  // An entry that is not an object with a text "url" matches nothing.
  auto matches = [&](const json::value& v) {
    if (!v.is_object()) return false;
    auto* pat = v.get_object().if_contains("url");
    return pat && pat->is_string() && glob_match(pat->get_string(), url);
  };
  // Deny entries are tried first, so they win over any allow entry. An address that no allow entry
  // matches is refused, as is every request that names a program.
  for (const auto& d : scope.deny)
    if (matches(d)) return "Not allowed to open url " + std::string(url);
  if (!names_program)
    for (const auto& a : scope.allow)
      if (matches(a)) return std::nullopt;
  return "Not allowed to open url " + std::string(url);
}

namespace {
std::expected<GrantScope, std::string> scope_from(const json::value& v) {
  GrantScope s;
  if (!v.is_object()) return std::unexpected("a scope must be an object");
  if (auto* a = v.get_object().if_contains("allow"); a && a->is_array())
    for (auto& e : a->get_array()) s.allow.push_back(e);
  if (auto* d = v.get_object().if_contains("deny"); d && d->is_array())
    for (auto& e : d->get_array()) s.deny.push_back(e);
  return s;
}

// Turns window, module and command list into entries keyed "module|command". A list ["open_url"]
// for module "plugin:opener" under window "main" becomes the key "plugin:opener|open_url" with a
// grant for "main". The same command under two windows gives two grants in one entry.
std::expected<std::map<std::string, std::vector<ShellGrant>, std::less<>>, std::string> table_from(
    const json::value& v) {
  std::map<std::string, std::vector<ShellGrant>, std::less<>> out;
  if (!v.is_object()) return std::unexpected("a grant table must be an object of window patterns");
  for (auto& [label, modules] : v.get_object()) {
    if (!modules.is_object()) return std::unexpected("window " + std::string(label) + ": expected an object");
    for (auto& [module, commands] : modules.get_object()) {
      if (!commands.is_array()) return std::unexpected(std::string(module) + ": expected a list of commands");
      for (auto& c : commands.get_array()) {
        ShellGrant g;
        g.windows.push_back(std::string(label));
        std::string name;
        if (c.is_string()) {
          name = c.get_string();
        } else if (c.is_object() && c.get_object().contains("command") && c.at("command").is_string()) {
          name = c.at("command").get_string();
          // A scope that is not a whole number is passed over, leaving the grant without one.
          if (auto* sc = c.get_object().if_contains("scope"); sc && sc->is_int64()) g.scope = sc->get_int64();
        } else {
          return std::unexpected(std::string(module) + ": a command is a name or {command, scope}");
        }
        out[std::string(module) + "|" + name].push_back(std::move(g));
      }
    }
  }
  return out;
}
}  // namespace

// Each section may be absent and then leaves its table empty. A malformed grant table or scope
// stops the reading with an error text.
std::expected<ShellPermissions, std::string> ShellPermissions::from_json(const json::value& v) {
  ShellPermissions p;
  if (!v.is_object()) return std::unexpected("permissions must be an object");
  const auto& o = v.get_object();
  if (auto* w = o.if_contains("windows")) {
    auto t = table_from(*w);
    if (!t) return std::unexpected(t.error());
    p.allow_ = std::move(*t);
  }
  if (auto* d = o.if_contains("deny")) {
    auto t = table_from(*d);
    if (!t) return std::unexpected(t.error());
    p.deny_ = std::move(*t);
  }
  if (auto* s = o.if_contains("scopes"); s && s->is_object())
    for (auto& [id, sc] : s->get_object()) {
      auto r = scope_from(sc);
      if (!r) return std::unexpected(r.error());
      // JSON object keys are text, so the id is converted to the number that grants refer to.
      p.scopes_[std::stoull(std::string(id))] = std::move(*r);
    }
  if (auto* s = o.if_contains("moduleScopes"); s && s->is_object())
    for (auto& [m, sc] : s->get_object()) {
      auto r = scope_from(sc);
      if (!r) return std::unexpected(r.error());
      p.module_scopes_[std::string(m)] = std::move(*r);
    }
  if (auto* a = o.if_contains("appPermissions"); a && a->is_bool()) p.app_permissions_ = a->get_bool();
  return p;
}

const ShellPermissions& ShellPermissions::configured() {
  // Runs once, on first use. If it throws, the static stays uninitialised and the next call tries
  // again.
  static const ShellPermissions p = [] {
    auto v = util::parse_strict(config::permissions_json());
    if (!v) throw std::runtime_error("config/permissions.json: " + v.error());
    auto r = from_json(*v);
    if (!r) throw std::runtime_error("config/permissions.json: " + r.error());
    return std::move(*r);
  }();
  return p;
}

std::size_t ShellPermissions::grant_count() const {
  std::size_t n = 0;
  // Counts grants, not keys: one command granted to two windows adds 2 here and 1 to key_count.
  for (auto& [_, g] : allow_) n += g.size();
  return n;
}

std::expected<std::vector<ShellGrant>, std::string> ShellPermissions::authorize_call(std::string_view key,
                                                                                     std::string_view window,
                                                                                     std::string_view webview,
                                                                                     bool local) const {
  // A match on either the window or the web view label is enough. from_json fills in only window
  // patterns.
  auto fits = [&](const ShellGrant& g) {
    // Remote grants would need the page address and its pattern; none is configured.
    if (!(g.local && local)) return false;
    for (auto& w : g.windows)
      if (glob_match(w, window)) return true;
    for (auto& w : g.webviews)
      if (glob_match(w, webview)) return true;
    return false;
  };
  // Denials come before grants and look only at the key and whether the page is local. The window
  // label is not compared, so a denial listed under one window holds for all.
  if (auto it = deny_.find(key); it != deny_.end())
    for (auto& g : it->second)
      if (g.local == local) return std::unexpected(not_allowed_text(key));
  std::vector<ShellGrant> matching;
  if (auto it = allow_.find(key); it != allow_.end())
    for (auto& g : it->second)
      if (fits(g)) matching.push_back(g);
  // Plugin commands and calls from remote pages always need a matching grant; a local app command
  // needs one only when app_permissions_ is set. As fits turns down every remote call, none gets
  // past this test.
  bool tested = key.starts_with("plugin:") || !local || app_permissions_;
  if (tested && matching.empty()) return std::unexpected(not_allowed_text(key));
  return matching;
}

GrantScope ShellPermissions::grant_scope(std::string_view key, const std::vector<ShellGrant>& grants) const {
  GrantScope out;
  for (auto& g : grants)
    if (g.scope)
      if (auto it = scopes_.find(*g.scope); it != scopes_.end()) {
        out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
        out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
      }
  // The module's scope is added whether or not a grant names a scope. "plugin:opener|open_url"
  // looks up "opener", so module scopes are keyed without the "plugin:" prefix.
  if (key.starts_with("plugin:")) {
    std::string_view rest = key.substr(7);
    std::string_view module = rest.substr(0, rest.find('|'));
    if (auto it = module_scopes_.find(module); it != module_scopes_.end()) {
      out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
      out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
  }
  return out;
}

}  // namespace tessoray::shell
