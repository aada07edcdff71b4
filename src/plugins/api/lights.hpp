// The checks the lights' and Home Assistant's functions make, shared with the device requests.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessoray::plugins::deviceapi {

// "red" … "cyan", "#rgb" or "#rrggbb" (trimmed, any case).
std::optional<std::array<std::uint8_t, 3>> parse_color(std::string_view text);
bool is_entity_id(std::string_view text);
std::expected<std::pair<std::string, std::string>, std::string> split_service(std::string_view text);

inline constexpr const char* kColorText =
    "color is \"#rrggbb\" (or red, green, blue, white, yellow, orange, purple, pink, cyan)";

}  // namespace tessoray::plugins::deviceapi
