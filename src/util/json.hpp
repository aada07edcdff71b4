// The one JSON text writer for files and replies, and the strict reader.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessoray::util {

enum class Layout { Compact, Pretty };
// Records keep the order their fields were inserted in; values built as objects are
// written with their keys in ascending byte order.
enum class KeyOrder { AsBuilt, Sorted };

// Writes `v` as JSON text. Pretty uses two spaces per level, a line break after each
// member and none after the closing brace. Doubles are written in their shortest
// round-trip form ("1.0", "0.25"), never in exponent form for ordinary magnitudes.
std::string write_json(const boost::json::value& v, Layout layout = Layout::Compact,
                       KeyOrder order = KeyOrder::AsBuilt);

// Parses one JSON text strictly: duplicate keys in any object, a byte-order mark,
// comments, trailing commas and trailing text are refused. The error is a short
// description with its offset.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);

// Like parse_strict (a byte-order mark aside), but a key given again in the same object is
// kept under a marked name ("\x01<n>\x01<key>") instead of failing, so a reader can refuse
// only the record where the repeat matters.
inline constexpr char kDuplicateMark = '\x01';
std::expected<boost::json::value, std::string> parse_marking_duplicates(std::string_view text);
// The key as written, and whether it repeats an earlier key of its object.
std::pair<std::string_view, bool> unmark_key(std::string_view key);

// Lenient parse for peers' answers (duplicates keep the last), still refusing trailing text.
std::expected<boost::json::value, std::string> parse(std::string_view text);

}  // namespace tessoray::util
