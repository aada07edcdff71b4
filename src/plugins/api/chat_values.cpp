#include "plugins/api/chat_values.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cwctype>
#include <locale>
#include <random>

#include "plugins/api/table.hpp"
#include "plugins/convert.hpp"
#include "plugins/engine.hpp"

namespace tessoray::plugins::chat {

namespace json = boost::json;
using engine::context_of;

const char* plugin_kind_name(live::ChatKind k) {
  switch (k) {
    case live::ChatKind::Text: return "text";
    case live::ChatKind::SuperChat: return "super_chat";
    case live::ChatKind::SuperSticker: return "super_sticker";
    case live::ChatKind::Member: return "member";
    case live::ChatKind::Milestone: return "milestone";
    case live::ChatKind::Gift: return "gift";
    case live::ChatKind::GiftReceived: return "gift_received";
    case live::ChatKind::Jewel: return "jewel";
  }
  return "text";
}

std::string chat_event_name(live::ChatKind k) { return std::string("chat.") + plugin_kind_name(k); }

std::string message_text(const live::ChatMessage& m) {
  std::string out;
  for (const auto& p : m.parts) out += p.emoji ? p.label : p.text;
  return out;
}

namespace {
json::value opt_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
}  // namespace

json::object chat_to_value(const live::ChatMessage& m, const std::optional<std::string>& stream_title, bool backlog) {
  json::object o;
  o.reserve(16);
  o["id"] = m.id;
  o["stream"] = m.streamId;
  if (stream_title) o["stream_title"] = *stream_title;
  o["ts"] = m.ts;
  o["kind"] = plugin_kind_name(m.kind);
  o["text"] = message_text(m);
  json::object a;
  a.reserve(9);
  a["id"] = m.author.id;
  a["name"] = m.author.name;
  a["avatar"] = opt_text(m.author.avatar);
  a["is_owner"] = m.author.owner;
  a["is_mod"] = m.author.moderator;
  a["is_member"] = m.author.member;
  a["is_verified"] = m.author.verified;
  a["member_label"] = opt_text(m.author.memberLabel);
  a["member_badge"] = opt_text(m.author.memberBadge);
  o["author"] = std::move(a);
  if (m.amount) {
    json::value v = std::isfinite(m.amount->value) ? json::value(m.amount->value) : json::value(nullptr);
    o["amount"] = json::object{{"value", std::move(v)}, {"currency", m.amount->currency}};
  }
  if (m.amountText) o["amount_text"] = *m.amountText;
  if (m.headline) o["headline"] = *m.headline;
  if (m.count) o["count"] = *m.count;
  if (m.color) o["color"] = *m.color;
  o["backlog"] = backlog;
  o["simulated"] = m.streamId == "simulator";
  return o;
}

namespace {

struct PushArgs {
  const live::ChatMessage* m;
  const std::optional<std::string>* title;
  bool backlog;
  std::string text;
};

void set_text(lua_State* L, const char* k, std::string_view v) {
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, k);
}
void set_bool(lua_State* L, const char* k, bool v) {
  lua_pushboolean(L, v);
  lua_setfield(L, -2, k);
}

int push_chat_body(lua_State* L) {
  const auto& a = *static_cast<const PushArgs*>(lua_touserdata(L, 1));
  const auto& m = *a.m;
  lua_createtable(L, 0, 16);
  set_text(L, "id", m.id);
  set_text(L, "stream", m.streamId);
  if (*a.title) set_text(L, "stream_title", **a.title);
  lua_pushinteger(L, static_cast<lua_Integer>(m.ts));
  lua_setfield(L, -2, "ts");
  set_text(L, "kind", plugin_kind_name(m.kind));
  set_text(L, "text", a.text);
  lua_createtable(L, 0, 9);
  set_text(L, "id", m.author.id);
  set_text(L, "name", m.author.name);
  if (m.author.avatar) set_text(L, "avatar", *m.author.avatar);
  set_bool(L, "is_owner", m.author.owner);
  set_bool(L, "is_mod", m.author.moderator);
  set_bool(L, "is_member", m.author.member);
  set_bool(L, "is_verified", m.author.verified);
  if (m.author.memberLabel) set_text(L, "member_label", *m.author.memberLabel);
  if (m.author.memberBadge) set_text(L, "member_badge", *m.author.memberBadge);
  lua_setfield(L, -2, "author");
  if (m.amount) {
    lua_createtable(L, 0, 2);
    if (std::isfinite(m.amount->value)) {
      lua_pushnumber(L, m.amount->value);
      lua_setfield(L, -2, "value");
    }
    set_text(L, "currency", m.amount->currency);
    lua_setfield(L, -2, "amount");
  }
  if (m.amountText) set_text(L, "amount_text", *m.amountText);
  if (m.headline) set_text(L, "headline", *m.headline);
  if (m.count) {
    lua_pushinteger(L, static_cast<lua_Integer>(*m.count));
    lua_setfield(L, -2, "count");
  }
  if (m.color) set_text(L, "color", *m.color);
  set_bool(L, "backlog", a.backlog);
  set_bool(L, "simulated", m.streamId == "simulator");
  return 1;
}

}  // namespace

bool push_chat_table(lua_State* L, const live::ChatMessage& m, const std::optional<std::string>& stream_title,
                     bool backlog) {
  PushArgs a{&m, &stream_title, backlog, message_text(m)};
  if (!lua_checkstack(L, 8)) return false;
  lua_pushcfunction(L, push_chat_body);
  lua_pushlightuserdata(L, &a);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

json::object stream_to_value(const live::LiveState& s) {
  auto opt_num = [](const std::optional<std::uint64_t>& n) { return n ? json::value(*n) : json::value(nullptr); };
  json::object o;
  o.reserve(11);
  o["id"] = opt_text(s.videoId);
  o["title"] = opt_text(s.title);
  o["channel"] = opt_text(s.channelName);
  o["phase"] = live::phase_name(s.phase);
  o["viewers"] = opt_num(s.viewers);
  o["peak_viewers"] = s.peakViewers;
  o["likes"] = opt_num(s.likes);
  o["total_views"] = opt_num(s.totalViews);
  o["started_at"] = opt_num(s.startedAt);
  o["chat"] = live::availability_name(s.chat);
  o["simulated"] = s.videoId && *s.videoId == "simulator";
  return o;
}

json::object stream_totals(const std::vector<live::LiveState>& streams) {
  json::object o;
  o["streams"] = streams.size();
  o["live"] = std::any_of(streams.begin(), streams.end(), [](auto& s) { return s.phase == live::LivePhase::Live; });
  if (streams.size() == 1) o["title"] = opt_text(streams.front().title);
  else if (streams.size() > 1) o["title"] = std::to_string(streams.size()) + " streams";
  else o["title"] = nullptr;
  auto sum = [&](auto field) {
    std::optional<std::uint64_t> total;
    for (auto& s : streams)
      if (auto v = field(s)) total = total.value_or(0) + *v;
    return total ? json::value(*total) : json::value(nullptr);
  };
  o["viewers"] = sum([](const live::LiveState& s) { return s.viewers; });
  o["likes"] = sum([](const live::LiveState& s) { return s.likes; });
  o["total_views"] = sum([](const live::LiveState& s) { return s.totalViews; });
  std::optional<std::uint64_t> start;
  for (auto& s : streams)
    if (s.startedAt) start = start ? std::min(*start, *s.startedAt) : *s.startedAt;
  o["started_at"] = start ? json::value(*start) : json::value(nullptr);
  return o;
}

std::map<std::string, std::string> stream_titles(const std::vector<live::LiveState>& streams) {
  std::map<std::string, std::string> out;
  for (auto& s : streams)
    if (s.videoId && s.title) out.emplace(*s.videoId, *s.title);
  return out;
}

// ---- text ----

namespace {

const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = [] {
    static std::locale loc = [] {
      for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        try {
          return std::locale(name);
        } catch (const std::exception&) {
        }
      }
      return std::locale::classic();
    }();
    return &std::use_facet<std::ctype<wchar_t>>(loc);
  }();
  return facet;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::string lower(std::string_view s) {
  const auto* ct = unicode_ctype();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      unsigned char b = s[i + k];
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    put_utf8(out, static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp))));
    i += n;
  }
  return out;
}

// ---- matching ----

std::vector<live::ChatMessage> match(const ChatQuery& q, const std::vector<live::ChatMessage>& snapshot,
                                     std::int64_t now_ms) {
  std::optional<std::string> author;
  if (q.author) author = lower(strip_at(*q.author));
  std::vector<live::ChatMessage> out;
  for (const auto& m : snapshot) {
    if (!q.kinds.empty()) {
      std::string_view k = plugin_kind_name(m.kind);
      bool hit = std::any_of(q.kinds.begin(), q.kinds.end(), [&](const std::string& w) {
        return w == k || (w == "superchat" && m.kind == live::ChatKind::SuperChat);
      });
      if (!hit) continue;
    }
    if (author && lower(strip_at(m.author.name)) != *author && lower(m.author.id) != *author) continue;
    if (q.since && static_cast<double>(m.ts) < static_cast<double>(now_ms) - *q.since * 1000.0) continue;
    if (q.members_only && !(m.author.member || m.author.moderator || m.author.owner)) continue;
    if (q.contains && !q.contains->empty() && lower(message_text(m)).find(*q.contains) == std::string::npos) continue;
    if (!q.exclude.empty()) {
      auto name = lower(strip_at(m.author.name));
      auto id = lower(m.author.id);
      if (std::any_of(q.exclude.begin(), q.exclude.end(), [&](auto& e) { return e == name || e == id; })) continue;
    }
    out.push_back(m);
  }
  return out;
}

namespace {
const std::string& author_key(const live::ChatMessage& m) { return m.author.id.empty() ? m.author.name : m.author.id; }
}  // namespace

std::vector<AuthorTally> tally_authors(const std::vector<live::ChatMessage>& matches) {
  std::vector<AuthorTally> out;
  for (const auto& m : matches) {
    auto it = std::find_if(out.begin(), out.end(), [&](auto& t) { return author_key(t.latest) == author_key(m); });
    if (it == out.end()) {
      out.push_back({m, 1});
    } else {
      ++it->count;
      it->latest = m;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.count > b.count; });
  return out;
}

std::size_t fair_draw(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::vector<live::ChatMessage> random_picks(std::vector<live::ChatMessage> candidates, std::size_t wanted,
                                            bool unique_author, const Draw& draw) {
  auto pick = [&](std::size_t n) -> std::size_t { return n < 2 ? 0 : draw(n) % n; };
  std::vector<live::ChatMessage> out;
  while (out.size() < wanted && !candidates.empty()) {
    if (unique_author) {
      std::vector<std::string> keys;
      for (auto& c : candidates) keys.push_back(author_key(c));
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::string key = keys[pick(keys.size())];
      std::vector<std::size_t> theirs;
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (author_key(candidates[i]) == key) theirs.push_back(i);
      out.push_back(candidates[theirs[pick(theirs.size())]]);
      std::erase_if(candidates, [&](auto& c) { return author_key(c) == key; });
    } else {
      auto i = pick(candidates.size());
      out.push_back(std::move(candidates[i]));
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return out;
}

// ---- the native functions ----

namespace {

using api::NativeFn;

const NativeFn kGet{"chats.get", "chat.read"};
const NativeFn kCount{"chats.count", "chat.read"};
const NativeFn kAuthors{"chats.authors", "chat.read"};
const NativeFn kRandom{"chats.random", "chat.read"};
const NativeFn kUse{"chats.use", "chat.middleware"};
const NativeFn kUnuse{"chats.unuse", "chat.middleware"};
const NativeFn kList{"stream.list", "stream.read"};
const NativeFn kState{"stream.state", "stream.read"};

constexpr std::size_t kSnapshotLimit = 300;
constexpr std::size_t kMiddlewareLimit = 20;

// Argument 1 must be nil, absent or a table; checked before any C++ object lives.
void check_query_arg(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
}

// The query's fields in the order push_query_fields leaves them on the stack.
enum class QueryField { Limit, Stream, Author, Since, MembersOnly, Contains, Count, UniqueAuthor, Kind, Exclude };
constexpr int kFields = 10;
constexpr const char* kQueryFieldNames[kFields] = {"limit",        "stream",   "author", "since",
                                                   "members_only", "contains", "count",  "unique_author",
                                                   "kind",         "exclude"};

// Pushes the fields of the query table (nils without one) and returns the index of the
// first. The table is read the Lua way, metamethods included, so this runs before any C++
// object of the native's lives: plugin code that raises unwinds past nothing.
int push_query_fields(lua_State* L) {
  luaL_checkstack(L, kFields, "the chat query");
  int first = lua_gettop(L) + 1;
  for (auto* name : kQueryFieldNames) {
    if (lua_istable(L, 1)) lua_getfield(L, 1, name);
    else lua_pushnil(L);
  }
  return first;
}

std::optional<double> number_at(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TNUMBER) return lua_tonumber(L, idx);
  return std::nullopt;
}

std::optional<std::string> string_at(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TSTRING) return sanitize_utf8(to_view(L, idx));
  return std::nullopt;
}

std::optional<bool> bool_at(lua_State* L, int idx) {
  if (lua_isboolean(L, idx)) return lua_toboolean(L, idx) != 0;
  return std::nullopt;
}

std::size_t clamp_count(double v, std::size_t hi) {
  if (std::isnan(v) || v < 1) return 1;
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<std::size_t>(std::trunc(v));
}

// A number as Lua writes it ("3", "2.5", "1.0"), made here rather than by the interpreter,
// which would allocate (and so could collect and raise) while C++ objects are alive.
std::string number_as_text(lua_State* L, int idx) {
  if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
  char buf[64];
  std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
  std::string out(buf);
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

// The list at `idx` as texts: elements 1, 2 … up to the first nil, read raw.
std::vector<std::string> text_list(lua_State* L, int idx, const char* field) {
  std::vector<std::string> out;
  for (lua_Integer i = 1;; ++i) {
    int type = lua_rawgeti(L, idx, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      std::string found = luaL_typename(L, -1);
      lua_pop(L, 1);
      raise(L, std::string("error converting Lua ") + found + " to String (" + field + " element " +
                   std::to_string(i) + ")");
    }
    out.push_back(type == LUA_TNUMBER ? number_as_text(L, -1) : sanitize_utf8(to_view(L, -1)));
    lua_pop(L, 1);
  }
  return out;
}

// Builds the query from the fields pushed at `first`; it only reads the stack.
ChatQuery read_query(lua_State* L, int first) {
  ChatQuery q;
  if (!lua_istable(L, 1)) return q;
  auto at = [&](QueryField f) { return first + static_cast<int>(f); };
  if (auto v = number_at(L, at(QueryField::Limit))) q.limit = clamp_count(*v, 300);
  q.stream = string_at(L, at(QueryField::Stream));
  q.author = string_at(L, at(QueryField::Author));
  q.since = number_at(L, at(QueryField::Since));
  q.members_only = bool_at(L, at(QueryField::MembersOnly)).value_or(false);
  if (auto c = string_at(L, at(QueryField::Contains))) q.contains = lower(*c);
  if (auto v = number_at(L, at(QueryField::Count))) q.count = clamp_count(*v, 100);
  q.unique_author = bool_at(L, at(QueryField::UniqueAuthor)).value_or(true);
  int kind = at(QueryField::Kind), exclude = at(QueryField::Exclude);
  if (lua_type(L, kind) == LUA_TSTRING) q.kinds.push_back(sanitize_utf8(to_view(L, kind)));
  else if (lua_istable(L, kind)) q.kinds = text_list(L, kind, "kind");
  if (lua_istable(L, exclude))
    for (auto& e : text_list(L, exclude, "exclude")) q.exclude.push_back(lower(strip_at(e)));
  return q;
}

std::vector<live::ChatMessage> run_query(lua_State* L, const ChatQuery& q) {
  auto& ctx = context_of(L);
  auto now = ctx.clock->wall_ms();
  auto snapshot = ctx.platform->live_chat_snapshot(kSnapshotLimit, q.stream);
  return match(q, snapshot, now);
}

void push_json(lua_State* L, const json::value& v) {
  if (!engine::value_to_lua_protected(L, v)) raise(L, "not enough memory");
}

json::array messages_value(lua_State* L, const std::vector<live::ChatMessage>& ms) {
  auto titles = stream_titles(context_of(L).platform->live_streams());
  json::array a;
  a.reserve(ms.size());
  for (auto& m : ms) {
    auto t = titles.find(m.streamId);
    a.push_back(chat_to_value(m, t == titles.end() ? std::nullopt : std::optional<std::string>(t->second), false));
  }
  return a;
}

int l_get(lua_State* L) {
  check_query_arg(L);
  int fields = push_query_fields(L);
  api::prologue(L, kGet);
  auto q = read_query(L, fields);
  auto ms = run_query(L, q);
  if (ms.size() > q.limit) ms.erase(ms.begin(), ms.end() - static_cast<std::ptrdiff_t>(q.limit));
  push_json(L, messages_value(L, ms));
  return 1;
}

int l_count(lua_State* L) {
  check_query_arg(L);
  int fields = push_query_fields(L);
  api::prologue(L, kCount);
  auto q = read_query(L, fields);
  lua_pushinteger(L, static_cast<lua_Integer>(run_query(L, q).size()));
  return 1;
}

int l_authors(lua_State* L) {
  check_query_arg(L);
  int fields = push_query_fields(L);
  api::prologue(L, kAuthors);
  auto q = read_query(L, fields);
  json::array a;
  for (auto& t : tally_authors(run_query(L, q))) {
    const auto& m = t.latest;
    json::object o;
    o["id"] = m.author.id;
    o["name"] = m.author.name;
    o["avatar"] = opt_text(m.author.avatar);
    o["count"] = t.count;
    o["last_ts"] = m.ts;
    o["is_member"] = m.author.member;
    o["is_mod"] = m.author.moderator;
    o["is_owner"] = m.author.owner;
    a.push_back(std::move(o));
  }
  push_json(L, a);
  return 1;
}

int l_random(lua_State* L) {
  check_query_arg(L);
  int fields = push_query_fields(L);
  api::prologue(L, kRandom);
  auto q = read_query(L, fields);
  auto picks = random_picks(run_query(L, q), q.count.value_or(1), q.unique_author);
  auto values = messages_value(L, picks);
  if (q.count) {
    push_json(L, values);
  } else if (values.empty()) {
    lua_pushnil(L);
  } else {
    push_json(L, values.front());
  }
  return 1;
}

int l_use(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  api::prologue(L, kUse);
  auto& ctx = context_of(L);
  if (ctx.middleware.size() >= kMiddlewareLimit) raise(L, "too many middleware functions (the limit is 20)");
  auto id = ctx.next_id();
  lua_pushvalue(L, 1);
  ctx.middleware.emplace_back(id, LuaRef::take(L));
  ctx.shared->middleware.store(static_cast<std::uint32_t>(ctx.middleware.size()));
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_unuse(lua_State* L) {
  lua_Integer id = luaL_checkinteger(L, 1);
  api::prologue(L, kUnuse);
  auto& ctx = context_of(L);
  auto it = std::find_if(ctx.middleware.begin(), ctx.middleware.end(),
                         [&](auto& e) { return e.first == static_cast<std::uint64_t>(id); });
  bool found = it != ctx.middleware.end();
  LuaRef removed;
  if (found) {
    removed = std::move(it->second);
    ctx.middleware.erase(it);
  }
  ctx.shared->middleware.store(static_cast<std::uint32_t>(ctx.middleware.size()));
  removed.reset();
  lua_pushboolean(L, found);
  return 1;
}

int l_list(lua_State* L) {
  api::prologue(L, kList);
  json::array a;
  for (auto& s : context_of(L).platform->live_streams()) a.push_back(stream_to_value(s));
  push_json(L, a);
  return 1;
}

int l_state(lua_State* L) {
  api::prologue(L, kState);
  push_json(L, stream_totals(context_of(L).platform->live_streams()));
  return 1;
}

void add_to(lua_State* L, const char* table, std::initializer_list<std::tuple<const NativeFn*, const char*, lua_CFunction>> fns) {
  if (lua_getglobal(L, table) != LUA_TTABLE) luaL_error(L, "the global \"%s\" is not a table", table);
  for (auto& [fn, field, body] : fns) api::add_native(L, *fn, field, body);
  lua_pop(L, 1);
}

}  // namespace

void register_chat_api(lua_State* L) {
  add_to(L, "chats",
         {{&kGet, "get", native<l_get>},
          {&kCount, "count", native<l_count>},
          {&kAuthors, "authors", native<l_authors>},
          {&kRandom, "random", native<l_random>},
          {&kUse, "use", native<l_use>},
          {&kUnuse, "unuse", native<l_unuse>}});
  add_to(L, "stream", {{&kList, "list", native<l_list>}, {&kState, "state", native<l_state>}});
}

}  // namespace tessoray::plugins::chat
