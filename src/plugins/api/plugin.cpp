// plugin: the running plugin's own identity and its life.
#include "plugins/api/args.hpp"
#include "plugins/api/table.hpp"
#include "plugins/engine.hpp"

namespace tessoray::plugins::api {

using engine::context_of;

namespace {

int l_on_unload(lua_State* L) {
  auto fn = arg<LuaFunction>(L, 1);
  prologue(L, self(L));
  lua_pushvalue(L, fn.index);
  context_of(L).unload.push_back(LuaRef::take(L));
  return 0;
}

const Function kFunctions[] = {
    {"plugin.on_unload", nullptr, native<l_on_unload>, "(fn)"},
};

void fields(lua_State* L, PluginContext& ctx) {
  push_text(L, ctx.manifest.id);
  lua_setfield(L, -2, "id");
  push_text(L, ctx.manifest.name);
  lua_setfield(L, -2, "name");
  push_text(L, ctx.manifest.version);
  lua_setfield(L, -2, "version");
  push_text(L, sanitize_utf8(ctx.folder.string()));
  lua_setfield(L, -2, "dir");
}

}  // namespace

extern const Table plugin_table{"plugin", kFunctions, fields};

}  // namespace tessoray::plugins::api
