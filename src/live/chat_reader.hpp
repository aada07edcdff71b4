// Reads a "get_live_chat" answer's text straight into chat records, with simdjson. Any text
// simdjson refuses is read again by Boost.JSON, so what is accepted or refused stays exactly
// what the web client's ordinary JSON reading accepts or refuses.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "live/records.hpp"

namespace tessoray::live::chat_reader {

enum class Outcome {
  Unreadable,  // not JSON
  NoChat,      // JSON without "continuationContents"/"liveChatContinuation"
  Chat,
};

struct Read {
  Outcome outcome = Outcome::Unreadable;
  ChatAnswer answer;
};

// `text` may be grown (never changed) to give the reader its padding without a copy.
Read read(std::string& text, const std::string& video_id, std::uint64_t arrival_ms);
Read read(std::string_view text, const std::string& video_id, std::uint64_t arrival_ms);
// The same into `out`, which may hold an earlier read: its records are written over and their
// strings keep their memory, so a poll that keeps one `Read` allocates next to nothing. `out`
// ends exactly as a fresh read would.
void read(std::string& text, const std::string& video_id, std::uint64_t arrival_ms, Read& out);

// The same through Boost.JSON alone: the fallback, and the reference the fast reader must
// agree with.
Read read_with_boost(std::string_view text, const std::string& video_id, std::uint64_t arrival_ms);

}  // namespace tessoray::live::chat_reader
