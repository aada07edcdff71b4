// log: lines in the plugin's console, at four levels.
#include "plugins/api/log.hpp"

#include "plugins/api/table.hpp"
#include "plugins/convert.hpp"
#include "plugins/engine.hpp"

namespace tessoray::plugins::api {

std::string joined_args(lua_State* L) {
  std::string out;
  int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out += engine::console_text(L, i);
  }
  return out;
}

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
};

}  // namespace

extern const Table log_table{"log", kFunctions};

}  // namespace tessoray::plugins::api
