// time: the wall clock as the plugin sees it.
#include "plugins/api/table.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

namespace {

int l_time_now(lua_State* L) {
  prologue(L, self(L));
  auto w = engine::context_of(L).clock->wall_ms();
  lua_pushinteger(L, w < 0 ? 0 : w);
  return 1;
}

const Function kFunctions[] = {
    {"time.now", nullptr, native<l_time_now>, "()"},
    {"time.format", nullptr, nullptr, "(ms, format)"},
    {"time.duration", nullptr, nullptr, "(ms)"},
};

}  // namespace

extern const Table time_table{"time", kFunctions};

}  // namespace tessoray::plugins::api
