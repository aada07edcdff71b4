// points: the viewers' channel points. Every change goes through the book's one change
// operation, so plugins meet the same limits, saves and "points.change" events as chat and
// the pages.
#include <boost/json.hpp>

#include "plugins/api/args.hpp"
#include "plugins/api/handlers.hpp"
#include "plugins/api/points_viewer.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/engine.hpp"
#include "points/change.hpp"

namespace tessoray::plugins::api {

namespace json = boost::json;
using engine::context_of;

namespace {

constexpr std::size_t kReasonChars = 60;

// The number of points at `i`: a number, or a text that reads as one.
double points_arg(lua_State* L, int i) { return static_cast<double>(luaL_checknumber(L, i)); }

std::int64_t whole(lua_State* L, double n) {
  auto r = points::whole_number(n);
  if (!r) raise(L, r.error());
  return *r;
}

// The reason at `i` (first 60 characters), or the plugin's name.
std::string reason_of(lua_State* L, int i) {
  if (lua_isnoneornil(L, i)) return context_of(L).manifest.name;
  return points::first_chars(sanitize_utf8(to_view(L, i)), kReasonChars);
}

// A number given as the reason becomes its text here, in place, before any C++ object of the
// native lives (the conversion may raise).
void check_reason(lua_State* L, int i) {
  if (!lua_isnoneornil(L, i)) luaL_checklstring(L, i, nullptr);
}

int l_name(lua_State* L) {
  prologue(L, self(L));
  auto b = books_of(L);
  push_json(L, json::value(points::rules_snapshot(*b.points).name));
  return 1;
}

int l_get(lua_State* L) {
  auto who = read_viewer(L, 1);
  prologue(L, self(L));
  auto b = books_of(L);
  auto r = resolve(L, b, who);
  lua_pushinteger(L, points::balance(*b.points, r.key));
  return 1;
}

int l_account(lua_State* L) {
  auto who = read_viewer(L, 1);
  prologue(L, self(L));
  auto b = books_of(L);
  auto r = resolve(L, b, who);
  auto a = points::account_of(*b.points, r.key);
  if (!a) {
    lua_pushnil(L);
    return 1;
  }
  push_json(L, json::object{{"name", a->name}, {"points", a->points}, {"earned", a->earned}, {"spent", a->spent}});
  return 1;
}

int l_add(lua_State* L) {
  double n = points_arg(L, 2);
  check_reason(L, 3);
  auto who = read_viewer(L, 1);
  prologue(L, self(L));
  auto b = books_of(L);
  auto r = resolve(L, b, who);
  auto amount = whole(L, n);
  auto done = points::change(*b.points, r.key, r.name, amount, reason_of(L, 3));
  if (!done) raise(L, done.error());
  lua_pushinteger(L, *done);
  return 1;
}

int l_take(lua_State* L) {
  double n = points_arg(L, 2);
  check_reason(L, 3);
  auto who = read_viewer(L, 1);
  prologue(L, self(L));
  auto b = books_of(L);
  auto r = resolve(L, b, who);
  auto amount = whole(L, n);
  if (amount < 0) raise(L, "points.take takes a positive number");
  auto done = points::change(*b.points, r.key, r.name, -amount, reason_of(L, 3));
  if (!done) {
    lua_pushboolean(L, 0);
    push_json(L, json::value(done.error()));
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_pushinteger(L, *done);
  return 2;
}

int l_set(lua_State* L) {
  double n = points_arg(L, 2);
  check_reason(L, 3);
  auto who = read_viewer(L, 1);
  prologue(L, self(L));
  auto b = books_of(L);
  auto r = resolve(L, b, who);
  auto target = whole(L, n);
  // The change is worked out under the same hold of the book's lock that makes it, so the
  // wallet ends at the target whatever changes it meanwhile.
  auto done = points::set_balance(*b.points, r.key, r.name, target, reason_of(L, 3));
  if (!done) raise(L, done.error());
  lua_pushinteger(L, *done);
  return 1;
}

int l_transfer(lua_State* L) {
  double n = points_arg(L, 3);
  auto from_slot = read_viewer(L, 1);
  auto to_slot = read_viewer(L, 2);
  prologue(L, self(L));
  auto b = books_of(L);
  auto from = resolve(L, b, from_slot);
  auto to = resolve(L, b, to_slot);
  auto amount = whole(L, n);
  if (amount < 1 || from.key == to.key) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto moved = points::move_points(*b.points, from.key, from.name, to.key, to.name, amount, "to " + to.name,
                                   "from " + from.name);
  if (!moved) {
    if (moved.error().at_debit) {
      lua_pushboolean(L, 0);
      return 1;
    }
    raise(L, moved.error().message);
  }
  lua_pushboolean(L, 1);
  return 1;
}

int l_top(lua_State* L) {
  lua_Integer n = luaL_optinteger(L, 1, 10);
  prologue(L, self(L));
  auto b = books_of(L);
  auto count = static_cast<std::size_t>(std::clamp<lua_Integer>(n, 1, 100));
  auto page = points::wallets_page(*b.points, std::nullopt, 0, count);
  json::array list;
  list.reserve(page.entries.size());
  for (const auto& e : page.entries)
    list.push_back(json::object{{"id", e.key}, {"name", e.account.name}, {"points", e.account.points}, {"rank", e.rank}});
  push_json(L, list);
  return 1;
}

const Function kFunctions[] = {
    {"points.on", "points", native<on_event>, "(event, handler)", Points},
    {"points.off", "points", native<off_event>, "(id)"},
    {"points.name", "points", native<l_name>, "()"},
    {"points.get", "points", native<l_get>, "(who)"},
    {"points.account", "points", native<l_account>, "(who)"},
    {"points.add", "points", native<l_add>, "(who, n, reason)"},
    {"points.take", "points", native<l_take>, "(who, n, reason)"},
    {"points.set", "points", native<l_set>, "(who, n, reason)"},
    {"points.transfer", "points", native<l_transfer>, "(from, to, n)"},
    {"points.top", "points", native<l_top>, "(n)"},
};

}  // namespace

extern const Table points_table{"points", kFunctions};

}  // namespace tessoray::plugins::api
