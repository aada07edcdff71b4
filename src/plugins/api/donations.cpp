// donations: tips from donation services.
#include <boost/json.hpp>

#include "plugins/api/args.hpp"
#include "plugins/api/device.hpp"
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

namespace {

// The newest tips the pages mirror into the app (at most 50, 10 unless asked).
int l_recent(lua_State* L) {
  std::int64_t n = lua_isnoneornil(L, 1) ? 10 : integer_arg(L, 1);
  prologue(L, self(L));
  n = std::clamp<std::int64_t>(n, 1, 50);
  auto data = engine::context_of(L).platform->app_data("donations");
  boost::json::array out;
  if (auto* list = data.if_array()) out = deviceapi::take_recent(*list, static_cast<std::size_t>(n));
  push_json(L, out);
  return 1;
}

const Function kFunctions[] = {
    {"donations.on", "donations", native<on_event>, "(event, handler)", Donations},
    {"donations.off", "donations", native<off_event>, "(id)"},
    {"donations.recent", "donations", native<l_recent>, "(n)"},
};

}  // namespace

extern const Table donations_table{"donations", kFunctions};

}  // namespace tessoray::plugins::api
