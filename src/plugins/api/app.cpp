// app: which app runs the plugin, and public web addresses opened in the user's browser.
#include <boost/json.hpp>

#include "plugins/api/address.hpp"
#include "plugins/api/args.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins::api {

namespace {

using engine::context_of;

int l_info(lua_State* L) {
  prologue(L, self(L));
  auto info = context_of(L).platform->app_info();
  if (info.is_object()) info.as_object()["api"] = 1;
  push_json(L, info);
  return 1;
}

int l_open_url(lua_State* L) {
  auto url = arg<std::string_view>(L, 1);
  prologue(L, self(L));
  auto checked = check_public_address(url);
  if (!checked) raise(L, checked.error());
  // The browser gets the guard's normal form of the address, never the plugin's own text.
  if (auto opened = context_of(L).platform->open_url(*checked); !opened) raise(L, opened.error());
  return 0;
}

const Function kFunctions[] = {
    {"app.info", nullptr, native<l_info>, "()"},
    {"app.open_url", "app.open_url", native<l_open_url>, "(url)"},
};

}  // namespace

extern const Table app_table{"app", kFunctions};

}  // namespace tessoray::plugins::api
