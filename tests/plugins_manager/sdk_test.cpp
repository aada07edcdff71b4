// The Lua API description copied into plugin folders: it must be valid Lua, name every
// global table and function a running plugin finds, every permission of the catalog and
// every event name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "plugins/permissions.hpp"
#include "plugins/scaffold.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
using plugins::scaffold::sdk_text;
namespace fs = std::filesystem;

std::string description() { return std::string(sdk_text(".tessoray/tessoray.d.lua")); }

bool declares_table(const std::string& d, const std::string& name) {
  return d.find("\n" + name + " = {}\n") != std::string::npos;
}
bool declares_function(const std::string& d, const std::string& dotted) {
  return d.find("\nfunction " + dotted + "(") != std::string::npos;
}

// Runs a shell command and returns its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return {rc, out};
}

// Every global table of the plugin API, with a few of its functions that show the section is
// there (the engine cross-check below covers every function the program registers today).
struct GlobalCase {
  const char* table;
  std::vector<const char*> functions;
};
const std::vector<GlobalCase> kGlobals = {
    {"log", {"debug", "info", "warn", "error", "metric", "inspect", "table"}},
    {"json", {"encode", "decode"}},
    {"time", {"now", "format", "duration"}},
    {"timer", {"after", "every", "cancel"}},
    {"storage", {"get", "set", "delete", "keys", "clear", "save_file", "table", "export_csv"}},
    {"plugin", {"on_unload", "settings", "config", "keep", "on_update", "has", "request", "secret"}},
    {"chats", {"get", "count", "authors", "random", "on", "off", "use", "unuse", "menu", "remove_menu", "decorate",
               "undecorate", "wait_for", "rate", "from"}},
    {"stream", {"on", "off", "list", "state"}},
    {"bus", {"on", "off", "emit", "handle", "call"}},
    {"obs", {"on", "off", "state", "set_scene", "set_mute", "set_source_visible", "levels", "talking", "save_replay",
             "screenshot", "filters", "filter", "transform", "get_transform", "media", "set_text", "get_volume",
             "set_volume", "fade_volume"}},
    {"history", {"on", "off", "streams", "stream", "week"}},
    {"events", {"on", "off", "recent"}},
    {"points", {"on", "off", "name", "get", "account", "add", "take", "set", "transfer", "top"}},
    {"goals", {"on", "off", "list", "get", "set", "add"}},
    {"donations", {"on", "off", "recent"}},
    {"ui", {"notify", "modal", "close", "render", "alert", "confirm", "prompt", "column", "button", "page",
            "remove_page", "command", "remove_command", "context_menu", "remove_context_menu", "stat", "chart", "icon"}},
    {"window", {"create", "close", "focus", "set_title"}},
    {"dashboard", {"section", "remove"}},
    {"sounds", {"play"}},
    {"alerts", {"show"}},
    {"app", {"info", "open_url"}},
    {"http", {"request", "get", "post"}},
    {"overlay", {"set", "get", "clear", "press", "confetti", "rain", "lower_third", "spawn", "draw", "clear_draw",
                 "performance", "canvas"}},
    {"ai", {"ask", "classify", "translate", "session"}},
    {"emotes", {"list", "top", "image"}},
    {"crypto", {"sha256", "hmac_sha256", "base64_encode", "base64_decode", "uuid"}},
    {"qr", {"make"}},
    {"i18n", {"locale", "t"}},
    {"assets", {"url"}},
    {"lib", {"require"}},
    {"test", {"case", "async", "expect", "equal", "chat", "run", "results"}},
    {"tts", {"say", "stop", "voices"}},
    {"clipboard", {"copy"}},
    {"money", {"currency", "convert", "format"}},
    {"channel", {"info", "videos", "upcoming"}},
    {"redeems", {"add", "remove", "list"}},
    {"viewers", {"get", "top", "count"}},
    {"youtube", {"send_chat", "poll", "end_poll", "delete_message", "timeout", "ban", "unban", "set_title",
                 "set_description", "health", "stream_stats", "quota", "upcoming"}},
    {"system", {"specs", "usage", "app", "battery", "temps", "keep_awake", "ping", "watch", "unwatch", "on"}},
    {"activity", {"idle_ms", "game", "away_after", "on"}},
    {"media", {"now_playing", "on"}},
    {"hotkeys", {"on", "off", "list"}},
    {"remote", {"button", "remove"}},
    {"deck", {"button", "remove"}},
    {"lights", {"list", "set", "off", "flash"}},
    {"homeassistant", {"call", "state", "states"}},
    {"midi", {"devices", "on", "off", "send"}},
    {"speech", {"listen", "stop"}},
    {"captions", {"on", "off"}},
    {"oauth", {"connect", "status", "request"}},
    {"discord", {"send", "channels"}},
    {"rate", {"limit", "reset"}},
    {"commands", {"add", "remove", "list"}},
    {"csv", {"encode", "decode"}},
    {"privacy", {"redact"}},
    {"schedule", {"daily", "at", "next", "cancel"}},
    {"counter", {"create"}},
    {"queue", {"create"}},
    {"countdown", {"create"}},
    {"leaderboard", {"create"}},
    {"predictions", {"start", "current"}},
    {"nav", {"page", "remove"}},
    {"util", {"trim", "split", "pick", "clock", "ago", "inspect"}},
};

TEST(SdkDescription, NamesEveryGlobalTableAndItsFunctions) {
  auto d = description();
  for (const auto& g : kGlobals) {
    EXPECT_TRUE(declares_table(d, g.table)) << g.table;
    for (const char* f : g.functions)
      EXPECT_TRUE(declares_function(d, std::string(g.table) + "." + f)) << g.table << "." << f;
  }
  for (const char* f : {"print", "require"}) EXPECT_TRUE(declares_function(d, f)) << f;
  EXPECT_TRUE(declares_table(d, "Event"));
  // No table is declared twice (a second "x = {}" would hide the first one's functions).
  for (const auto& g : kGlobals) {
    auto first = d.find("\n" + std::string(g.table) + " = {}\n");
    EXPECT_EQ(d.find("\n" + std::string(g.table) + " = {}\n", first + 1), std::string::npos) << g.table;
  }
}

TEST(SdkDescription, NamesEveryPermissionOfTheCatalogAsNeeded) {
  auto d = description();
  for (const auto& p : plugins::manager::permission_catalog())
    EXPECT_NE(d.find("Needs \"" + std::string(p.id) + "\""), std::string::npos) << p.id;
  // And names no permission the catalog doesn't know.
  for (std::size_t at = d.find("Needs \""); at != std::string::npos; at = d.find("Needs \"", at + 1)) {
    auto start = at + 7;
    auto id = d.substr(start, d.find('"', start) - start);
    EXPECT_NE(plugins::manager::find_permission(id), nullptr) << id;
  }
}

TEST(SdkDescription, IsLuaThatCompilesAndRuns) {
  TempDir dir;
  auto path = dir / "tessoray.d.lua";
  {
    std::ofstream f(path, std::ios::binary);
    f << description();
  }
  EXPECT_EQ(description().rfind("---@meta\n", 0), 0u);
  EXPECT_EQ(description().back(), '\n');
  auto [rc, out] = run("luac5.4 -p '" + path.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  // Running it must work too: every table is declared before its functions are.
  auto [rc2, out2] = run("lua5.4 -e 'dofile(\"" + path.string() + "\"); io.write(type(Event), \" \", type(util.ago))'");
  EXPECT_EQ(rc2, 0) << out2;
  EXPECT_EQ(out2, "table function");
  // A broken copy is caught by the same check.
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << "\nfunction broken(\n";
  }
  EXPECT_NE(run("luac5.4 -p '" + path.string() + "'").first, 0);
}

// What a running plugin finds in its globals, listed by a plugin of its own: every table with
// its functions, every global function and every Event entry must be in the description.
constexpr const char* kLister = R"lua(
local names = {}
for name in pairs(_G) do names[#names + 1] = name end
table.sort(names)
for _, name in ipairs(names) do
  local v = _G[name]
  if type(v) == "function" then
    log.info("F " .. name)
  elseif type(v) == "table" and name ~= "Event" then
    local fns = {}
    for k, f in pairs(v) do
      if type(k) == "string" and type(f) == "function" then fns[#fns + 1] = k end
    end
    table.sort(fns)
    log.info("T " .. name .. " " .. table.concat(fns, " "))
  end
end
for field, value in pairs(Event) do log.info("E " .. field .. " " .. value) end
log.info("listed")
)lua";

// The standard Lua globals, which the description leaves to the language server.
const std::set<std::string> kStandard = {
    "assert", "collectgarbage", "dofile", "error", "getmetatable", "ipairs", "load", "loadfile", "next", "pairs",
    "pcall", "rawequal", "rawget", "rawlen", "rawset", "select", "setmetatable", "tonumber", "tostring", "type",
    "xpcall", "warn", "string", "table", "math", "utf8", "coroutine", "os", "io", "debug", "package", "_G"};

TEST_F(ManagerFixture, SdkDescriptionCoversWhatARunningPluginFinds) {
  write_plugin("lister", kLister);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("lister", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("lister", 10s));
  // The main file has run once the plugin counts as loaded.
  auto lines = console_of("lister");
  ASSERT_NE(std::find(lines.begin(), lines.end(), "listed"), lines.end());

  auto d = description();
  int tables = 0, events = 0;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    if (kStandard.contains(name)) continue;
    if (kind == "F") {
      EXPECT_TRUE(declares_function(d, name)) << "global function " << name;
    } else if (kind == "T") {
      ++tables;
      EXPECT_TRUE(declares_table(d, name)) << "global table " << name;
      std::string fn;
      while (in >> fn)
        // Double-underscore entries are the native halves of Lua helpers, not for plugins.
        if (!fn.starts_with("__")) EXPECT_TRUE(declares_function(d, name + "." + fn)) << name << "." << fn;
    } else if (kind == "E") {
      ++events;
      std::string value;
      in >> value;
      EXPECT_NE(d.find("---@field " + name + " \"" + value + "\""), std::string::npos) << name << " " << value;
    }
  }
  EXPECT_GT(tables, 10);
  EXPECT_EQ(events, 31);
}

}  // namespace
}  // namespace tessoray::test
