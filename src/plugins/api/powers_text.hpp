// Text rules the on-stream powers share: trimming Unicode white space and counting or
// cutting text by Unicode scalar values (the texts are valid UTF-8 by then).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tessoray::plugins::api {

// The text without the Unicode White_Space characters at both ends (read loosely: a stray
// byte stands for the Latin-1 character of its value).
inline std::string_view trim_space(std::string_view s) { return util::trim_white_space_loose(s); }
// How many Unicode scalar values the text holds (a stray byte is one).
using util::char_count;
// The first `n` Unicode scalar values of the text.
using util::first_chars;
// Whether every byte is a-z, 0-9, "-" or "_" (the ids plugins give to what they draw).
bool has_bad_id_char(std::string_view s);

}  // namespace tessoray::plugins::api
