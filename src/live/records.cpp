#include "live/records.hpp"

#include <boost/json.hpp>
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

std::string to_text(const json::value& v) { return util::write_json(v, util::Layout::Compact, util::KeyOrder::AsBuilt); }

LiveState idle_state(const std::string& video_id) {
  LiveState s;
  s.phase = LivePhase::Idle;
  s.videoId = video_id;
  s.chat = ChatAvailability::Off;
  return s;
}

}  // namespace tessoray::live
