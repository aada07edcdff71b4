// Text rules the on-stream powers share: trimming Unicode white space and counting or
// cutting text by Unicode scalar values (the texts are valid UTF-8 by then).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessoray::plugins::api {

// The text without the Unicode White_Space characters at both ends.
std::string_view trim_space(std::string_view s);
// How many Unicode scalar values the text holds.
std::size_t char_count(std::string_view s);
// The first `n` Unicode scalar values of the text.
std::string_view first_chars(std::string_view s, std::size_t n);
// Whether every byte is a-z, 0-9, "-" or "_" (the ids plugins give to what they draw).
bool has_bad_id_char(std::string_view s);

}  // namespace tessoray::plugins::api
