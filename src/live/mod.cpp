/*
 * Keeps the followed streams and their recent chat, and reports changes outward. A change is made
 * under `reg.mu`, then told to the sink and after it the hook once that lock is released, so
 * neither runs while the registry is held. Starting a stream stores a fresh entry with a new token
 * and spawns its session; chat is accepted only with the token the entry still holds, which shuts
 * out a replaced session.
 */
#include "live/mod.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <functional>
#include <string_view>

#include "core/lib.hpp"
#include "live/session.hpp"

namespace tessoray::live {
namespace asio = boost::asio;
namespace json = boost::json;

void LiveStreams::set_hook(std::shared_ptr<LiveHook> hook) {
  std::unique_lock l(hook_mu_);
  hook_ = std::move(hook);
}

// Hands out a shared copy, so a hook replaced meanwhile stays alive until the caller is done with
// it, with no lock held during the call. Null when none is installed.
std::shared_ptr<LiveHook> listener(LiveStreams& reg) {
  std::shared_lock l(reg.hook_mu_);
  return reg.hook_;
}

namespace {
std::size_t key_hash(const std::string& s) { return std::hash<std::string_view>()(s); }
}  // namespace

void RecentChat::push(const ChatMessage& m) {
  const Keys keys{key_hash(m.id), key_hash(m.author.id)};
  // Slots emptied by a removal are refilled before the ring grows or overwrites anything.
  if (count_ < slots_.size()) {
    slot(count_) = m;
    keys_[at(count_++)] = keys;
    return;
  }
  if (slots_.size() < kChatKeep) {
    // The ring turns only once full, so until then its physical end is the newest.
    if (slots_.empty()) {
      // Reserving the full size up front means neither vector reallocates as the ring fills.
      slots_.reserve(kChatKeep);
      keys_.reserve(kChatKeep);
    }
    slots_.push_back(m);
    keys_.push_back(keys);
    ++count_;
    return;
  }
  slot(0) = m;  // the oldest gives its slot to the newest
  keys_[head_] = keys;
  // The slot just written becomes the last position: with 300 slots and `head_` at 299, the head
  // wraps to 0 and slot 299 is now the newest.
  head_ = (head_ + 1) % slots_.size();
}

// Compacts in one pass, oldest to newest. An id that matches nothing is harmless, and two empty
// lists return before any hashing.
void RecentChat::remove(const std::vector<std::string>& ids, const std::vector<std::string>& authors) {
  if (ids.empty() && authors.empty()) return;
  std::vector<std::size_t> id_keys, author_keys;
  for (const auto& s : ids) id_keys.push_back(key_hash(s));
  for (const auto& s : authors) author_keys.push_back(key_hash(s));
  auto named = [](const std::vector<std::size_t>& keys, const std::vector<std::string>& list, std::size_t key,
                  const std::string& s) {
    // The hash only screens; the string comparison decides, since different strings can share a
    // hash.
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == key && list[k] == s) return true;
    return false;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const auto& k = keys_[at(i)];
    const auto& m = slots_[at(i)];
    if (named(id_keys, ids, k.id, m.id) || named(author_keys, authors, k.author, m.author.id)) continue;
    // `kept` never passes `i`, so a move lands only on a position already examined. Dropping
    // position 1 of 5 moves 2 to 1, 3 to 2 and 4 to 3, leaving a count of 4.
    keep(kept++, i);
  }
  count_ = kept;
}

// The pointer refers into the map: use it only while holding the registry's lock, as an erase
// would leave it dangling.
StreamEntry* find_stream(std::map<std::string, StreamEntry, std::less<>>& entries, std::string_view video_id) {
  auto it = entries.find(video_id);
  return it == entries.end() ? nullptr : &it->second;
}

LiveState clone_live_state(const StreamEntry& e) { return e.state; }

std::vector<LiveState> snapshot_states(LiveStreams& reg) {
  std::vector<LiveState> out;
  std::lock_guard l(reg.mu);
  // Read once, so all states in a snapshot carry the same request count.
  const auto requests = reg.client.requests();
  out.reserve(reg.order.size());
  for (const auto& id : reg.order)
    if (auto* e = find_stream(reg.entries, id)) {
      out.push_back(e->state);
      out.back().diag.requests = requests;
    }
  return out;
}

void publish_state(LiveStreams& reg, LiveSink& sink, const LiveState& s) {
  sink.state(s);
  if (auto hook = listener(reg)) hook->state(s);
}

void remove_stream(LiveStreams& reg, const std::shared_ptr<LiveSink>& sink, const std::string& video_id) {
  {
    std::lock_guard l(reg.mu);
    std::erase(reg.order, video_id);
    auto it = reg.entries.find(video_id);
    if (it == reg.entries.end()) return;
    // The flag is shared with the session, so it outlives the entry erased next. If `start_stream`
    // has not stored the task yet, it finds its entry gone and cancels the task itself.
    if (it->second.task) it->second.task->cancel();
    reg.entries.erase(it);
  }
  publish_state(reg, *sink, idle_state(video_id));
}

// The id and messages are taken by value, so they live in the coroutine's frame; the local `hook`
// likewise keeps the plugin side alive across the wait. Without a hook, the messages come back
// changed only by their stream id.
asio::awaitable<std::vector<ChatMessage>> run_chat_middleware(LiveStreams& reg, std::string video_id,
                                                              std::vector<ChatMessage> messages, bool backlog) {
  for (auto& m : messages) m.streamId = video_id;
  auto hook = listener(reg);
  if (!hook) co_return messages;
  co_return co_await hook->middleware(std::move(video_id), std::move(messages), backlog);
}

bool push_chat(LiveStreams& reg, LiveSink& sink, const std::string& video_id, std::uint64_t owner,
               const ChatBatch& batch) {
  {
    std::lock_guard l(reg.mu);
    auto* e = find_stream(reg.entries, video_id);
    // False tells the caller its stream was removed or restarted; nothing is stored or sent.
    if (!e || e->owner != owner) return false;
    // Removals come first, so they reach only messages stored earlier, not those arriving in this
    // same batch.
    e->chat.remove(batch.removedIds, batch.removedAuthors);
    // Only the newest messages can stay; copying the rest would be thrown away at once.
    const auto& ms = batch.messages;
    // With 450 messages, `from` is 150 and the last 300 are stored; the sink and hook still get
    // the whole batch.
    std::size_t from = ms.size() > kChatKeep ? ms.size() - kChatKeep : 0;
    for (std::size_t i = from; i < ms.size(); ++i) e->chat.push(ms[i]);
  }
  sink.chat(batch);
  if (auto hook = listener(reg)) hook->chat(batch);
  return true;
}

std::vector<ChatMessage> recent_chat(LiveStreams& reg, std::size_t limit, const std::optional<std::string>& video_id) {
  std::vector<ChatMessage> out;
  {
    std::lock_guard l(reg.mu);
    for (const auto& [id, e] : reg.entries) {
      if (video_id && id != *video_id) continue;
      e.chat.each([&](const ChatMessage& m) { out.push_back(m); });
    }
  }
  // Sorted after the lock is released. Stability keeps messages with equal times in the order they
  // were collected, hence in arrival order within a stream.
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.ts < b.ts; });
  // Trims from the old end: 350 messages with a limit of 300 lose their first 50.
  if (out.size() > limit) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - limit));
  return out;
}

std::vector<std::string> ids_except(const std::vector<std::string>& order, const std::string& video_id) {
  std::vector<std::string> out;
  for (const auto& id : order)
    if (id != video_id) out.push_back(id);
  return out;
}

namespace {
// Holds the application by reference, so it must not outlive it.
class AppSink final : public LiveSink {
 public:
  explicit AppSink(App& app) : app_(app) {}
  void state(const LiveState& s) override { emit_event(app_, "live://state", to_json(s)); }
  // A batch is hundreds of small objects: its text is written straight from the records.
  void chat(const ChatBatch& b) override { emit_event_text(app_, "live://chat", chat_batch_text(b)); }

 private:
  App& app_;
};
}  // namespace

std::shared_ptr<LiveSink> app_handle_arc(App& app) { return std::make_shared<AppSink>(app); }

std::expected<LiveState, std::string> start_stream(App& app, const std::shared_ptr<LiveStreams>& reg,
                                                   const std::shared_ptr<LiveSink>& sink, const std::string& video_id,
                                                   std::optional<std::size_t> limit) {
  LiveState fresh;
  std::uint64_t token = 0;
  {
    std::lock_guard l(reg->mu);
    auto* e = find_stream(reg->entries, video_id);
    // Only these phases count as running; an entry in another phase is started afresh below.
    if (e && (e->state.phase == LivePhase::Connecting || e->state.phase == LivePhase::Live ||
              e->state.phase == LivePhase::Upcoming))
      return e->state;
    // Restarting an entry already present skips the limit. With a limit of 8, eight entries
    // besides the simulator refuse a ninth, whatever their phase.
    if (!e && limit) {
      auto count = std::count_if(reg->entries.begin(), reg->entries.end(),
                                 [](const auto& kv) { return kv.first != kSimulatorId; });
      if (static_cast<std::size_t>(count) >= *limit) return std::unexpected(limit_message());
    }
    if (e && e->task) e->task->cancel();
    // Tokens only grow, starting from 1, so an earlier session's token cannot match the new entry.
    token = ++reg->tokens;
    fresh.phase = LivePhase::Connecting;
    fresh.videoId = video_id;
    fresh.chat = ChatAvailability::Connecting;
    StreamEntry entry;
    entry.state = fresh;
    entry.owner = token;
    // Replaces the whole entry, so a restart begins with empty chat and no task.
    reg->entries.insert_or_assign(video_id, std::move(entry));
    // A restarted stream keeps its place in the follow order.
    if (std::find(reg->order.begin(), reg->order.end(), video_id) == reg->order.end()) reg->order.push_back(video_id);
  }
  // Published before the session is spawned, so Connecting goes out ahead of anything the session
  // reports.
  publish_state(*reg, *sink, fresh);
  SessionTask task;
  asio::co_spawn(asio::make_strand(app.runtime.executor()), session::run(reg, sink, video_id, token, task),
                 asio::detached);
  {
    std::lock_guard l(reg->mu);
    auto* e = find_stream(reg->entries, video_id);
    // The lock was free while spawning, so the stream may have been removed or restarted. The task
    // is stored only if the entry still has this token; otherwise nothing could reach it later, so
    // it is cancelled here.
    if (e && e->owner == token) e->task = task;
    else task.cancel();
  }
  return fresh;
}

std::uint64_t simulator_entry(LiveStreams& reg, LiveSink& sink, std::uint64_t now_ms) {
  LiveState s;
  std::uint64_t token = 0;
  {
    std::lock_guard l(reg.mu);
    // An existing entry is returned as it stands: nothing is published and `now_ms` is ignored.
    if (auto* e = find_stream(reg.entries, kSimulatorId)) return e->owner;
    token = ++reg.tokens;
    s.videoId = kSimulatorId;
    s.title = "Plugin test environment (simulated)";
    s.channelName = "Simulator";
    s.phase = LivePhase::Live;
    s.chat = ChatAvailability::On;
    s.chatNote = "Made-up chat for trying plugins. Nothing here comes from YouTube.";
    s.startedAt = now_ms;
    s.diag.chatView = "simulator";
    StreamEntry entry;
    entry.state = s;
    entry.owner = token;
    reg.entries.insert_or_assign(kSimulatorId, std::move(entry));
    // No search for a duplicate is needed as in `start_stream`: the functions here add and remove
    // an id in `order` and `entries` under one lock.
    reg.order.push_back(kSimulatorId);
  }
  publish_state(reg, sink, s);
  return token;
}

}  // namespace tessoray::live
