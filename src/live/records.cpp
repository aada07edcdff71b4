/*
 * Turns the chat and stream records into the JSON the pages read, in two ways. The to_json
 * functions build Boost.JSON trees in a fixed key order, which to_text then writes out, while
 * chat_batch_text writes a batch straight into one string through the put_ helpers. Those helpers
 * check no bounds: append first makes room for the worst case worked out by room and message_room,
 * so a new field needs its share there. The two ways must give the same bytes, so a change to a
 * message's keys or their order belongs in both to_json and put_message.
 */
#include "live/records.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json.hpp"

namespace tessoray::live {
namespace json = boost::json;

// The switch has no default, so a compiler that checks enum switches can point at a kind added
// without a name. A value outside the enum falls through to "text". The names go into the JSON
// unescaped by put_message, so they must hold no quote or back-slash.
const char* kind_name(ChatKind k) {
  switch (k) {
    case ChatKind::Text: return "text";
    case ChatKind::SuperChat: return "superChat";
    case ChatKind::SuperSticker: return "superSticker";
    case ChatKind::Member: return "member";
    case ChatKind::Milestone: return "milestone";
    case ChatKind::Gift: return "gift";
    case ChatKind::GiftReceived: return "giftReceived";
    case ChatKind::Jewel: return "jewel";
  }
  return "text";
}

const char* phase_name(LivePhase p) {
  switch (p) {
    case LivePhase::Idle: return "idle";
    case LivePhase::Connecting: return "connecting";
    case LivePhase::Live: return "live";
    case LivePhase::Upcoming: return "upcoming";
    case LivePhase::Ended: return "ended";
    case LivePhase::Error: return "error";
  }
  return "idle";
}

const char* availability_name(ChatAvailability a) {
  switch (a) {
    case ChatAvailability::Off: return "off";
    case ChatAvailability::Connecting: return "connecting";
    case ChatAvailability::On: return "on";
    case ChatAvailability::Limited: return "limited";
    case ChatAvailability::Unavailable: return "unavailable";
  }
  return "off";
}

namespace {
// An empty optional becomes null, so the key stays present in the object.
json::value opt(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
json::value opt(const std::optional<std::uint64_t>& n) { return n ? json::value(*n) : json::value(nullptr); }
}  // namespace

// Two rules for missing values live here: the author's optional fields are written as null, while
// the message's own optional fields are left out altogether. The nested objects and arrays take
// the same `sp` as the outer one, because Boost.JSON moves a container cheaply between equal
// resources but copies it between different ones.
json::value to_json(const ChatMessage& m, json::storage_ptr sp) {
  json::object o(sp);
  o.reserve(14);
  o["id"] = m.id;
  o["streamId"] = m.streamId;
  o["ts"] = m.ts;
  o["kind"] = kind_name(m.kind);
  json::object a(sp);
  a.reserve(9);
  a["id"] = m.author.id;
  a["name"] = m.author.name;
  a["avatar"] = opt(m.author.avatar);
  a["owner"] = m.author.owner;
  a["moderator"] = m.author.moderator;
  a["member"] = m.author.member;
  a["verified"] = m.author.verified;
  a["memberLabel"] = opt(m.author.memberLabel);
  a["memberBadge"] = opt(m.author.memberBadge);
  o["author"] = std::move(a);
  json::array parts(sp);
  parts.reserve(m.parts.size());
  for (const auto& p : m.parts) {
    json::object po(sp);
    if (p.emoji) {
      po["t"] = "emoji";
      po["url"] = p.url;
      po["label"] = p.label;
    } else {
      po["t"] = "text";
      po["text"] = p.text;
    }
    parts.emplace_back(std::move(po));
  }
  o["parts"] = std::move(parts);
  if (m.amountText) o["amountText"] = *m.amountText;
  if (m.amount) {
    json::object am(sp);
    // JSON has no form for infinity or NaN, so such an amount keeps its key with null as the
    // value.
    if (std::isfinite(m.amount->value))
      am["value"] = m.amount->value;
    else
      am["value"] = nullptr;
    am["currency"] = m.amount->currency;
    o["amount"] = std::move(am);
  }
  if (m.color) o["color"] = *m.color;
  if (m.textColor) o["textColor"] = *m.textColor;
  if (m.headline) o["headline"] = *m.headline;
  if (m.image) o["image"] = *m.image;
  if (m.count) o["count"] = *m.count;
  return o;
}

json::value to_json(const std::vector<ChatMessage>& ms, json::storage_ptr sp) {
  json::array arr(sp);
  arr.reserve(ms.size());
  for (const auto& m : ms) arr.push_back(to_json(m, sp));
  return arr;
}

json::value to_json(const ChatBatch& b, json::storage_ptr sp) {
  json::object o(sp);
  o["videoId"] = b.videoId;
  o["messages"] = to_json(b.messages, sp);
  json::array ids(sp), authors(sp);
  for (const auto& s : b.removedIds) ids.emplace_back(s);
  for (const auto& s : b.removedAuthors) authors.emplace_back(s);
  o["removedIds"] = std::move(ids);
  o["removedAuthors"] = std::move(authors);
  o["backlog"] = b.backlog;
  return o;
}

// Unlike a message's, a state's keys are always written, with null for what isn't known, so a page
// can replace its old state whole without stale values.
json::value to_json(const LiveState& s) {
  json::object o;
  o.reserve(19);
  o["phase"] = phase_name(s.phase);
  o["videoId"] = opt(s.videoId);
  o["title"] = opt(s.title);
  o["channelId"] = opt(s.channelId);
  o["channelName"] = opt(s.channelName);
  o["thumbnail"] = opt(s.thumbnail);
  o["startedAt"] = opt(s.startedAt);
  o["scheduledAt"] = opt(s.scheduledAt);
  o["viewers"] = opt(s.viewers);
  o["peakViewers"] = s.peakViewers;
  o["likes"] = opt(s.likes);
  o["totalViews"] = opt(s.totalViews);
  o["subscribersText"] = opt(s.subscribersText);
  o["chat"] = availability_name(s.chat);
  o["chatNote"] = opt(s.chatNote);
  o["updatedAt"] = opt(s.updatedAt);
  json::array h;
  h.reserve(s.history.size());
  // A point becomes a two-element array: time 1000 with 25 viewers gives [1000,25].
  for (const auto& [t, v] : s.history) h.push_back(json::array{t, v});
  o["history"] = std::move(h);
  o["error"] = opt(s.error);
  json::object d;
  d["requests"] = s.diag.requests;
  d["lastError"] = opt(s.diag.lastError);
  d["chatIntervalMs"] = opt(s.diag.chatIntervalMs);
  d["metadataIntervalMs"] = opt(s.diag.metadataIntervalMs);
  d["chatView"] = opt(s.diag.chatView);
  o["diag"] = std::move(d);
  return o;
}

namespace {
// The page text is written through a pointer into room made beforehand for the most a record
// can take (every byte escaped as \u00XX), one record at a time: no check per piece.
template <std::size_t N>
char* put_lit(char* p, const char (&lit)[N]) {
  // The array length counts the closing zero byte, so N - 1 leaves it out of the text.
  std::memcpy(p, lit, N - 1);
  return p + (N - 1);
}
char* put_raw(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
std::size_t room(const std::string& s) { return 6 * s.size() + 2; }
std::size_t room(const std::optional<std::string>& s) { return s ? room(*s) : 4; }

char* put_escape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\t': *p++ = 't'; break;
    case '\n': *p++ = 'n'; break;
    case '\f': *p++ = 'f'; break;
    case '\r': *p++ = 'r'; break;
    default:
      p = put_lit(p, "u00");
      *p++ = hex[c >> 4];
      *p++ = hex[c & 0xF];
  }
  return p;
}

// Writes `s` quoted and escaped. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as
// it is and its validity isn't checked.
char* put_string(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, copied as they are read, up to the first that needs escaping (a
  // control byte, a quote or a back-slash). The room made for every byte escaped leaves space
  // for the whole block.
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  while (i + 16 <= s.size()) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The unsigned maximum of a byte and 0x1F equals 0x1F just when the byte is 0x1F or less. A
    // signed comparison would also catch the bytes from 0x80 up, which need no escape.
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if (mask == 0) {
      p += 16;
      i += 16;
      continue;
    }
    // The lowest set bit is the first byte to escape. With a quote at index 5, five copied bytes
    // are kept, the escape overwrites the copy from there on, and the next block starts at index
    // 6.
    auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    p += k;
    i += k;
    p = put_escape(p, static_cast<unsigned char>(s[i++]));
  }
#endif
  // Handles the last bytes, fewer than sixteen, or the whole string where SSE2 isn't available.
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') *p++ = static_cast<char>(c);
    else p = put_escape(p, c);
  }
  *p++ = '"';
  return p;
}
char* put_opt(char* p, const std::optional<std::string>& s) { return s ? put_string(p, *s) : put_lit(p, "null"); }
// The largest 64-bit number has 20 digits, so 24 characters are enough and the error code needs no
// check.
char* put_uint(char* p, std::uint64_t n) { return std::to_chars(p, p + 24, n).ptr; }
char* put_double(char* p, double d) {
  if (!std::isfinite(d)) return put_lit(p, "null");
  char* end = std::to_chars(p, p + 64, d).ptr;
  // to_chars writes 5.0 as "5"; the added ".0" keeps it a floating-point number in the text, as
  // the tree's writer does. Text that already has a point or an exponent is left alone.
  if (std::string_view(p, static_cast<std::size_t>(end - p)).find_first_of(".eEn") == std::string_view::npos)
    end = put_lit(end, ".0");
  return end;
}
char* put_flag(char* p, bool b) { return b ? put_lit(p, "true") : put_lit(p, "false"); }

// The most a message's text can take.
std::size_t message_room(const ChatMessage& m) {
  // The 512 covers what has no term of its own: the fixed keys and punctuation, the kind, the
  // flags, the time and the count. A part's 48 covers its keys, braces and comma. Strings that a
  // part won't write are counted too, which costs room but no correctness.
  std::size_t n = 512 + room(m.id) + room(m.streamId) + room(m.author.id) + room(m.author.name) +
                  room(m.author.avatar) + room(m.author.memberLabel) + room(m.author.memberBadge) + room(m.amountText) +
                  room(m.color) + room(m.textColor) + room(m.headline) + room(m.image) +
                  (m.amount ? 96 + room(m.amount->currency) : 0);
  for (const auto& p : m.parts) n += 48 + room(p.text) + room(p.url) + room(p.label);
  return n;
}

char* put_message(char* p, const ChatMessage& m) {
  p = put_lit(p, "{\"id\":");
  p = put_string(p, m.id);
  p = put_lit(p, ",\"streamId\":");
  p = put_string(p, m.streamId);
  p = put_lit(p, ",\"ts\":");
  p = put_uint(p, m.ts);
  p = put_lit(p, ",\"kind\":\"");
  p = put_raw(p, kind_name(m.kind));
  p = put_lit(p, "\",\"author\":{\"id\":");
  p = put_string(p, m.author.id);
  p = put_lit(p, ",\"name\":");
  p = put_string(p, m.author.name);
  p = put_lit(p, ",\"avatar\":");
  p = put_opt(p, m.author.avatar);
  p = put_lit(p, ",\"owner\":");
  p = put_flag(p, m.author.owner);
  p = put_lit(p, ",\"moderator\":");
  p = put_flag(p, m.author.moderator);
  p = put_lit(p, ",\"member\":");
  p = put_flag(p, m.author.member);
  p = put_lit(p, ",\"verified\":");
  p = put_flag(p, m.author.verified);
  p = put_lit(p, ",\"memberLabel\":");
  p = put_opt(p, m.author.memberLabel);
  p = put_lit(p, ",\"memberBadge\":");
  p = put_opt(p, m.author.memberBadge);
  p = put_lit(p, "},\"parts\":[");
  bool first = true;
  for (const auto& part : m.parts) {
    // The comma goes before an item, not after it, so an empty list gives [] and the last item has
    // none behind it.
    if (!first) *p++ = ',';
    first = false;
    if (part.emoji) {
      p = put_lit(p, "{\"t\":\"emoji\",\"url\":");
      p = put_string(p, part.url);
      p = put_lit(p, ",\"label\":");
      p = put_string(p, part.label);
    } else {
      p = put_lit(p, "{\"t\":\"text\",\"text\":");
      p = put_string(p, part.text);
    }
    *p++ = '}';
  }
  *p++ = ']';
  if (m.amountText) {
    p = put_lit(p, ",\"amountText\":");
    p = put_string(p, *m.amountText);
  }
  if (m.amount) {
    p = put_lit(p, ",\"amount\":{\"value\":");
    p = put_double(p, m.amount->value);
    p = put_lit(p, ",\"currency\":");
    p = put_string(p, m.amount->currency);
    *p++ = '}';
  }
  // Writes nothing for an empty optional, as to_json does. It moves the outer `p` by reference,
  // and the calls below must keep to_json's key order.
  auto opt_member = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    p = put_lit(p, ",\"");
    p = put_raw(p, key);
    p = put_lit(p, "\":");
    p = put_string(p, *v);
  };
  opt_member("color", m.color);
  opt_member("textColor", m.textColor);
  opt_member("headline", m.headline);
  opt_member("image", m.image);
  if (m.count) {
    p = put_lit(p, ",\"count\":");
    p = put_uint(p, *m.count);
  }
  *p++ = '}';
  return p;
}

// Makes room for `most` more bytes of `out` and lets `f` write them from their start; `f`
// gives the end of what it wrote.
template <class F>
void append(std::string& out, std::size_t most, F&& f) {
  // The callback gets the start of the whole string, so `f` is sent past the old text and the
  // length given back is the new total. With 100 bytes there and 40 written, the size becomes 140
  // and the unused room is dropped.
  const std::size_t from = out.size();
  out.resize_and_overwrite(from + most, [&](char* p, std::size_t) { return static_cast<std::size_t>(f(p + from) - p); });
}

void put_list(std::string& out, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    append(out, room(list[i]) + 1, [&](char* p) {
      if (i) *p++ = ',';
      return put_string(p, list[i]);
    });
}
}  // namespace

// Writes the envelope and the items in turn, asking for room per item, so one huge message doesn't
// raise the estimate for the others. An empty batch still has its three arrays, each as [].
std::string chat_batch_text(const ChatBatch& b) {
  std::string out;
  // Most of a message's text is its strings; this guess saves most regrowth.
  out.reserve(64 + b.messages.size() * 700);
  append(out, 32 + room(b.videoId), [&](char* p) {
    p = put_lit(p, "{\"videoId\":");
    p = put_string(p, b.videoId);
    return put_lit(p, ",\"messages\":[");
  });
  for (std::size_t i = 0; i < b.messages.size(); ++i)
    append(out, 1 + message_room(b.messages[i]), [&](char* p) {
      if (i) *p++ = ',';
      return put_message(p, b.messages[i]);
    });
  out += "],\"removedIds\":[";
  put_list(out, b.removedIds);
  out += "],\"removedAuthors\":[";
  put_list(out, b.removedAuthors);
  out += "],\"backlog\":";
  out += b.backlog ? "true" : "false";
  out.push_back('}');
  return out;
}

std::string to_text(const json::value& v) { return util::write_json(v, util::Layout::Compact, util::KeyOrder::AsBuilt); }

// Keeps just the video id; everything else stays at its default, so old titles, viewers and errors
// don't linger.
LiveState idle_state(const std::string& video_id) {
  LiveState s;
  s.phase = LivePhase::Idle;
  s.videoId = video_id;
  s.chat = ChatAvailability::Off;
  return s;
}

}  // namespace tessoray::live
