// Readers of YouTube's JSON answers and pages: small text, count, picture-address and
// price readers shared by the watch-page reader, the chat item parser and the channel
// lookup. Objects are visited in ascending byte order of their keys.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/records.hpp"

namespace tessoray::live::parse {

std::string trim(std::string_view s);  // ASCII white space

std::optional<std::string> string_after(std::string_view page, std::string_view marker);
std::string text_of(const boost::json::value* v);
inline std::string text_of(const boost::json::value& v) { return text_of(&v); }
std::optional<std::uint64_t> count_text(std::string_view text);
std::optional<std::string> allowed_image_url(const std::optional<std::string_view>& url);
// Whether a picture address may be shown, checked where it lies; a scheme-relative one
// ("//host/…") is read as https.
bool image_url_allowed(std::string_view url);
// The address as it is kept: a scheme-relative one completed with "https:".
void put_image_url(std::string_view url, std::string& out);
// The host of the common picture address "https://host/path?query#fragment" whose host is
// letters, digits, '-' and '.' and whose every other character is one RFC 3986 allows
// there, so that the full URI grammar reads it with this host; none for anything else (a
// port, user info, an IP literal, an odd character), which goes to the full parser.
std::optional<std::string_view> plain_https_host(std::string_view url);
std::optional<std::string> thumbnail_url(const boost::json::value* v);
inline std::optional<std::string> thumbnail_url(const boost::json::value& v) { return thumbnail_url(&v); }
std::string clean_text(std::string_view text, std::size_t max_chars);
// The same into `out` (replacing what it held, keeping its memory).
void clean_text_into(std::string& out, std::string_view text, std::size_t max_chars);
bool is_channel_id(std::string_view s);
void strings_for_key(const boost::json::value& v, std::string_view key, std::vector<std::string>& out);
void all_strings(const boost::json::value& v, std::vector<std::string>& out);

std::optional<std::uint64_t> number_value(const boost::json::value* v);
std::optional<std::uint64_t> view_count(const boost::json::value* renderer);
ChatAuthor author(const boost::json::object& renderer);
std::vector<ChatPart> message_runs(const boost::json::value* message);
std::optional<ChatAmount> currency(std::string_view price_text);
// Maps a currency text as shown to its three-letter code; any other text stays as it is.
std::string currency_code(std::string_view text);
std::optional<std::string> colour(const boost::json::value* v);
std::optional<ChatMessage> parse_item(const boost::json::value& item, std::uint64_t arrival_ms);

std::optional<boost::json::value> json_after_marker(std::string_view page, std::string_view marker);
// The first member named `key` at any depth (an object's own first, then its members' in
// ascending order of their keys, then an array's elements in order); parse_pages.cpp.
const boost::json::value* find_key(const boost::json::value& v, std::string_view key);
std::optional<std::uint64_t> iso_time_ms(const std::optional<std::string_view>& text);

// An object's members in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& o);

// Member or pointer lookups that give null for anything missing.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
const boost::json::value* at(const boost::json::value* v, std::string_view pointer);

}  // namespace tessoray::live::parse
