// chats: the followed streams' live chat, its queries, its handlers and its middleware. The
// delivery of chat lines to handlers and the middleware pass run here too, on the plugin's
// thread, as tasks the live hook sends.
#include "plugins/api/chats.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>

#include "plugins/api/app_pages.hpp"
#include "plugins/api/args.hpp"
#include "plugins/api/chat_values.hpp"
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/convert.hpp"

namespace tessoray::plugins::chat {

namespace json = boost::json;
using engine::context_of;
using namespace api;

namespace {

constexpr std::size_t kSnapshotLimit = 300;
constexpr std::size_t kMiddlewareLimit = 20;

json::value opt_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// The query's fields in the order push_fields leaves them on the stack.
enum class QueryField { Limit, Stream, Author, Since, MembersOnly, Contains, Count, UniqueAuthor, Kind, Exclude };
constexpr const char* kQueryFields[] = {"limit",        "stream",   "author", "since",
                                        "members_only", "contains", "count",  "unique_author",
                                        "kind",         "exclude"};

std::size_t clamp_count(double v, std::size_t hi) {
  if (std::isnan(v) || v < 1) return 1;
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<std::size_t>(std::trunc(v));
}

// Builds the query from the fields pushed at `first`; it only reads the stack.
ChatQuery read_query(lua_State* L, int first) {
  ChatQuery q;
  if (!lua_istable(L, 1)) return q;
  auto at = [&](QueryField f) { return first + static_cast<int>(f); };
  if (auto v = field<double>(L, at(QueryField::Limit))) q.limit = clamp_count(*v, 300);
  q.stream = field<std::string>(L, at(QueryField::Stream));
  q.author = field<std::string>(L, at(QueryField::Author));
  q.since = field<double>(L, at(QueryField::Since));
  q.members_only = field<bool>(L, at(QueryField::MembersOnly)).value_or(false);
  if (auto c = field<std::string>(L, at(QueryField::Contains))) q.contains = lower(*c);
  if (auto v = field<double>(L, at(QueryField::Count))) q.count = clamp_count(*v, 100);
  q.unique_author = field<bool>(L, at(QueryField::UniqueAuthor)).value_or(true);
  int kind = at(QueryField::Kind), exclude = at(QueryField::Exclude);
  if (auto k = field<std::string>(L, kind)) q.kinds.push_back(std::move(*k));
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

// The opening of the query functions: the query table's fields, read before any C++ object
// lives; the prologue; the query made of them.
ChatQuery query_call(lua_State* L) {
  opt<LuaTable>(L, 1);
  int fields = push_fields(L, 1, kQueryFields, "the chat query");
  prologue(L, self(L));
  return read_query(L, fields);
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
  auto q = query_call(L);
  auto ms = run_query(L, q);
  if (ms.size() > q.limit) ms.erase(ms.begin(), ms.end() - static_cast<std::ptrdiff_t>(q.limit));
  push_json(L, messages_value(L, ms));
  return 1;
}

int l_count(lua_State* L) {
  auto q = query_call(L);
  lua_pushinteger(L, static_cast<lua_Integer>(run_query(L, q).size()));
  return 1;
}

int l_authors(lua_State* L) {
  auto q = query_call(L);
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
  auto q = query_call(L);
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
  auto fn = arg<LuaFunction>(L, 1);
  prologue(L, self(L));
  auto& ctx = context_of(L);
  if (ctx.middleware.size() >= kMiddlewareLimit) raise(L, "too many middleware functions (the limit is 20)");
  auto id = ctx.next_id();
  lua_pushvalue(L, fn.index);
  ctx.middleware.emplace_back(id, LuaRef::take(L));
  ctx.shared->middleware.store(static_cast<std::uint32_t>(ctx.middleware.size()));
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_unuse(lua_State* L) {
  auto id = arg<lua_Integer>(L, 1);
  prologue(L, self(L));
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

const Function kFunctions[] = {
    {"chats.on", "chat.read", native<on_event>, "(event, handler, options)", Chats},
    {"chats.off", "chat.read", native<off_event>, "(id)"},
    {"chats.get", "chat.read", native<l_get>, "(query)"},
    {"chats.count", "chat.read", native<l_count>, "(query)"},
    {"chats.authors", "chat.read", native<l_authors>, "(query)"},
    {"chats.random", "chat.read", native<l_random>, "(query)"},
    {"chats.use", "chat.middleware", native<l_use>, "(fn)"},
    {"chats.unuse", "chat.middleware", native<l_unuse>, "(id)"},
    {"chats.wait_for", "chat.read", nullptr, "(spec, callback)"},
    {"chats.rate", "chat.read", nullptr, "(minutes)"},
    {"chats.from", "chat.read", nullptr, "(user, n)"},
    {"chats.menu", "ui.app", native<l_chat_menu>, "(spec)"},
    {"chats.remove_menu", "ui.app", native<l_remove_item>, "(id)", 2},
    {"chats.decorate", "ui.app", native<l_decorate>, "(user, spec)"},
    {"chats.undecorate", "ui.app", native<l_undecorate>, "(user)"},
};

// ---- delivery and the middleware pass ----

void removed(PluginContext& ctx, const std::string& stream, const std::vector<std::string>& removed_ids,
             const std::vector<std::string>& removed_authors) {
  json::array ids, authors;
  for (auto& s : removed_ids) ids.emplace_back(s);
  for (auto& s : removed_authors) authors.emplace_back(s);
  engine::dispatch_event(ctx, "chat.removed",
                         json::object{{"stream", stream}, {"ids", std::move(ids)}, {"authors", std::move(authors)}});
}

const std::string* title_of(const std::map<std::string, std::string>& titles, const std::string& stream) {
  auto t = titles.find(stream);
  return t == titles.end() ? nullptr : &t->second;
}

std::map<std::string, std::string> titles_now(PluginContext& ctx) {
  return stream_titles(ctx.platform->live_streams());
}

// The names a line of each kind is delivered under, and what its handlers' errors say.
struct KindNames {
  std::string event;
  std::string context;
};
const KindNames& kind_names(live::ChatKind k) {
  static const auto names = [] {
    std::array<KindNames, 8> out;
    for (int i = 0; i < 8; ++i) {
      auto kind = static_cast<live::ChatKind>(i);
      out[i].event = chat_event_name(kind);
      out[i].context = "in a handler for " + (kind == live::ChatKind::Text ? std::string("chat") : out[i].event);
    }
    return out;
  }();
  return names[static_cast<std::size_t>(k)];
}

// Each line to the handlers of "chat" and of its kind's event.
void deliver(PluginContext& ctx, const ChatLines& lines, bool backlog, const StreamTitles& given) {
  bool any = false;
  for (auto& [name, list] : ctx.handlers)
    if (name == "chat" || name.starts_with("chat.")) any = true;
  if (!any) return;
  std::map<std::string, std::string> read;
  if (!given) read = titles_now(ctx);
  const auto& titles = given ? *given : read;
  lua_State* L = ctx.L;
  if (!lines) return;
  static const std::string kChat = "chat";
  int base = lua_gettop(L);
  ChatTables tables(L);
  int top = lua_gettop(L);
  std::string scratch;
  for (auto& line : *lines) {
    const auto& names = kind_names(line.kind);
    int n = engine::push_handlers(ctx, kChat, backlog);
    n += engine::push_handlers(ctx, names.event, backlog);
    if (n == 0) {
      lua_settop(L, top);
      continue;
    }
    if (!tables.push(line, message_text_view(line, scratch), title_of(titles, line.streamId), backlog)) {
      lua_settop(L, top);
      continue;
    }
    engine::run_pushed_handlers(ctx, top + 1, n, lua_gettop(L), names.context);
    lua_settop(L, top);
  }
  lua_settop(L, base);
}

std::string first_chars(const std::string& s, std::size_t n) {
  auto cut = cut_chars(s, n);
  if (cut.size() != s.size() || cut != s) cut.resize(cut.size() - 3);  // drop the cut mark
  return cut;
}

// What a middleware function answered, read as a protected call and with raw reads only:
// nothing the plugin made (a metatable on its answer or on the line table) runs or raises
// outside its own guarded call. Arguments: the line table, the first and the second result.
// Results: false and the reason (a string or nil) when the line is blocked, else nothing.
int read_middleware_answer(lua_State* L) {
  switch (lua_type(L, 2)) {
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, 2)) return 0;
      lua_pushboolean(L, 0);
      if (lua_type(L, 3) == LUA_TSTRING) lua_pushvalue(L, 3);
      else lua_pushnil(L);
      return 2;
    case LUA_TSTRING:
      lua_pushliteral(L, "text");
      lua_pushvalue(L, 2);
      lua_rawset(L, 1);
      return 0;
    case LUA_TTABLE:
      lua_pushliteral(L, "drop");
      if (lua_rawget(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "reason");
        if (lua_rawget(L, 2) != LUA_TSTRING) {
          lua_pop(L, 1);
          lua_pushnil(L);
        }
        return 2;
      }
      lua_pushliteral(L, "text");
      lua_pushliteral(L, "text");
      if (lua_rawget(L, 2) == LUA_TSTRING) lua_rawset(L, 1);
      return 0;
    default: return 0;
  }
}

// The line table's text and its author's name after the middleware ran, read the same way.
// Results: each a string or nil.
int read_line_outcome(lua_State* L) {
  lua_pushliteral(L, "text");
  if (lua_rawget(L, 1) != LUA_TSTRING) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  lua_pushliteral(L, "author");
  if (lua_rawget(L, 1) == LUA_TTABLE) {
    lua_pushliteral(L, "name");
    if (lua_rawget(L, -2) != LUA_TSTRING) {
      lua_pop(L, 1);
      lua_pushnil(L);
    }
    lua_remove(L, -2);
  } else {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return 2;
}

// The plugin's middleware functions over one batch, each line through each function in turn
// under one deadline; one verdict per line.
// The lines are let go before the answer: the pass that waits for it then owns them alone
// and moves them on instead of copying them.
void pass(PluginContext& ctx, ChatLines messages, bool backlog,
          const std::function<void(std::vector<MiddlewareVerdict>)>& reply) {
  lua_State* L = ctx.L;
  static const std::vector<live::ChatMessage> kNone;
  const auto& lines = messages ? *messages : kNone;
  std::vector<MiddlewareVerdict> verdicts(lines.size());
  auto answer = [&] {
    messages.reset();
    if (reply) reply(std::move(verdicts));
  };
  int top = lua_gettop(L);
  int nfn = 0;
  if (!lua_checkstack(L, static_cast<int>(ctx.middleware.size()) + 16)) return answer();
  for (auto& [id, fn] : ctx.middleware)
    if (fn.push()) ++nfn;
  if (nfn == 0) {
    lua_settop(L, top);
    return answer();
  }
  auto titles = titles_now(ctx);
  auto start = ctx.clock->now();
  engine::arm(ctx, 400);
  bool failed = false, stopped = false;
  std::uint64_t blocked = 0, modified = 0;
  // A read of what the plugin left that fails (only running out of memory can) is logged
  // like an error of the plugin's code, and its line passes as it came.
  auto read_failed = [&](std::string_view err) {
    engine::format_lua_error(ctx, "in a chat middleware", std::string(err));
    failed = true;
  };
  ChatTables tables(L);
  int base = lua_gettop(L);
  std::string scratch;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stopped) continue;
    const std::string_view start_text = message_text_view(lines[i], scratch);
    if (!tables.push(lines[i], start_text, title_of(titles, lines[i].streamId), backlog)) continue;
    int tbl = lua_gettop(L);
    auto& verdict = verdicts[i];
    bool keep_as_is = false;
    for (int f = 0; f < nfn; ++f) {
      int before = lua_gettop(L);
      lua_pushcfunction(L, engine::traceback_handler);
      lua_pushvalue(L, top + 1 + f);
      lua_pushvalue(L, tbl);
      int rc = lua_pcall(L, 1, LUA_MULTRET, before + 1);
      if (rc != LUA_OK) {
        std::string err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_settop(L, before);
        engine::format_lua_error(ctx, "in a chat middleware", err);
        failed = true;
        if (err.find("ran for more than") != std::string::npos) stopped = true;
        break;
      }
      lua_settop(L, before + 3);  // the message handler and the first two results (nil when missing)
      lua_pushcfunction(L, read_middleware_answer);
      lua_pushvalue(L, tbl);
      lua_pushvalue(L, before + 2);
      lua_pushvalue(L, before + 3);
      if (lua_pcall(L, 3, 2, 0) != LUA_OK) {
        read_failed(to_view(L, -1));
        lua_settop(L, before);
        keep_as_is = true;
        break;
      }
      bool dropped = lua_isboolean(L, -2);
      if (dropped) {
        verdict.kind = MiddlewareVerdict::Kind::Drop;
        if (lua_type(L, -1) == LUA_TSTRING) verdict.reason = std::string(to_view(L, -1));
      }
      lua_settop(L, before);
      if (dropped) break;
    }
    // Both read from the strings the outcome left on the stack, until the line's end.
    std::optional<std::string_view> now_text;
    std::string_view author;
    if (!keep_as_is) {
      lua_pushcfunction(L, read_line_outcome);
      lua_pushvalue(L, tbl);
      if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
        read_failed(to_view(L, -1));
        keep_as_is = true;
      } else {
        if (lua_type(L, -2) == LUA_TSTRING) now_text = to_view(L, -2);
        if (lua_type(L, -1) == LUA_TSTRING) author = to_view(L, -1);
      }
    }
    if (keep_as_is) {
      verdict = MiddlewareVerdict{};
    } else if (verdict.kind == MiddlewareVerdict::Kind::Drop) {
      ++blocked;
      console::console_append(*ctx.shared, 1, "middleware",
                              "blocked " + std::string(author) + ": " +
                                  first_chars(std::string(now_text.value_or(start_text)), 80),
                              verdict.reason);
    } else if (now_text && *now_text != start_text) {
      // A text that is no longer a string leaves the line as it came.
      verdict.kind = MiddlewareVerdict::Kind::Changed;
      verdict.text = std::string(*now_text);
      ++modified;
      console::console_append(*ctx.shared, 0, "middleware", "changed a line to: " + first_chars(verdict.text, 80));
    }
    lua_settop(L, base);
  }
  engine::lift(ctx);
  lua_settop(L, top);
  console::record_run_time(*ctx.shared, std::chrono::duration<double, std::milli>(ctx.clock->now() - start).count(), failed);
  {
    std::lock_guard l(ctx.shared->stats_mu);
    ctx.shared->stats.middleware_in += lines.size();
    ctx.shared->stats.blocked += blocked;
    ctx.shared->stats.modified += modified;
  }
  answer();
}

}  // namespace

msg::Task deliver_lines(ChatLines lines, bool backlog, StreamTitles titles) {
  return {[lines = std::move(lines), backlog, titles = std::move(titles)](PluginContext& ctx) {
    deliver(ctx, lines, backlog, titles);
  }};
}

msg::Task deliver_removed(std::string stream, std::vector<std::string> ids, std::vector<std::string> authors) {
  return {[stream = std::move(stream), ids = std::move(ids), authors = std::move(authors)](PluginContext& ctx) {
    removed(ctx, stream, ids, authors);
  }};
}

msg::Task middleware_pass(ChatLines lines, bool backlog, std::function<void(std::vector<MiddlewareVerdict>)> reply) {
  // A task runs once: its lines go into the pass, which lets them go before it answers.
  return {[lines = std::move(lines), backlog, reply = std::move(reply)](PluginContext& ctx) mutable {
    pass(ctx, std::move(lines), backlog, reply);
  }};
}

}  // namespace tessoray::plugins::chat

namespace tessoray::plugins::api {
extern const Table chats_table{"chats", chat::kFunctions};
}  // namespace tessoray::plugins::api
