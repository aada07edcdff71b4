#include "points/chat.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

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

// Keys of a batch's lines, made once, outside every lock; empty for a line that touches no
// book (the simulator's, or one without a viewer).
std::vector<std::string> keys_of(const live::ChatBatch& batch) {
  std::vector<std::string> keys;
  keys.reserve(batch.messages.size());
  for (const auto& m : batch.messages)
    keys.push_back(m.streamId == kSimulatorStream ? std::string() : viewer_key(m.author.id, m.author.name));
  return keys;
}

}  // namespace

void registry_pass(ViewerStore& viewers, const live::ChatBatch& batch, const std::vector<std::string>& keys) {
  const std::size_t n = batch.messages.size();
  // The viewers are found side by side with other streams' batches (a shared hold); the
  // changes are made in one exclusive hold, with what was found as long as nothing was erased
  // meanwhile (an entry that was found stays where it is).
  std::vector<ViewerMap::value_type*> found(n, nullptr);
  std::uint64_t erasures;
  {
    auto l = viewers.read_hold();
    erasures = viewers.erasures;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i].empty()) continue;
      auto it = viewers.registry.find(keys[i]);
      if (it != viewers.registry.end()) found[i] = &*it;
    }
  }
  bool applied = false;
  // Batches of other streams that come meanwhile are filed under the same hold.
  viewers.batch_holds.run([&] {
    auto& reg = viewers.registry;
    bool stale = viewers.erasures != erasures;
    // The hold may be another stream's thread, whose cache holds none of these entries: their
    // reads are started side by side first instead of waited for one after the other.
    if (!stale)
      for (auto* e : found) prefetch_entry(e);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& key = keys[i];
      if (key.empty()) continue;
      const auto& m = batch.messages[i];
      ViewerMap::value_type* entry = stale ? nullptr : found[i];
      bool fresh = false;
      if (!entry) {
        auto it = reg.find(key);
        if (it == reg.end()) {
          if (reg.size() >= kMaxViewers) continue;
          viewers.shadow.keep(key, nullptr);
          Viewer made;
          made.id = m.author.id;
          made.first_seen = m.ts;
          it = reg.emplace(key, std::move(made)).first;
          fresh = true;
        } else {
          viewers.shadow.keep(key, &it->second);
        }
        entry = &*it;
      } else {
        viewers.shadow.keep(key, &entry->second);
      }
      Viewer* v = &entry->second;
      // The name index hears of a new viewer once it has its name, and of a rename around it.
      if (v->name != m.author.name) {
        if (!fresh) viewers.names.remove(*entry);
        v->name = m.author.name;
        if (!fresh) viewers.names.add(*entry);
      }
      if (fresh) viewers.names.add(*entry);
      if (m.author.avatar && v->avatar != m.author.avatar) v->avatar = *m.author.avatar;
      if (m.ts > v->last_seen) v->last_seen = m.ts;
      if (v->messages < std::numeric_limits<std::uint64_t>::max()) ++v->messages;
      if (v->last_stream != m.streamId) {
        if (v->streams < std::numeric_limits<std::uint32_t>::max()) ++v->streams;
        v->last_stream = m.streamId;
      }
      v->member = m.author.member;
      v->moderator = m.author.moderator;
      if ((m.kind == live::ChatKind::SuperChat || m.kind == live::ChatKind::SuperSticker) &&
          v->super_chats < std::numeric_limits<std::uint32_t>::max())
        ++v->super_chats;
      applied = true;
    }
  }, [&viewers] { return viewers.change_hold(); });
  if (applied) spawn_save_viewers(viewers);
}

void points_pass(PointsStore& points, const live::ChatBatch& batch, const std::vector<std::string>& keys) {
  Rules rules = rules_snapshot(points);
  if (!rules.enabled) return;
  std::uint64_t wait_ms;
  if (__builtin_mul_overflow(rules.chat_every_secs, std::uint64_t{1000}, &wait_ms))
    wait_ms = std::numeric_limits<std::uint64_t>::max();
  std::vector<ChangeAsk> asks;
  asks.reserve(batch.messages.size());
  {
    // The batch's cool-down checks under one hold, line after line.
    auto l = points.cooldown_hold();
    auto& table = points.chat_cooldown;
    for (std::size_t i = 0; i < batch.messages.size(); ++i) {
      // An empty key is no viewer: the change would refuse it.
      if (keys[i].empty()) continue;
      const auto& m = batch.messages[i];
      Award a = award_of(m, rules);
      if (!a.reason) continue;
      if (m.kind == live::ChatKind::Text) {
        auto it = table.empty() ? table.end() : table.find(keys[i]);
        if (it != table.end()) {
          std::uint64_t since = m.ts > it->second ? m.ts - it->second : 0;
          if (since < wait_ms) continue;
          it->second = m.ts;
        } else {
          if (table.size() > kCooldownEntries) table.clear();
          table.emplace(keys[i], m.ts);
        }
      }
      if (a.amount < 1) continue;
      asks.push_back({&keys[i], &m.author.name, a.amount, a.reason});
    }
  }
  // A refused award (a full book) is simply lost.
  change_many(points, asks);
}

void registry_pass(ViewerStore& viewers, const live::ChatBatch& batch) { registry_pass(viewers, batch, keys_of(batch)); }
void points_pass(PointsStore& points, const live::ChatBatch& batch) { points_pass(points, batch, keys_of(batch)); }

void file_chat(ViewerStore& viewers, PointsStore& points, const live::ChatBatch& batch) {
  if (batch.backlog || batch.messages.empty()) return;
  auto keys = keys_of(batch);
  registry_pass(viewers, batch, keys);
  points_pass(points, batch, keys);
}

}  // namespace tessoray::points
