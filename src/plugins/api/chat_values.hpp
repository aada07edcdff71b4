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

// The message's text as message_text gives it, without a copy when it is one text part
// (most lines); `scratch` holds it otherwise.
std::string_view message_text_view(const live::ChatMessage& m, std::string& scratch);

// Pushes the Lua tables of chat_to_value's objects directly (absent and null members left
// out), for the lines of one batch in one interpreter. A batch makes as many tables as each
// plugin has lines, so what the lines share is made once per batch and reused: the member
// names, the kind names, and the stream id and title of the stream the lines came from.
// The maker keeps one value on the stack (the names), pushed where the stack ended when it
// was made; the caller leaves it there while the maker is used.
class ChatTables {
 public:
  explicit ChatTables(lua_State* L);
  ChatTables(const ChatTables&) = delete;
  ChatTables& operator=(const ChatTables&) = delete;
  // Pushes the line's table; `text` is its message_text and `title` its stream's title, if
  // any (read only during the call). False, with nothing pushed, when the interpreter ran out
  // of memory, also when it did so while the maker was made.
  bool push(const live::ChatMessage& m, std::string_view text, const std::string* title, bool backlog);

 private:
  lua_State* L_;
  int names_ = 0;  // stack index of the names, 0 when they couldn't be made
  // What the names' stream slots hold now (none before the first line).
  bool have_stream_ = false;
  std::string stream_;
  std::optional<std::string> title_;
};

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
