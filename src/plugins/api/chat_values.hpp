// Live chat and followed streams as plugins see them: the chat-line value shared by chat
// handlers, middleware and queries; the stream record shared by stream.list and the stream
// events; and the chat query filter. The tables that use them are chats.cpp and stream.cpp.
#pragma once
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "live/records.hpp"
#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::chat {

// "text", "super_chat", "super_sticker", "member", "milestone", "gift", "gift_received", "jewel".
const char* plugin_kind_name(live::ChatKind k);
// "chat." followed by the kind's plugin name.
std::string chat_event_name(live::ChatKind k);
// The message's parts joined in order; a custom emoji gives its text form.
std::string message_text(const live::ChatMessage& m);
boost::json::object chat_to_value(const live::ChatMessage& m, const std::optional<std::string>& stream_title,
                                  bool backlog);

// Pushes the Lua table of chat_to_value's object directly (absent and null members left
// out). False, with nothing pushed, when the interpreter ran out of memory.
bool push_chat_table(lua_State* L, const live::ChatMessage& m, const std::optional<std::string>& stream_title,
                     bool backlog);

boost::json::object stream_to_value(const live::LiveState& s);
boost::json::object stream_totals(const std::vector<live::LiveState>& streams);
// Video id to title, for the streams that have both.
std::map<std::string, std::string> stream_titles(const std::vector<live::LiveState>& streams);

// Full Unicode lower-casing of UTF-8 text.
std::string lower(std::string_view s);
// The name without its leading "@"s.
std::string strip_at(std::string_view s);

struct ChatQuery {
  std::size_t limit = 50;
  std::optional<std::string> stream;
  std::optional<std::string> author;
  std::optional<double> since;  // seconds
  bool members_only = false;
  std::optional<std::string> contains;  // lower-cased
  std::optional<std::size_t> count;
  bool unique_author = true;
  std::vector<std::string> kinds;
  std::vector<std::string> exclude;  // leading "@" removed, lower-cased
};

// The messages of the snapshot that pass every filter of the query, in snapshot order.
std::vector<live::ChatMessage> match(const ChatQuery& q, const std::vector<live::ChatMessage>& snapshot,
                                     std::int64_t now_ms);

struct AuthorTally {
  live::ChatMessage latest;
  std::uint64_t count = 0;
};
// Grouped by author key (channel id, or name when the id is empty), most messages first;
// equal counts keep the order of first appearance.
std::vector<AuthorTally> tally_authors(const std::vector<live::ChatMessage>& matches);

// Draws an index in 0..n-1 (n >= 2).
using Draw = std::function<std::size_t(std::size_t)>;
std::size_t fair_draw(std::size_t n);
std::vector<live::ChatMessage> random_picks(std::vector<live::ChatMessage> candidates, std::size_t wanted,
                                            bool unique_author, const Draw& draw = fair_draw);

}  // namespace tessoray::plugins::chat
