#include "points/chat.hpp"

#include <limits>

#include "points/change.hpp"

namespace tessoray::points {

namespace {

// What a line earns by the rules, before the cool-down; its reason.
struct Award {
  std::int64_t amount = 0;
  const char* reason = nullptr;
};

Award award_of(const live::ChatMessage& m, const Rules& r) {
  using K = live::ChatKind;
  switch (m.kind) {
    case K::Text: return {r.chat, "chatting"};
    case K::SuperChat:
    case K::SuperSticker: return {r.super_chat, "Super Chat"};
    case K::Member:
    case K::Milestone: return {r.member, "membership"};
    // Rules read from the file are not bounded: the product saturates instead of overflowing.
    case K::Gift: return {sat_mul(r.gift, m.count ? static_cast<std::int64_t>(*m.count) : 1), "gifted memberships"};
    case K::GiftReceived:
    case K::Jewel: return {};
  }
  return {};
}

// True when the viewer's text line may earn now; notes its time either way it passes.
bool cooldown_passed(PointsStore& s, const std::string& key, std::uint64_t ts, std::uint64_t every_secs) {
  std::uint64_t wait_ms;
  if (__builtin_mul_overflow(every_secs, std::uint64_t{1000}, &wait_ms)) wait_ms = std::numeric_limits<std::uint64_t>::max();
  std::lock_guard l(s.cooldown_mu);
  auto& table = s.chat_cooldown;
  if (!table.empty()) {
    auto it = table.find(key);
    if (it != table.end()) {
      std::uint64_t since = ts > it->second ? ts - it->second : 0;
      if (since < wait_ms) return false;
      it->second = ts;
      return true;
    }
  }
  if (table.size() > kCooldownEntries) table.clear();
  table[key] = ts;
  return true;
}

}  // namespace

void registry_pass(ViewerStore& viewers, const live::ChatBatch& batch) {
  bool applied = false;
  {
    std::lock_guard l(viewers.registry_mu);
    auto& reg = viewers.registry;
    for (const auto& m : batch.messages) {
      if (m.streamId == kSimulatorStream) continue;
      auto key = viewer_key(m.author.id, m.author.name);
      if (key.empty()) continue;
      auto it = reg.find(key);
      if (it == reg.end()) {
        if (reg.size() >= kMaxViewers) continue;
        Viewer v;
        v.id = m.author.id;
        v.first_seen = m.ts;
        it = reg.emplace(std::move(key), std::move(v)).first;
      }
      Viewer& v = it->second;
      v.name = m.author.name;
      if (m.author.avatar) v.avatar = *m.author.avatar;
      if (m.ts > v.last_seen) v.last_seen = m.ts;
      if (v.messages < std::numeric_limits<std::uint64_t>::max()) ++v.messages;
      if (v.last_stream != m.streamId) {
        if (v.streams < std::numeric_limits<std::uint32_t>::max()) ++v.streams;
        v.last_stream = m.streamId;
      }
      v.member = m.author.member;
      v.moderator = m.author.moderator;
      if ((m.kind == live::ChatKind::SuperChat || m.kind == live::ChatKind::SuperSticker) &&
          v.super_chats < std::numeric_limits<std::uint32_t>::max())
        ++v.super_chats;
      applied = true;
    }
  }
  if (applied) spawn_save_viewers(viewers);
}

void points_pass(PointsStore& points, const live::ChatBatch& batch) {
  Rules rules = rules_snapshot(points);
  if (!rules.enabled) return;
  for (const auto& m : batch.messages) {
    if (m.streamId == kSimulatorStream) continue;
    auto key = viewer_key(m.author.id, m.author.name);
    // An empty key is no viewer: the change would refuse it.
    if (key.empty()) continue;
    Award a = award_of(m, rules);
    if (!a.reason) continue;
    if (m.kind == live::ChatKind::Text && !cooldown_passed(points, key, m.ts, rules.chat_every_secs)) continue;
    if (a.amount < 1) continue;
    // A refused award (a full book) is simply lost.
    (void)change(points, key, m.author.name, a.amount, a.reason);
  }
}

void file_chat(ViewerStore& viewers, PointsStore& points, const live::ChatBatch& batch) {
  if (batch.backlog || batch.messages.empty()) return;
  registry_pass(viewers, batch);
  points_pass(points, batch);
}

}  // namespace tessoray::points
