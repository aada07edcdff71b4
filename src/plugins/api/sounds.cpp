// sounds: a sound of the streamer's Sound Library played by its name. The pages find the
// sound (or tell the streamer there is none) and play it.
#include <boost/json.hpp>

#include "plugins/api/args.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

namespace {

namespace json = boost::json;
using engine::context_of;

int l_play(lua_State* L) {
  auto name = arg<std::string_view>(L, 1);
  prologue(L, self(L));
  if (name.empty() || name.size() > 120) raise(L, "give the name of a sound in your Sound Library");
  auto& ctx = context_of(L);
  ctx.platform->emit("plugin://action", json::object{{"plugin", ctx.manifest.id}, {"kind", "sound"}, {"name", name}});
  return 0;
}

const Function kFunctions[] = {
    {"sounds.play", "sounds", native<l_play>, "(name)"},
};

}  // namespace

extern const Table sounds_table{"sounds", kFunctions};

}  // namespace tessoray::plugins::api
