// log: lines in the plugin's console, at four levels.
#include "plugins/api/log.hpp"

#include "plugins/api/assets.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/convert.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

// Only what the console line keeps is built: print(table.unpack(t)) may pass a million
// values.
std::string joined_args(lua_State* L) { return engine::console_line(L, 1, lua_gettop(L), ' '); }

namespace {

// The record's `extra` is the console level.
int l_log(lua_State* L) {
  const auto& fn = self(L);
  prologue(L, fn);
  console::console_append(*engine::context_of(L).shared, fn.extra, "log", joined_args(L));
  return 0;
}

const Function kFunctions[] = {
    {"log.debug", nullptr, native<l_log>, "(...)", 0},
    {"log.info", nullptr, native<l_log>, "(...)", 1},
    {"log.warn", nullptr, native<l_log>, "(...)", 2},
    {"log.error", nullptr, native<l_log>, "(...)", 3},
    {"log.metric", nullptr, native<l_log_metric>, "(name, value)"},
    {"log.inspect", nullptr, nullptr, "(value)"},
    {"log.table", nullptr, nullptr, "(rows, columns)"},
};

}  // namespace

extern const Table log_table{"log", kFunctions};

}  // namespace tessoray::plugins::api
