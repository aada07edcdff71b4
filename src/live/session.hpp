// One followed stream's task: reads the watch page once, then polls metadata and chat.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "live/mod.hpp"

namespace tessoray::live::session {

boost::asio::awaitable<void> run(std::shared_ptr<LiveStreams> reg, std::shared_ptr<LiveSink> sink, std::string video_id,
                                 std::uint64_t owner, SessionTask task);

// The entry's phase when it still carries `owner`; none when gone or taken over.
std::optional<LivePhase> entry_phase(LiveStreams& reg, const std::string& video_id, std::uint64_t owner);
void record_viewers(LiveState& s, std::optional<std::uint64_t> count, std::uint64_t now_ms);
// A spread for waits: the nanoseconds within the current wall-clock second modulo `bound`.
std::uint64_t jitter_ms(const util::Clock& clock, std::uint64_t bound);
using ChatAnswer = live::ChatAnswer;
ChatAnswer read_chat_answer(const boost::json::value& live_chat_continuation, const std::string& video_id,
                            std::uint64_t arrival_ms);

// The ids of a stream's chat messages seen lately, to drop the ones an answer repeats. Two
// generations: at least the newest `keep` ids are known and at most twice as many, so the
// memory stays small and a turn of the generations never forgets the newest ids all at once.
class RecentIds {
 public:
  explicit RecentIds(std::size_t keep) : keep_(keep) {}
  // True when `id` is new; it is remembered either way.
  bool insert(const std::string& id) {
    const bool repeated = older_.contains(id);
    if (!newer_.insert(id).second) return false;
    if (newer_.size() >= keep_) {
      older_.swap(newer_);
      newer_.clear();
    }
    return !repeated;
  }
  std::size_t size() const { return newer_.size() + older_.size(); }

 private:
  std::size_t keep_;
  std::unordered_set<std::string> newer_, older_;
};
// A chat answer carries at most a few hundred items and repeats only recent ones.
inline constexpr std::size_t kRecentChatIds = 1000;

// YouTube's top-chat continuation turned into the all-chat one, when it can be.
std::optional<std::string> all_chat(std::string_view continuation);

}  // namespace tessoray::live::session
