// bus: messages between plugins.
#include <boost/json.hpp>

#include "plugins/api/args.hpp"
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/convert.hpp"
#include "plugins/runtime/engine.hpp"
#include "util/json.hpp"

namespace tessoray::plugins::api {

namespace {

using engine::context_of;

// The length is counted in bytes. The cast to unsigned char is needed because isalnum is undefined
// for the negative values a plain char may hold.
bool good_bus_name(std::string_view n) {
  if (n.empty() || n.size() > 60) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

int l_emit(lua_State* L) {
  auto name = arg<std::string_view>(L, 1);
  // Drops extra arguments and turns missing data into nil, so slot 2 exists for the tests below.
  lua_settop(L, 2);
  prologue(L, self(L));
  if (!good_bus_name(name)) raise(L, "a bus message name is 1-60 letters, digits or . _ : -");
  boost::json::value payload = nullptr;
  if (!lua_isnil(L, 2)) {
    std::size_t budget = 50'000;
    auto v = engine::lua_to_value(L, 2, 0, budget);
    if (!v) raise(L, v.error());
    payload = std::move(*v);
  }
  // Measured on the written JSON, so quotes, escapes and member names count too; nil data is
  // "null", 4 bytes.
  if (util::write_json(payload).size() > 65'536) raise(L, "a bus message may carry up to 64 KB");
  auto& ctx = context_of(L);
  // Without a bus callback the message is dropped and the plugin gets no error.
  if (ctx.bus) ctx.bus(std::string(name), std::move(payload));
  return 0;
}

const Function kFunctions[] = {
    {"bus.emit", "bus", native<l_emit>, "(name, data)"},
    {"bus.on", "bus", native<on_event>, "(name, handler)", Bus},
    {"bus.off", "bus", native<off_event>, "(id)"},
    {"bus.handle", "bus", nullptr, "(method, fn)"},
    {"bus.call", "bus", nullptr, "(target, method, args, callback)"},
};

}  // namespace

extern const Table bus_table{"bus", kFunctions};

}  // namespace tessoray::plugins::api
