// One followed stream's task: reads the watch page once, then polls metadata and chat.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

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

// YouTube's top-chat continuation turned into the all-chat one, when it can be.
std::optional<std::string> all_chat(std::string_view continuation);

}  // namespace tessoray::live::session
