// The registry of followed YouTube streams: follow order, one entry per video id with its
// state, recent chat, owner token and session task, and the two roads out of it: the pages
// (LiveSink) and the plugins (LiveHook).
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "live/innertube.hpp"
#include "live/records.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::live {

// Where a change goes first: the pages.
class LiveSink {
 public:
  virtual ~LiveSink() = default;
  virtual void state(const LiveState& s) = 0;
  virtual void chat(const ChatBatch& b) = 0;
};

// Where a change goes next: the plugins. Installed once by the plugin side.
class LiveHook {
 public:
  virtual ~LiveHook() = default;
  // Yields the messages to keep (possibly fewer or changed); answers within its own deadline.
  virtual boost::asio::awaitable<std::vector<ChatMessage>> middleware(std::string video_id,
                                                                      std::vector<ChatMessage> messages,
                                                                      bool backlog) = 0;
  virtual void chat(const ChatBatch& b) = 0;
  virtual void state(const LiveState& s) = 0;
};

// A session task's handle: cancelling it makes the task stop at its next check and write
// nothing more.
struct SessionTask {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  void cancel() const { cancelled->store(true); }
};

inline constexpr std::size_t kChatKeep = 300;
inline constexpr std::size_t kFollowLimit = 8;
inline constexpr const char* kSimulatorId = "simulator";

// A stream's newest messages, at most kChatKeep, oldest first. Each stored message is copied
// into a slot an earlier message left (the oldest, once full): its strings keep their memory,
// so a poll's messages are stored without allocating, and a removal keeps the slot it empties.
// Each slot also holds the hashes of its message's id and author id, so a removal reads the
// hashes side by side and only the messages they may name.
class RecentChat {
 public:
  std::size_t size() const { return count_; }
  void push(const ChatMessage& m);
  // Drops the messages with one of the `ids` or by one of the `authors` (channel ids); the
  // others keep their order.
  void remove(const std::vector<std::string>& ids, const std::vector<std::string>& authors);
  // Oldest first.
  template <class F>
  void each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) % slots_.size()]);
  }

 private:
  struct Keys {
    std::size_t id = 0, author = 0;
  };
  std::size_t at(std::size_t i) const { return (head_ + i) % slots_.size(); }
  ChatMessage& slot(std::size_t i) { return slots_[at(i)]; }
  // The message at `from` moves to `to` (to <= from) with its hashes; a string moved over
  // another hands its memory back to the slot it leaves.
  void keep(std::size_t to, std::size_t from) {
    if (to == from) return;
    slots_[at(to)] = std::move(slots_[at(from)]);
    keys_[at(to)] = keys_[at(from)];
  }
  std::vector<ChatMessage> slots_;  // a ring: the oldest at head_, the count_ newest after it
  std::vector<Keys> keys_;          // each slot's hashes
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct StreamEntry {
  LiveState state;
  RecentChat chat;
  std::uint64_t owner = 0;
  std::optional<SessionTask> task;
};

class LiveStreams {
 public:
  LiveStreams(std::shared_ptr<util::HttpClient> http, util::Clock& clock,
              std::shared_ptr<stats::TrafficCounters> traffic = nullptr)
      : client(std::move(http), clock, std::move(traffic)) {}
  InnertubeClient client;

  std::mutex mu;  // guards order, tokens, entries
  std::vector<std::string> order;
  std::uint64_t tokens = 0;
  std::map<std::string, StreamEntry, std::less<>> entries;

  void set_hook(std::shared_ptr<LiveHook> hook);

 private:
  friend std::shared_ptr<LiveHook> listener(LiveStreams& reg);
  std::shared_mutex hook_mu_;
  std::shared_ptr<LiveHook> hook_;
};

StreamEntry* find_stream(std::map<std::string, StreamEntry, std::less<>>& entries, std::string_view video_id);
LiveState clone_live_state(const StreamEntry& e);
std::vector<LiveState> snapshot_states(LiveStreams& reg);
void remove_stream(LiveStreams& reg, const std::shared_ptr<LiveSink>& sink, const std::string& video_id);
void publish_state(LiveStreams& reg, LiveSink& sink, const LiveState& s);
std::shared_ptr<LiveHook> listener(LiveStreams& reg);
boost::asio::awaitable<std::vector<ChatMessage>> run_chat_middleware(LiveStreams& reg, std::string video_id,
                                                                     std::vector<ChatMessage> messages, bool backlog);
bool push_chat(LiveStreams& reg, LiveSink& sink, const std::string& video_id, std::uint64_t owner,
               const ChatBatch& batch);
std::vector<ChatMessage> recent_chat(LiveStreams& reg, std::size_t limit,
                                     const std::optional<std::string>& video_id = std::nullopt);
std::vector<std::string> ids_except(const std::vector<std::string>& order, const std::string& video_id);

// The sink on the application handle: events to every window.
std::shared_ptr<LiveSink> app_handle_arc(App& app);

inline std::string limit_message() {
  return "Tessoray follows up to " + std::to_string(kFollowLimit) + " streams at once. Stop one to add another.";
}

// Follows `video_id` (or answers the state of a running follow). With `limit`, a stream not
// yet followed is refused with the limit sentence when `limit` others (the simulator not
// counted) are followed; the count and the insertion are one step under the lock.
std::expected<LiveState, std::string> start_stream(App& app, const std::shared_ptr<LiveStreams>& reg,
                                                   const std::shared_ptr<LiveSink>& sink, const std::string& video_id,
                                                   std::optional<std::size_t> limit = std::nullopt);

// The simulator stream's owner token, creating and publishing the stream when needed.
std::uint64_t simulator_entry(LiveStreams& reg, LiveSink& sink, std::uint64_t now_ms);

}  // namespace tessoray::live
