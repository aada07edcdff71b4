/*
 * Turns chat messages and stream states into the values plugins see, and filters, counts and draws
 * from lists of messages. A message takes one of two routes: chat_to_value builds JSON, while
 * ChatTables builds a Lua table directly. The second keeps an array of ready-made strings on the
 * Lua stack and refills its two stream slots when the stream or title changes, so its constructor
 * has to succeed before push can work. match yields copies of the messages that pass a query, in a
 * form that tally_authors and random_picks accept.
 */
#include "plugins/api/chat_values.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cwctype>
#include <locale>
#include <random>

#include "util/text.hpp"

namespace tessoray::plugins::chat {

namespace json = boost::json;

// There is no default case, so a compiler can warn about a kind left out; the last return covers
// values outside the enum. match compares q.kinds with these same words.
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

// Parts are joined with nothing between them, and an emoji gives its label: "hi " and an emoji
// labelled ":wave:" read "hi :wave:".
std::string message_text(const live::ChatMessage& m) {
  std::string out;
  for (const auto& p : m.parts) out += p.emoji ? p.label : p.text;
  return out;
}

namespace {
json::value opt_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
}  // namespace

// Unknown author details are written as null, while missing message details such as amount or
// color are left out. push_chat_body builds the same members for Lua, so a change to one has to be
// made in the other to keep them alike.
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
    // JSON has no infinity or NaN, so such an amount becomes null and keeps its currency.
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

// A single plain part is returned as a view into m, without a copy; otherwise the view points into
// scratch. Both have to outlive the result, and using scratch again ends an earlier view.
std::string_view message_text_view(const live::ChatMessage& m, std::string& scratch) {
  if (m.parts.size() == 1 && !m.parts.front().emoji) return m.parts.front().text;
  scratch = message_text(m);
  return scratch;
}

namespace {

// Slots of the names array: the member names in the order the tables get them, the kind
// names, then the current stream's id and title.
enum Name : int {
  // Slots start at 1 as Lua arrays do: member names take 1 to 24, kinds 25 to 32, the stream's id
  // 33 and its title 34.
  kId = 1, kStream, kStreamTitle, kTs, kKind, kText, kAuthor, kName, kAvatar, kIsOwner, kIsMod, kIsMember,
  kIsVerified, kMemberLabel, kMemberBadge, kAmount, kValue, kCurrency, kAmountText, kHeadline, kCount, kColor,
  kBacklog, kSimulated,
  kKindNames,  // eight of them, in ChatKind's order
  kStreamValue = kKindNames + 8,
  kTitleValue,
  kNameSlots = kTitleValue
};

constexpr const char* kMemberNames[] = {"id",           "stream",       "stream_title", "ts",         "kind",
                                        "text",         "author",       "name",         "avatar",     "is_owner",
                                        "is_mod",       "is_member",    "is_verified",  "member_label",
                                        "member_badge", "amount",       "value",        "currency",   "amount_text",
                                        "headline",     "count",        "color",        "backlog",    "simulated"};
// Catches a name added on one side only (24 == 25 - 1), but not two names swapped, which would
// file values under the wrong member.
static_assert(std::size(kMemberNames) == kKindNames - 1);
constexpr live::ChatKind kKinds[] = {live::ChatKind::Text,     live::ChatKind::SuperChat, live::ChatKind::SuperSticker,
                                     live::ChatKind::Member,   live::ChatKind::Milestone, live::ChatKind::Gift,
                                     live::ChatKind::GiftReceived, live::ChatKind::Jewel};

// Allocates and so may raise, which is why the constructor calls it through lua_pcall. The array
// keeps the strings alive, and later messages fetch them by number.
int make_names(lua_State* L) {
  lua_createtable(L, kNameSlots, 0);
  int i = 1;
  for (const char* n : kMemberNames) {
    lua_pushstring(L, n);
    lua_rawseti(L, -2, i++);
  }
  for (auto k : kKinds) {
    lua_pushstring(L, plugin_kind_name(k));
    // The slot follows from the enum value, not the place in kKinds: value 1 goes to 26. A value
    // of 8 would land on kStreamValue, so a new kind needs the 8 in Name raised too.
    lua_rawseti(L, -2, kKindNames + static_cast<int>(k));
  }
  // The value slots exist from the start, so that filling them never grows the array.
  lua_pushboolean(L, 0);
  lua_rawseti(L, -2, kStreamValue);
  lua_pushboolean(L, 0);
  lua_rawseti(L, -2, kTitleValue);
  return 1;
}

// Borrows everything it points to, which has to last for the one lua_pcall in push.
struct PushArgs {
  const live::ChatMessage* m;
  std::string_view text;
  const std::string* title;  // the stream's title when the stream slots are to be filled
  bool fill_stream;
  bool backlog;
};

// The tables are built with raw sets under the names' own strings, in the same order and
// with the same sizes as before, so that a plugin sees the same tables (and the same order
// of their members) as it would from lua_setfield.
constexpr int kNames = 2;
void key(lua_State* L, int name) { lua_rawgeti(L, kNames, name); }
// The table to fill must be on top. Once key and value are pushed it lies at -3, and the raw set
// pops both, leaving it on top again.
void set_text(lua_State* L, int name, std::string_view v) {
  key(L, name);
  lua_pushlstring(L, v.data(), v.size());
  lua_rawset(L, -3);
}
void set_bool(lua_State* L, int name, bool v) {
  key(L, name);
  lua_pushboolean(L, v);
  lua_rawset(L, -3);
}
void set_slot(lua_State* L, int name, int slot) {
  key(L, name);
  lua_rawgeti(L, kNames, slot);
  lua_rawset(L, -3);
}

// Runs under lua_pcall, where a memory error may jump out without running destructors, so no local
// here owns memory. Argument 1 is the PushArgs, argument 2 the names array.
int push_chat_body(lua_State* L) {
  const auto& a = *static_cast<const PushArgs*>(lua_touserdata(L, 1));
  const auto& m = *a.m;
  if (a.fill_stream) {
    lua_pushlstring(L, m.streamId.data(), m.streamId.size());
    lua_rawseti(L, kNames, kStreamValue);
    if (a.title) lua_pushlstring(L, a.title->data(), a.title->size());
    else lua_pushboolean(L, 0);
    lua_rawseti(L, kNames, kTitleValue);
  }
  lua_createtable(L, 0, 16);
  set_text(L, kId, m.id);
  set_slot(L, kStream, kStreamValue);
  // A slot holding false means no title. The title is on the stack before its key, so lua_insert
  // swaps them into the key, value order lua_rawset needs.
  if (lua_rawgeti(L, kNames, kTitleValue) == LUA_TSTRING) {
    key(L, kStreamTitle);
    lua_insert(L, -2);
    lua_rawset(L, -3);
  } else {
    lua_pop(L, 1);
  }
  key(L, kTs);
  lua_pushinteger(L, static_cast<lua_Integer>(m.ts));
  lua_rawset(L, -3);
  set_slot(L, kKind, kKindNames + static_cast<int>(m.kind));
  set_text(L, kText, a.text);
  key(L, kAuthor);
  // The "author" key waits beneath this table while the helpers fill it; the closing lua_rawset
  // then finds message table, key and author table in the right order.
  lua_createtable(L, 0, 9);
  set_text(L, kId, m.author.id);
  set_text(L, kName, m.author.name);
  if (m.author.avatar) set_text(L, kAvatar, *m.author.avatar);
  set_bool(L, kIsOwner, m.author.owner);
  set_bool(L, kIsMod, m.author.moderator);
  set_bool(L, kIsMember, m.author.member);
  set_bool(L, kIsVerified, m.author.verified);
  if (m.author.memberLabel) set_text(L, kMemberLabel, *m.author.memberLabel);
  if (m.author.memberBadge) set_text(L, kMemberBadge, *m.author.memberBadge);
  lua_rawset(L, -3);
  if (m.amount) {
    key(L, kAmount);
    lua_createtable(L, 0, 2);
    // A non-finite value is left out of the table, where chat_to_value writes null.
    if (std::isfinite(m.amount->value)) {
      key(L, kValue);
      lua_pushnumber(L, m.amount->value);
      lua_rawset(L, -3);
    }
    set_text(L, kCurrency, m.amount->currency);
    lua_rawset(L, -3);
  }
  if (m.amountText) set_text(L, kAmountText, *m.amountText);
  if (m.headline) set_text(L, kHeadline, *m.headline);
  if (m.count) {
    key(L, kCount);
    lua_pushinteger(L, static_cast<lua_Integer>(*m.count));
    lua_rawset(L, -3);
  }
  if (m.color) set_text(L, kColor, *m.color);
  set_bool(L, kBacklog, a.backlog);
  set_bool(L, kSimulated, m.streamId == "simulator");
  return 1;
}

}  // namespace

// Leaves the names array on the stack and remembers its absolute index, so that slot must stay in
// place while push is used. A failure returns before names_ is set, with the stack as it was.
ChatTables::ChatTables(lua_State* L) : L_(L) {
  if (!lua_checkstack(L, 2)) return;
  lua_pushcfunction(L, make_names);
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return;
  }
  names_ = lua_gettop(L);
}

// On true the new table is on top of the stack; on false nothing is left there.
bool ChatTables::push(const live::ChatMessage& m, std::string_view text, const std::string* title, bool backlog) {
  if (names_ == 0 || !lua_checkstack(L_, 8)) return false;
  // Refills for the first message, another stream or a changed title. Presence is compared before
  // the text, so *title_ is read only when it holds a value.
  bool fill = !have_stream_ || m.streamId != stream_ || (title != nullptr) != title_.has_value() ||
              (title && *title != *title_);
  PushArgs a{&m, text, title, fill, backlog};
  lua_pushcfunction(L_, push_chat_body);
  lua_pushlightuserdata(L_, &a);
  lua_pushvalue(L_, names_);
  if (lua_pcall(L_, 2, 1, 0) != LUA_OK) {
    lua_pop(L_, 1);
    // The slots may hold this line's stream or the last one's: fill them again next time.
    have_stream_ = false;
    return false;
  }
  if (fill) {
    have_stream_ = true;
    stream_ = m.streamId;
    title_ = title ? std::optional<std::string>(*title) : std::nullopt;
  }
  return true;
}

json::object stream_to_value(const live::LiveState& s) {
  // null means unknown, which keeps it apart from a real count of 0.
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
  // Streams without a number are skipped: 120, unknown and 30 give 150. If none has one, the
  // result is null rather than 0.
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

// Streams lacking an id or a title are skipped, and for a repeated id emplace keeps the first
// title.
std::map<std::string, std::string> stream_titles(const std::vector<live::LiveState>& streams) {
  std::map<std::string, std::string> out;
  for (auto& s : streams)
    if (s.videoId && s.title) out.emplace(*s.videoId, *s.title);
  return out;
}

// ---- text ----

namespace {

// The locale is static because the returned facet belongs to it. std::locale throws for a name the
// system lacks, so the next is tried; the classic locale at the end may leave letters beyond ASCII
// unchanged.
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

}  // namespace

std::string strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

// ASCII is lowered without the locale; other characters are decoded, lowered and encoded again.
// The result may differ in byte length from the input, so offsets don't carry over.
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
    // A sequence that spells no scalar value (a stray byte, a surrogate, past U+10FFFF) is
    // kept as it is; an overlong form is read for the character it spells.
    const auto ch = util::decode_utf8_loose(s, i);
    if (ch.stray || (ch.value >= 0xD800 && ch.value <= 0xDFFF) || ch.value > 0x10FFFF)
      out.append(s.substr(i, ch.length));
    else
      util::append_utf8(out, static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(ch.value))));
    i += ch.length;
  }
  return out;
}

// ---- matching ----

std::vector<live::ChatMessage> match(const ChatQuery& q, const std::vector<live::ChatMessage>& snapshot,
                                     std::int64_t now_ms) {
  std::optional<std::string> author;
  // Lowered once for all messages. q.contains and q.exclude are compared as they come, so the
  // caller has to pass them in lower case, and excluded names without a leading @.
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
    // since is in seconds and ts in milliseconds: with now_ms 100000 and since 30, messages from
    // 70000 on stay.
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
// Without an id the name stands in. The reference points into the message, so random_picks copies
// the key before it erases candidates.
const std::string& author_key(const live::ChatMessage& m) { return m.author.id.empty() ? m.author.name : m.author.id; }
}  // namespace

// latest is the last match in the given order, whatever its timestamp. The stable sort keeps equal
// counts in order of first appearance: Ann, Bob, Bob, Ann, Cy gives Ann 2, Bob 2, Cy 1.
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

// n has to be at least 1, as n - 1 wraps for 0; random_picks asks only from 2 up. Each thread has
// its own generator, so no lock is needed.
std::size_t fair_draw(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// Draws without putting back, so the result is shorter than wanted when candidates run out.
std::vector<live::ChatMessage> random_picks(std::vector<live::ChatMessage> candidates, std::size_t wanted,
                                            bool unique_author, const Draw& draw) {
  // The remainder keeps the index in range whatever draw returns.
  auto pick = [&](std::size_t n) -> std::size_t { return n < 2 ? 0 : draw(n) % n; };
  std::vector<live::ChatMessage> out;
  while (out.size() < wanted && !candidates.empty()) {
    // Draws an author first, then one of their messages, so with an even draw 10 messages give no
    // better chance than 1. Then all of that author's messages leave, so nobody is picked twice.
    if (unique_author) {
      std::vector<std::string> keys;
      for (auto& c : candidates) keys.push_back(author_key(c));
      // std::unique drops only neighbouring duplicates, so the keys are sorted first.
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::string key = keys[pick(keys.size())];
      std::vector<std::size_t> theirs;
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (author_key(candidates[i]) == key) theirs.push_back(i);
      out.push_back(candidates[theirs[pick(theirs.size())]]);
      std::erase_if(candidates, [&](auto& c) { return author_key(c) == key; });
    } else {
      // Here each message is a ticket: with an even draw, an author of 3 out of 4 messages comes
      // first 3 times in 4.
      auto i = pick(candidates.size());
      out.push_back(std::move(candidates[i]));
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return out;
}

}  // namespace tessoray::plugins::chat
