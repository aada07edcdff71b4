#include "live/records.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <cmath>

#include "util/json.hpp"

namespace tessoray::live {
namespace json = boost::json;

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
json::value opt(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
json::value opt(const std::optional<std::uint64_t>& n) { return n ? json::value(*n) : json::value(nullptr); }
}  // namespace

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
void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none needs escaping (no control byte, quote or back-slash).
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
      std::uint64_t low = (w - ones * 0x20) & ~w & highs;  // some byte below 0x20
      if (low | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}
void put_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}
void put_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
void put_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  if (t.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}
const char* flag(bool b) { return b ? "true" : "false"; }

void put_message(std::string& out, const ChatMessage& m) {
  out += "{\"id\":";
  put_string(out, m.id);
  out += ",\"streamId\":";
  put_string(out, m.streamId);
  out += ",\"ts\":";
  put_uint(out, m.ts);
  out += ",\"kind\":\"";
  out += kind_name(m.kind);
  out += "\",\"author\":{\"id\":";
  put_string(out, m.author.id);
  out += ",\"name\":";
  put_string(out, m.author.name);
  out += ",\"avatar\":";
  put_opt(out, m.author.avatar);
  out += ",\"owner\":";
  out += flag(m.author.owner);
  out += ",\"moderator\":";
  out += flag(m.author.moderator);
  out += ",\"member\":";
  out += flag(m.author.member);
  out += ",\"verified\":";
  out += flag(m.author.verified);
  out += ",\"memberLabel\":";
  put_opt(out, m.author.memberLabel);
  out += ",\"memberBadge\":";
  put_opt(out, m.author.memberBadge);
  out += "},\"parts\":[";
  bool first = true;
  for (const auto& p : m.parts) {
    if (!first) out.push_back(',');
    first = false;
    if (p.emoji) {
      out += "{\"t\":\"emoji\",\"url\":";
      put_string(out, p.url);
      out += ",\"label\":";
      put_string(out, p.label);
    } else {
      out += "{\"t\":\"text\",\"text\":";
      put_string(out, p.text);
    }
    out.push_back('}');
  }
  out.push_back(']');
  if (m.amountText) {
    out += ",\"amountText\":";
    put_string(out, *m.amountText);
  }
  if (m.amount) {
    out += ",\"amount\":{\"value\":";
    put_double(out, m.amount->value);
    out += ",\"currency\":";
    put_string(out, m.amount->currency);
    out.push_back('}');
  }
  auto opt_member = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":";
    put_string(out, *v);
  };
  opt_member("color", m.color);
  opt_member("textColor", m.textColor);
  opt_member("headline", m.headline);
  opt_member("image", m.image);
  if (m.count) {
    out += ",\"count\":";
    put_uint(out, *m.count);
  }
  out.push_back('}');
}
}  // namespace

std::string chat_batch_text(const ChatBatch& b) {
  std::string out;
  // Most of a message's text is its strings; this guess saves most regrowth.
  out.reserve(64 + b.messages.size() * 700);
  out += "{\"videoId\":";
  put_string(out, b.videoId);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < b.messages.size(); ++i) {
    if (i) out.push_back(',');
    put_message(out, b.messages[i]);
  }
  out += "],\"removedIds\":[";
  for (std::size_t i = 0; i < b.removedIds.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, b.removedIds[i]);
  }
  out += "],\"removedAuthors\":[";
  for (std::size_t i = 0; i < b.removedAuthors.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, b.removedAuthors[i]);
  }
  out += "],\"backlog\":";
  out += flag(b.backlog);
  out.push_back('}');
  return out;
}

std::string to_text(const json::value& v) { return util::write_json(v, util::Layout::Compact, util::KeyOrder::AsBuilt); }

LiveState idle_state(const std::string& video_id) {
  LiveState s;
  s.phase = LivePhase::Idle;
  s.videoId = video_id;
  s.chat = ChatAvailability::Off;
  return s;
}

}  // namespace tessoray::live
