// Which shell commands each window's pages may call, read from config/permissions.json, and
// the test every call from a page passes before it runs.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::shell {

struct ShellGrant {
  bool local = true;                        // fits the program's own pages only
  std::optional<std::string> remote_url;    // pattern of remote pages (no grant uses it)
  std::vector<std::string> windows;         // window-label globs
  std::vector<std::string> webviews;        // web-view-label globs
  std::optional<std::uint64_t> scope;       // entry of the scope table
};

struct GrantScope {
  std::vector<boost::json::value> allow;
  std::vector<boost::json::value> deny;
};

// Where the program's own pages are served from.
struct PageOrigin {
  std::string scheme = "tessoray-app";
  std::string host = "localhost";
  std::vector<std::string> registered_schemes{"tessoray-app", "ipc"};
  std::optional<std::string> app_url;  // the windows' application address, when one is configured
};

class ShellPermissions {
 public:
  // The table from the configuration compiled into the program.
  static const ShellPermissions& configured();
  static std::expected<ShellPermissions, std::string> from_json(const boost::json::value& v);

  // The matching grants, or the refusal text "Command <key> not allowed by ACL". App
  // commands from local pages are not tested and get an empty list.
  std::expected<std::vector<ShellGrant>, std::string> authorize_call(std::string_view key, std::string_view window,
                                                                     std::string_view webview, bool local) const;
  GrantScope grant_scope(std::string_view key, const std::vector<ShellGrant>& grants) const;

  std::size_t key_count() const { return allow_.size(); }
  std::size_t grant_count() const;

 private:
  std::map<std::string, std::vector<ShellGrant>, std::less<>> allow_;
  std::map<std::string, std::vector<ShellGrant>, std::less<>> deny_;
  std::map<std::uint64_t, GrantScope> scopes_;
  std::map<std::string, GrantScope, std::less<>> module_scopes_;
  bool app_permissions_ = false;
};

// Whole-text glob: "*" any run (including "/"), "?" one character, "[...]" a class
// ("[!...]" negated, "a-z" ranges). Case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// True when `url` is one of the program's own pages.
bool page_is_local(std::string_view url, const PageOrigin& origin = PageOrigin{});

// The opener's decision for `url`: none when it may open, else "Not allowed to open url <url>".
std::optional<std::string> opener_refusal(const GrantScope& scope, std::string_view url, bool names_program);

std::string not_allowed_text(std::string_view key);

// A plugin window (a label beginning "plugin__") shows what its plugin draws, so its pages
// may call only the app commands that draw and answer that plugin's own surfaces:
// plugin_ui_snapshot, plugin_ui_event naming the plugin of its label, and
// plugin_window_ready naming a window of that plugin. None when the app command may go on
// (from any other window too), else the refusal text. `args` is null for a raw-byte call.
std::optional<std::string> plugin_window_refusal(std::string_view command, std::string_view window,
                                                 const boost::json::value* args);

}  // namespace tessoray::shell
