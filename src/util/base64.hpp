#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::util {
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; none when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);  // no padding
}  // namespace tessoray::util
