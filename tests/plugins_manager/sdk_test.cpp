// The Lua API description copied into plugin folders against the API's registered tables:
// every registered function is described as it is registered (parameters and permission),
// every described function is registered or still to come, and a running plugin finds
// exactly what is registered. The description must also be valid Lua and name every
// permission of the catalog and every event name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/permissions.hpp"
#include "plugins/manager/scaffold.hpp"

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;
using plugins::scaffold::sdk_text;
namespace fs = std::filesystem;

std::string description() { return std::string(sdk_text(".tessoray/tessoray.d.lua")); }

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

// The description read back: each "function name(params) end" with the comment block right
// above it, and how often each table is declared ("name = {}").
struct Described {
  struct Fn {
    std::string params;
    std::string doc;
  };
  std::map<std::string, Fn> functions;
  std::map<std::string, int> tables;
};

Described read_description(const std::string& text) {
  Described out;
  std::istringstream in(text);
  std::string line, doc;
  while (std::getline(in, line)) {
    if (line.starts_with("---")) {
      doc += line + "\n";
      continue;
    }
    if (line.starts_with("function ") && line.ends_with(" end")) {
      auto open = line.find('(');
      auto name = line.substr(9, open - 9);
      EXPECT_FALSE(out.functions.contains(name)) << "described twice: " << name;
      out.functions[name] = {line.substr(open, line.size() - 4 - open), doc};
    } else if (line.ends_with(" = {}") && line.find_first_of(" .") == line.size() - 5) {
      ++out.tables[line.substr(0, line.size() - 5)];
    }
    doc.clear();
  }
  return out;
}

// The functions the description already shows and later work brings: the one list kept by
// hand. A name leaves it when its record is added (a test below fails until it does).
// None when the list can't be read; empty once every described function is registered.
std::optional<std::set<std::string>> still_to_come() {
  std::ifstream f(fs::path(TESSORAY_SOURCE_DIR) / "tests/plugins_manager/sdk_to_come.txt");
  if (!f) return std::nullopt;
  std::set<std::string> out;
  std::string line;
  while (std::getline(f, line))
    if (!line.empty() && !line.starts_with("#")) out.insert(line);
  return out;
}

// Every record of every table, by its dotted name.
std::map<std::string, const plugins::api::Function*> registered() {
  std::map<std::string, const plugins::api::Function*> out;
  for (const auto* table : plugins::api::tables())
    for (const auto& fn : table->functions) {
      EXPECT_TRUE(out.emplace(fn.name, &fn).second) << "twice: " << fn.name;
    }
  return out;
}

std::set<std::string> registered_tables() {
  std::set<std::string> out;
  for (const auto* table : plugins::api::tables())
    if (table->name) {
      EXPECT_TRUE(out.insert(table->name).second) << "two tables named " << table->name;
    }
  return out;
}

TEST(ApiTables, EachRecordBelongsToItsTableAndNamesAKnownPermission) {
  registered_tables();
  for (const auto* table : plugins::api::tables()) {
    for (const auto& fn : table->functions) {
      std::string name = fn.name;
      if (table->name) {
        std::string prefix = std::string(table->name) + ".";
        EXPECT_TRUE(name.starts_with(prefix)) << name << " in " << table->name;
        EXPECT_EQ(name.find('.', prefix.size()), std::string::npos) << name;
      } else {
        EXPECT_EQ(name.find('.'), std::string::npos) << name << " among the global functions";
      }
      std::string params = fn.params ? fn.params : "";
      EXPECT_TRUE(params.starts_with("(") && params.ends_with(")")) << name << " " << params;
      if (fn.permission) {
        EXPECT_NE(plugins::manager::find_permission(fn.permission), nullptr) << name;
      }
      // A record without a native body is written by its table's script (the running plugin
      // below shows that it is).
      // The toolkit may write functions into tables other than its own.
      if (!fn.body) {
        bool by_toolkit = std::string_view(plugins::api::toolkit_text()).contains("function " + name + "(");
        EXPECT_FALSE(table->script.empty() && table->toolkit.empty() && !by_toolkit) << name;
      }
    }
  }
}

TEST(SdkDescription, ShowsEveryRegisteredFunctionAsItIsRegistered) {
  auto d = read_description(description());
  for (const auto& table : registered_tables()) EXPECT_EQ(d.tables[table], 1) << "the table " << table;
  for (const auto& [name, fn] : registered()) {
    // Double-underscore records are the native halves of Lua helpers, hidden from plugins.
    if (name.find(".__") != std::string::npos) continue;
    auto it = d.functions.find(name);
    if (it == d.functions.end()) {
      ADD_FAILURE() << name << " is registered but not described in sdk/tessoray.d.lua";
      continue;
    }
    EXPECT_EQ(it->second.params, fn->params) << name;
    // The permission the description names is the one the call checks.
    if (fn->permission) {
      EXPECT_NE(it->second.doc.find("Needs \"" + std::string(fn->permission) + "\""), std::string::npos)
          << name << " needs \"" << fn->permission << "\"";
    } else {
      EXPECT_EQ(it->second.doc.find("Needs \""), std::string::npos) << name << " needs no permission";
    }
  }
  EXPECT_EQ(d.tables["Event"], 1);
}

TEST(SdkDescription, ShowsNothingThatIsNeitherRegisteredNorStillToCome) {
  auto d = read_description(description());
  auto records = registered();
  auto read = still_to_come();
  ASSERT_TRUE(read) << "sdk_to_come.txt was not read";
  const auto& to_come = *read;
  std::set<std::string> tables_to_come;
  for (const auto& [name, fn] : d.functions) {
    if (records.contains(name)) continue;
    EXPECT_TRUE(to_come.contains(name)) << name << " is described but not registered";
    tables_to_come.insert(name.substr(0, name.find('.')));
  }
  for (const auto& name : to_come) {
    EXPECT_FALSE(records.contains(name)) << name << " is registered now: take it off sdk_to_come.txt";
    EXPECT_TRUE(d.functions.contains(name)) << name << " is on sdk_to_come.txt but not described";
  }
  // Each declared table is declared once (a second "x = {}" would hide the first one's
  // functions), and is registered or holds functions still to come.
  auto tables = registered_tables();
  for (const auto& [table, count] : d.tables) {
    EXPECT_EQ(count, 1) << table << " is declared more than once";
    EXPECT_TRUE(tables.contains(table) || tables_to_come.contains(table)) << "the table " << table;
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
  // The language server reads the first line; the second names the API version.
  EXPECT_EQ(description().rfind("---@meta\n-- Tessoray plugin API 1.\n", 0), 0u);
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
// its functions, every global function and every Event entry.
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

TEST_F(ManagerFixture, ARunningPluginFindsExactlyTheRegisteredFunctions) {
  write_plugin("lister", kLister);
  mgr->rescan_plugins();
  ASSERT_TRUE(mgr->set_plugin_enabled("lister", true, std::vector<std::string>{}));
  ASSERT_TRUE(mgr->wait_loaded("lister", 10s));
  // The main file has run once the plugin counts as loaded.
  auto lines = console_of("lister");
  ASSERT_NE(std::find(lines.begin(), lines.end(), "listed"), lines.end());

  // What the records say a plugin finds: table name to its functions ("" for the globals).
  std::map<std::string, std::set<std::string>> expected, found;
  for (const auto* table : plugins::api::tables()) {
    auto& fns = expected[table->name ? table->name : ""];
    for (const auto& fn : table->functions) {
      std::string name = fn.name;
      if (name.find(".__") != std::string::npos) continue;
      fns.insert(table->name ? name.substr(name.find('.') + 1) : name);
    }
  }
  expected.erase("Event");

  auto d = description();
  int events = 0;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    if (kStandard.contains(name)) continue;
    if (kind == "F") {
      found[""].insert(name);
    } else if (kind == "T") {
      auto& fns = found[name];
      std::string fn;
      while (in >> fn)
        // Double-underscore entries are the native halves of Lua helpers, not for plugins.
        if (!fn.starts_with("__")) fns.insert(fn);
    } else if (kind == "E") {
      ++events;
      std::string value;
      in >> value;
      EXPECT_NE(d.find("---@field " + name + " \"" + value + "\""), std::string::npos) << name << " " << value;
    }
  }
  EXPECT_EQ(found, expected);
  EXPECT_GT(found.size(), 10u);
  EXPECT_EQ(events, 31);
}

}  // namespace
}  // namespace tessoray::test
