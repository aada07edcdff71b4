// Typed input: video ids, handles, channel names, and links pasted by the user.
#pragma once
#include <boost/url/url.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::live::input {

bool has_non_id_char(std::string_view s);
bool is_video_id(std::string_view s);  // 11 bytes of id characters
bool is_handle(std::string_view s);
bool is_channel_name(std::string_view s);
std::optional<boost::urls::url> normalise_url(std::string_view text);

// The link's host lower-cased and its non-empty path segments, percent-decoded.
std::string host_of(const boost::urls::url& u);
std::vector<std::string> segments_of(const boost::urls::url& u);
bool is_web_host(std::string_view host);
bool is_short_host(std::string_view host);

std::string link_message();
inline constexpr const char* kChannelLinkMessage =
    "That's a channel link. Paste the link of the live stream itself (it contains watch?v=\xE2\x80\xA6).";
inline constexpr const char* kEmptyLinkMessage = "Paste the link of a YouTube live stream.";
// The video id a pasted text names, or the sentence that tells the user what is wrong.
std::expected<std::string, std::string> parse_live_link(std::string_view text);

struct ChannelRef {
  enum class Kind { Id, Handle, Legacy } kind = Kind::Id;
  std::string value;   // the id, the handle without "@", or the legacy name
  std::string prefix;  // "c" or "user" for Legacy
};
inline constexpr const char* kChannelEmpty = "Enter your YouTube @handle or channel link.";
inline constexpr const char* kChannelBad =
    "That doesn't look like a YouTube channel. Use your @handle or the link to your channel page.";
inline constexpr const char* kChannelVideo =
    "That's a video link. Paste your channel link or @handle here (to watch one stream by link, turn on Developer mode).";
std::expected<ChannelRef, std::string> parse_channel_input(std::string_view text);

}  // namespace tessoray::live::input
