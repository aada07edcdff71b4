// The records that carry what the program learns about a followed YouTube stream: one chat
// item, one delivery of chat, and the state of one stream, with their page JSON forms.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessoray::live {

enum class ChatKind { Text, SuperChat, SuperSticker, Member, Milestone, Gift, GiftReceived, Jewel };
const char* kind_name(ChatKind k);

struct ChatAuthor {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  bool owner = false;
  bool moderator = false;
  bool member = false;
  bool verified = false;
  std::optional<std::string> memberLabel;
  std::optional<std::string> memberBadge;
  bool operator==(const ChatAuthor&) const = default;
};

struct ChatPart {
  bool emoji = false;
  std::string text;   // text run
  std::string url;    // emoji picture
  std::string label;  // emoji short name
  static ChatPart of_text(std::string t) { return {false, std::move(t), {}, {}}; }
  static ChatPart of_emoji(std::string u, std::string l) { return {true, {}, std::move(u), std::move(l)}; }
  bool operator==(const ChatPart&) const = default;
};

struct ChatAmount {
  double value = 0;
  std::string currency;
  bool operator==(const ChatAmount&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string streamId;
  std::uint64_t ts = 0;
  ChatKind kind = ChatKind::Text;
  ChatAuthor author;
  std::vector<ChatPart> parts;
  std::optional<std::string> amountText;
  std::optional<ChatAmount> amount;
  std::optional<std::string> color;
  std::optional<std::string> textColor;
  std::optional<std::string> headline;
  std::optional<std::string> image;
  std::optional<std::uint32_t> count;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatBatch {
  std::string videoId;
  std::vector<ChatMessage> messages;
  std::vector<std::string> removedIds;
  std::vector<std::string> removedAuthors;
  bool backlog = false;
};

// What one chat answer's "liveChatContinuation" holds: the batch (items parsed, removals)
// and the next continuation (none when chat has ended).
struct ChatAnswer {
  ChatBatch batch;
  std::optional<std::string> next;
  std::optional<std::uint64_t> timeout_ms;
  bool timed = false;
};

enum class LivePhase { Idle, Connecting, Live, Upcoming, Ended, Error };
enum class ChatAvailability { Off, Connecting, On, Limited, Unavailable };
const char* phase_name(LivePhase p);
const char* availability_name(ChatAvailability a);

struct LiveDiag {
  std::uint64_t requests = 0;
  std::optional<std::string> lastError;
  std::optional<std::uint64_t> chatIntervalMs;
  std::optional<std::uint64_t> metadataIntervalMs;
  std::optional<std::string> chatView;
  bool operator==(const LiveDiag&) const = default;
};

struct LiveState {
  LivePhase phase = LivePhase::Idle;
  std::optional<std::string> videoId;
  std::optional<std::string> title;
  std::optional<std::string> channelId;
  std::optional<std::string> channelName;
  std::optional<std::string> thumbnail;
  std::optional<std::uint64_t> startedAt;
  std::optional<std::uint64_t> scheduledAt;
  std::optional<std::uint64_t> viewers;
  std::uint64_t peakViewers = 0;
  std::optional<std::uint64_t> likes;
  std::optional<std::uint64_t> totalViews;
  std::optional<std::string> subscribersText;
  ChatAvailability chat = ChatAvailability::Off;
  std::optional<std::string> chatNote;
  std::optional<std::uint64_t> updatedAt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> history;  // [time, viewers], oldest first
  std::optional<std::string> error;
  LiveDiag diag;
  bool operator==(const LiveState&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 240;

// The page JSON forms; objects are built in the fixed key order (write with KeyOrder::AsBuilt).
// `sp` lets a caller build a large batch in one arena (a monotonic resource).
boost::json::value to_json(const ChatMessage& m, boost::json::storage_ptr sp = {});
boost::json::value to_json(const ChatBatch& b, boost::json::storage_ptr sp = {});
boost::json::value to_json(const LiveState& s);
boost::json::value to_json(const std::vector<ChatMessage>& ms, boost::json::storage_ptr sp = {});
// Compact text of a record, keys in their fixed order.
std::string to_text(const boost::json::value& v);

// The compact text of a batch, byte for byte what to_text(to_json(b)) gives, written
// straight from the records: each message is written once, with no JSON tree in between.
std::string chat_batch_text(const ChatBatch& b);

// The state published for a stream that is no longer followed.
LiveState idle_state(const std::string& video_id);

}  // namespace tessoray::live
