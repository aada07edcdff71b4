// The one JSON text writer for files and replies, and the strict reader.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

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

// Lenient parse for peers' answers (duplicates keep the last), still refusing trailing text.
std::expected<boost::json::value, std::string> parse(std::string_view text);

}  // namespace tessoray::util
