#include "plugins/api/table.hpp"

#include <boost/json.hpp>
#include <cmath>

#include "core/appdata.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/convert.hpp"
#include "plugins/engine.hpp"
#include "util/json.hpp"

namespace tessoray::plugins::api {

namespace json = boost::json;
using engine::context_of;

// ---- prologue ----

std::optional<std::string> check_permission(PluginContext& ctx, std::string_view permission, std::string_view label) {
  if (ctx.granted.contains(std::string(permission))) return std::nullopt;
  auto in = [&](const std::vector<std::string>& l) {
    for (auto& p : l)
      if (p == permission) return true;
    return false;
  };
  std::string head = std::string(label) + " needs the \"" + std::string(permission) + "\" permission";
  if (in(ctx.manifest.optional_permissions))
    return head + ", which this plugin asks for when it needs it: call plugin.request(\"" + std::string(permission) +
           "\", why, function(ok) \u2026 end) first";
  if (in(ctx.manifest.permissions))
    return head + ", which has not been approved. Enable the plugin in the Plugins page and approve it.";
  return head + ". Add it to \"permissions\" in plugin.json.";
}

void count_api_call(PluginContext& ctx, const char* name) {
  {
    std::lock_guard l(ctx.shared->stats_mu);
    auto it = ctx.shared->stats.api_calls.find(name);
    if (it == ctx.shared->stats.api_calls.end()) it = ctx.shared->stats.api_calls.emplace(name, 0).first;
    ++it->second;
  }
  if (ctx.shared->trace) console::console_append(*ctx.shared, 0, "api", std::string(name) + "()");
}

const NativeFn& self(lua_State* L) { return *static_cast<const NativeFn*>(lua_touserdata(L, lua_upvalueindex(1))); }

namespace {
// A finalizer run while the interpreter closes may still call the API: the run is over.
void refuse_while_closing(lua_State* L) {
  if (context_of(L).closing) raise(L, "the plugin has stopped");
}
}  // namespace

void prologue(lua_State* L, const NativeFn& fn) {
  refuse_while_closing(L);
  auto& ctx = context_of(L);
  // A run left behind after its stop does nothing more through the API.
  if (ctx.shared->abandoned) raise(L, engine::watchdog_message(ctx));
  if (fn.permission) {
    if (auto refusal = check_permission(ctx, fn.permission, std::string(fn.name) + "()")) raise(L, *refusal);
  }
  if (!std::string_view(fn.name).starts_with("log.")) count_api_call(ctx, fn.name);
}

void new_global_table(lua_State* L, const char* name) {
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setglobal(L, name);
}

void add_native(lua_State* L, const NativeFn& fn, const char* field, lua_CFunction body) {
  lua_pushlightuserdata(L, const_cast<NativeFn*>(&fn));
  lua_pushcclosure(L, body, 1);
  lua_setfield(L, -2, field);
}

namespace {

// ---- log, print, json, time ----

std::string joined_args(lua_State* L) {
  std::string out;
  int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out += engine::console_text(L, i);
  }
  return out;
}

int l_log(lua_State* L) {
  const auto& fn = self(L);
  prologue(L, fn);
  console::console_append(*context_of(L).shared, fn.extra, "log", joined_args(L));
  return 0;
}

int l_print(lua_State* L) {
  refuse_while_closing(L);
  console::console_append(*context_of(L).shared, 1, "print", joined_args(L));
  return 0;
}

int l_json_encode(lua_State* L) {
  bool pretty = lua_gettop(L) >= 2 && !lua_isnil(L, 2) && lua_toboolean(L, 2);
  if (lua_gettop(L) == 0) lua_pushnil(L);
  prologue(L, self(L));
  std::size_t budget = 50'000;
  auto v = engine::lua_to_value(L, 1, 0, budget);
  if (!v) raise(L, v.error());
  push_text(L, util::write_json(*v, pretty ? util::Layout::Pretty : util::Layout::Compact, util::KeyOrder::Sorted));
  return 1;
}

std::string line_col(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, col = 1;
    else ++col;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

int l_json_decode(lua_State* L) {
  std::size_t n = 0;
  const char* p = luaL_checklstring(L, 1, &n);
  prologue(L, self(L));
  if (n > 2'097'152) {
    lua_pushnil(L);
    lua_pushstring(L, "that text is too big");
    return 2;
  }
  json::parse_options opt;
  opt.max_depth = 128;
  json::stream_parser sp({}, opt);
  std::error_code ec;
  std::size_t used = sp.write_some(p, n, ec);
  if (!ec && used < n) ec = json::make_error_code(json::error::extra_data);
  if (!ec) sp.finish(ec);
  if (ec) {
    lua_pushnil(L);
    push_text(L, ec.message() + line_col(std::string_view(p, n), used));
    return 2;
  }
  json::value v = sp.release();
  engine::value_to_lua(L, v);
  lua_pushnil(L);
  return 2;
}

int l_time_now(lua_State* L) {
  prologue(L, self(L));
  auto w = context_of(L).clock->wall_ms();
  lua_pushinteger(L, w < 0 ? 0 : w);
  return 1;
}

// ---- timers ----

int l_timer_add(lua_State* L) {
  double ms = luaL_checknumber(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const auto& fn = self(L);
  prologue(L, fn);
  if (!std::isfinite(ms) || ms < 0 || ms > 86'400'000)
    raise(L, "the delay must be between 0 and 86 400 000 milliseconds");
  auto& ctx = context_of(L);
  if (ctx.timers.size() >= 200) raise(L, "too many timers");
  bool every = fn.extra != 0;
  if (every && ms < 50) ms = 50;
  auto id = ctx.next_id();
  lua_pushvalue(L, 2);
  auto ref = LuaRef::take(L);
  auto whole = std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(ms)));
  PluginTimer t;
  t.fn = std::move(ref);
  if (every) t.interval = whole;
  t.id = id;
  t.deadline = ctx.clock->now() + whole;
  ctx.timers.push_back(std::move(t));
  engine::publish_timer_count(ctx);
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_timer_cancel(lua_State* L) {
  lua_Integer id = luaL_checkinteger(L, 1);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  auto it = std::find_if(ctx.timers.begin(), ctx.timers.end(),
                         [&](auto& t) { return static_cast<lua_Integer>(t.id) == id; });
  if (it == ctx.timers.end()) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto removed = std::move(*it);
  ctx.timers.erase(it);
  engine::publish_timer_count(ctx);
  lua_pushboolean(L, 1);
  return 1;
}

// ---- storage ----

void storage_load(lua_State* L, PluginContext& ctx) {
  std::string notice;
  if (auto r = storage::ensure_loaded(ctx.storage, ctx.platform->plugin_data_folder(), ctx.manifest.id, &notice); !r)
    raise(L, r.error());
  if (!notice.empty()) console::console_append(*ctx.shared, 2, "system", notice);
}

std::optional<std::string> storage_save(PluginContext& ctx) {
  auto r = storage::save(ctx.storage, ctx.platform->plugin_data_folder(), ctx.manifest.id);
  if (!r) return r.error();
  return std::nullopt;
}

int l_storage_get(lua_State* L) {
  std::size_t n = 0;
  const char* k = luaL_checklstring(L, 1, &n);
  lua_settop(L, 2);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  storage_load(L, ctx);
  auto it = ctx.storage.values.find(std::string(k, n));
  if (it == ctx.storage.values.end()) return 1;  // the default
  json::value copy = it->second;
  engine::value_to_lua(L, copy);
  return 1;
}

int l_storage_set(lua_State* L) {
  std::size_t n = 0;
  const char* k = luaL_checklstring(L, 1, &n);
  lua_settop(L, 2);
  prologue(L, self(L));
  if (n == 0 || n > kStorageMaxKeyBytes) raise(L, "a storage key must be 1-200 characters");
  std::size_t budget = 50'000;
  auto v = engine::lua_to_value(L, 2, 0, budget);
  if (!v) raise(L, v.error());
  auto& ctx = context_of(L);
  storage_load(L, ctx);
  std::string key(k, n);
  auto& values = ctx.storage.values;
  auto it = values.find(key);
  if (it == values.end() && values.size() >= kStorageMaxKeys) raise(L, "storage is full: at most 5000 keys");
  std::optional<json::value> before;
  if (it != values.end()) before = it->second;
  if (v->is_null()) values.erase(key);
  else values[key] = std::move(*v);
  if (auto err = storage_save(ctx)) {
    if (before) values[key] = std::move(*before);
    else values.erase(key);
    raise(L, *err);
  }
  return 0;
}

int l_storage_delete(lua_State* L) {
  std::size_t n = 0;
  const char* k = luaL_checklstring(L, 1, &n);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  storage_load(L, ctx);
  auto it = ctx.storage.values.find(std::string(k, n));
  if (it == ctx.storage.values.end()) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto node = ctx.storage.values.extract(it);
  if (auto err = storage_save(ctx)) {
    // The file still holds the key: so does memory.
    ctx.storage.values.insert(std::move(node));
    raise(L, *err);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// Pushes a new list of the texts. Every allocation may run a collection step, and with it a
// finalizer that changes the plugin's containers, so the texts are the caller's own copy; the
// list is built as a protected call, so that running out of memory unwinds past no C++ object.
void push_text_list(lua_State* L, const std::vector<std::string>& texts) {
  lua_pushcfunction(L, [](lua_State* L) -> int {
    const auto& list = *static_cast<const std::vector<std::string>*>(lua_touserdata(L, 1));
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(list.size(), INT32_MAX)), 0);
    lua_Integer i = 0;
    for (const auto& s : list) {
      push_text(L, s);
      lua_rawseti(L, -2, ++i);
    }
    return 1;
  });
  lua_pushlightuserdata(L, const_cast<std::vector<std::string>*>(&texts));
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::string err(to_view(L, -1));
    lua_pop(L, 1);
    raise(L, err);
  }
}

int l_storage_keys(lua_State* L) {
  prologue(L, self(L));
  auto& ctx = context_of(L);
  storage_load(L, ctx);
  std::vector<std::string> keys;
  keys.reserve(ctx.storage.values.size());
  for (auto& [k, v] : ctx.storage.values) keys.push_back(k);
  push_text_list(L, keys);
  return 1;
}

int l_storage_clear(lua_State* L) {
  prologue(L, self(L));
  auto& ctx = context_of(L);
  storage_load(L, ctx);
  auto old = std::move(ctx.storage.values);
  ctx.storage.values.clear();
  if (auto err = storage_save(ctx)) {
    ctx.storage.values = std::move(old);
    raise(L, *err);
  }
  return 0;
}

// ---- plugin table, require ----

int l_on_unload(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  prologue(L, self(L));
  lua_pushvalue(L, 1);
  context_of(L).unload.push_back(LuaRef::take(L));
  return 0;
}

int l_require(lua_State* L) {
  std::size_t n = 0;
  const char* raw = luaL_checklstring(L, 1, &n);
  refuse_while_closing(L);
  std::string name(raw, n);
  auto& ctx = context_of(L);
  if (auto it = ctx.modules.find(name); it != ctx.modules.end()) {
    if (!it->second.push()) raise(L, "can't read the cached module \"" + name + "\"");
    return 1;
  }
  std::string path = name;
  for (auto& c : path)
    if (c == '.') c = '/';
  bool ok = path.find("//") == std::string::npos;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) ok = false;
  if (!name.empty() && (name.front() == '.' || name.back() == '.')) ok = false;
  if (!ok) raise(L, "can't require \"" + name + "\": use names like \"helpers\" or \"lib.util\"");
  std::error_code ec;
  auto folder = std::filesystem::canonical(ctx.folder, ec);
  if (ec) raise(L, ec.message());
  std::optional<std::filesystem::path> file;
  for (auto cand : {ctx.folder / (path + ".lua"), ctx.folder / path / "init.lua"}) {
    auto c = std::filesystem::canonical(cand, ec);
    if (ec || !manager::path_inside(folder, c) || !std::filesystem::is_regular_file(c, ec)) continue;
    file = c;
    break;
  }
  if (!file) raise(L, "can't find the module \"" + name + "\" (looked for " + path + ".lua in the plugin's folder)");
  auto text = read_file(*file, 2'097'152 + 1);
  if (!text) raise(L, text.error().message());
  std::string chunk = "=" + path + ".lua";
  if (luaL_loadbufferx(L, text->data(), text->size(), chunk.c_str(), "t") != LUA_OK) rethrow_top();
  std::string().swap(*text);
  lua_pushvalue(L, 1);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) rethrow_top();
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  ctx.modules[name] = LuaRef::take(L);
  return 1;
}

// ---- event families ----

enum Family { Chats, Stream, Bus, Obs, History, Events, Points, Goals, Donations, kFamilies };
constexpr const char* kFamilyNames[] = {"chats",  "stream", "bus",   "obs",      "history",
                                        "events", "points", "goals", "donations"};
constexpr const char* kFamilyPermissions[] = {"chat.read", "stream.read", "bus",     "obs",      "history",
                                              "stream.read", "points",    "overlay", "donations"};
const NativeFn kOn[kFamilies] = {
    {"chats.on", "chat.read", Chats},     {"stream.on", "stream.read", Stream}, {"bus.on", "bus", Bus},
    {"obs.on", "obs", Obs},               {"history.on", "history", History},   {"events.on", "stream.read", Events},
    {"points.on", "points", Points},      {"goals.on", "overlay", Goals},       {"donations.on", "donations", Donations}};
const NativeFn kOff[kFamilies] = {
    {"chats.off", "chat.read", Chats},     {"stream.off", "stream.read", Stream}, {"bus.off", "bus", Bus},
    {"obs.off", "obs", Obs},               {"history.off", "history", History},   {"events.off", "stream.read", Events},
    {"points.off", "points", Points},      {"goals.off", "overlay", Goals},       {"donations.off", "donations", Donations}};

std::optional<std::string> full_event_name(int family, const std::string& name, std::string& error) {
  switch (family) {
    case Chats:
      if (name == "chat" || name.starts_with("chat.")) return name;
      error = "\"" + name + "\" is not a chat event: use Event.NewChat, Event.SuperChat\u2026 or a name starting with \"chat\"";
      return std::nullopt;
    case Stream:
      if (name.starts_with("stream.")) return name;
      error = "\"" + name +
              "\" is not a stream event: use Event.StreamUpdate, Event.StreamStart\u2026 or a name starting with \"stream.\"";
      return std::nullopt;
    case Obs:
      if (name.starts_with("obs.")) return name;
      error = "\"" + name +
              "\" is not an OBS event: use Event.ObsScene, Event.ObsStreaming, Event.ObsRecording or Event.ObsConnected";
      return std::nullopt;
    case History:
      if (name.starts_with("history.")) return name;
      error = "\"" + name + "\" is not a history event: use Event.StreamRecorded";
      return std::nullopt;
    case Bus: {
      bool ok = !name.empty() && name.size() <= 60;
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-')) ok = false;
      if (ok) return "bus:" + name;
      error = "a bus message name is 1-60 letters, digits or . _ : -";
      return std::nullopt;
    }
    default: {
      std::string prefix = std::string(kFamilyNames[family]) + ".";
      return name.starts_with(prefix) ? name : prefix + name;
    }
  }
}

int l_on(lua_State* L) {
  std::size_t n = 0;
  const char* ev = luaL_checklstring(L, 1, &n);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  // The options are read the Lua way (their metamethods may run and raise), so before any
  // C++ object of this function lives.
  bool backlog = false;
  if (lua_istable(L, 3)) {
    lua_getfield(L, 3, "backlog");
    backlog = lua_toboolean(L, -1);
    lua_pop(L, 1);
  }
  const auto& fn = self(L);
  prologue(L, fn);
  std::string error;
  auto full = full_event_name(fn.extra, std::string(ev, n), error);
  if (!full) raise(L, error);
  lua_pushvalue(L, 2);
  auto id = engine::add_event_handler(context_of(L), *full, LuaRef::take(L), backlog);
  if (!id) raise(L, id.error());
  lua_pushinteger(L, static_cast<lua_Integer>(*id));
  return 1;
}

int l_off(lua_State* L) {
  lua_Integer id = luaL_checkinteger(L, 1);
  prologue(L, self(L));
  lua_pushboolean(L, engine::remove_handler(context_of(L), static_cast<std::uint64_t>(id)));
  return 1;
}

const NativeFn kLog[] = {{"log.debug", nullptr, 0}, {"log.info", nullptr, 1}, {"log.warn", nullptr, 2},
                         {"log.error", nullptr, 3}};
const NativeFn kJsonEncode{"json.encode", nullptr};
const NativeFn kJsonDecode{"json.decode", nullptr};
const NativeFn kTimeNow{"time.now", nullptr};
const NativeFn kTimerAfter{"timer.after", nullptr, 0};
const NativeFn kTimerEvery{"timer.every", nullptr, 1};
const NativeFn kTimerCancel{"timer.cancel", nullptr};
const NativeFn kStorage[] = {{"storage.get", "storage"},
                             {"storage.set", "storage"},
                             {"storage.delete", "storage"},
                             {"storage.keys", "storage"},
                             {"storage.clear", "storage"}};
const NativeFn kOnUnload{"plugin.on_unload", nullptr};

int register_all(lua_State* L) {
  auto& ctx = context_of(L);
  new_global_table(L, "log");
  const char* levels[] = {"debug", "info", "warn", "error"};
  for (int i = 0; i < 4; ++i) add_native(L, kLog[i], levels[i], native<l_log>);
  lua_pop(L, 1);
  lua_pushcfunction(L, native<l_print>);
  lua_setglobal(L, "print");

  new_global_table(L, "json");
  add_native(L, kJsonEncode, "encode", native<l_json_encode>);
  add_native(L, kJsonDecode, "decode", native<l_json_decode>);
  lua_pop(L, 1);

  new_global_table(L, "time");
  add_native(L, kTimeNow, "now", native<l_time_now>);
  lua_pop(L, 1);

  new_global_table(L, "timer");
  add_native(L, kTimerAfter, "after", native<l_timer_add>);
  add_native(L, kTimerEvery, "every", native<l_timer_add>);
  add_native(L, kTimerCancel, "cancel", native<l_timer_cancel>);
  lua_pop(L, 1);

  new_global_table(L, "storage");
  add_native(L, kStorage[0], "get", native<l_storage_get>);
  add_native(L, kStorage[1], "set", native<l_storage_set>);
  add_native(L, kStorage[2], "delete", native<l_storage_delete>);
  add_native(L, kStorage[3], "keys", native<l_storage_keys>);
  add_native(L, kStorage[4], "clear", native<l_storage_clear>);
  lua_pop(L, 1);

  new_global_table(L, "plugin");
  push_text(L, ctx.manifest.id);
  lua_setfield(L, -2, "id");
  push_text(L, ctx.manifest.name);
  lua_setfield(L, -2, "name");
  push_text(L, ctx.manifest.version);
  lua_setfield(L, -2, "version");
  push_text(L, sanitize_utf8(ctx.folder.string()));
  lua_setfield(L, -2, "dir");
  add_native(L, kOnUnload, "on_unload", native<l_on_unload>);
  lua_pop(L, 1);

  lua_pushcfunction(L, native<l_require>);
  lua_setglobal(L, "require");

  new_global_table(L, "chats");
  lua_pop(L, 1);
  for (int f = 0; f < kFamilies; ++f) {
    if (f == Chats) lua_getglobal(L, "chats");
    else new_global_table(L, kFamilyNames[f]);
    add_native(L, kOn[f], "on", native<l_on>);
    add_native(L, kOff[f], "off", native<l_off>);
    lua_pop(L, 1);
  }
  chat::register_chat_api(L);
  // Tables whose native functions arrive with their own subsystems; the prelude adds to them.
  new_global_table(L, "ui");
  lua_pop(L, 1);
  new_global_table(L, "http");
  lua_pop(L, 1);

  install_bounded_patterns(L);

  static constexpr std::pair<const char*, const char*> kEvents[] = {
      {"NewChat", "chat"},
      {"SuperChat", "chat.super_chat"},
      {"SuperSticker", "chat.super_sticker"},
      {"Member", "chat.member"},
      {"Milestone", "chat.milestone"},
      {"Gift", "chat.gift"},
      {"Jewel", "chat.jewel"},
      {"ChatRemoved", "chat.removed"},
      {"StreamUpdate", "stream.update"},
      {"StreamAdded", "stream.added"},
      {"StreamRemoved", "stream.removed"},
      {"StreamStart", "stream.start"},
      {"StreamEnd", "stream.end"},
      {"ObsScene", "obs.scene"},
      {"ObsStreaming", "obs.streaming"},
      {"ObsRecording", "obs.recording"},
      {"ObsConnected", "obs.connected"},
      {"StreamRecorded", "history.recorded"},
      {"ObsTalking", "obs.talking"},
      {"SystemBusy", "system.busy"},
      {"SystemCalm", "system.calm"},
      {"Away", "activity.away"},
      {"Back", "activity.back"},
      {"GameChange", "activity.game"},
      {"SongChange", "media.song"},
      {"Subscriber", "events.subscriber.new"},
      {"PointsChange", "points.change"},
      {"GoalChange", "goals.change"},
      {"Tip", "donations.tip"},
      {"Midi", "midi.message"},
      {"Captions", "captions.text"},
  };
  new_global_table(L, "Event");
  for (auto& [field, value] : kEvents) {
    lua_pushstring(L, value);
    lua_setfield(L, -2, field);
  }
  lua_pop(L, 1);
  return 0;
}

}  // namespace

std::expected<void, std::string> register_core_api(lua_State* L, PluginContext&) {
  lua_pushcfunction(L, register_all);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "unknown error";
    lua_pop(L, 1);
    return std::unexpected(e);
  }
  return {};
}

}  // namespace tessoray::plugins::api
