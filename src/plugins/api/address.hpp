// The one address guard for everything a plugin may make the app fetch or open: https
// addresses of public hosts only. It judges the text (`check_public_address`) and, for the
// HTTP client, every address actually connected to (`public_ip`), so a public name that
// resolves or rebinds to this computer or the local network is refused too.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::plugins::api {

// The address, parsed and written out again in its normal form (scheme and host in lower
// case, IPv4 in dotted form, a "/" path when none was given): what is handed on, never the
// plugin's own text. Or the reason for the refusal.
std::expected<std::string, std::string> check_public_address(std::string_view text);

// Whether a numeric address (dotted IPv4, or IPv6 without brackets) may be reached on a
// plugin's behalf; an unreadable address is refused.
bool public_ip(std::string_view address);

inline constexpr const char* kLocalRefusal = "addresses on this computer or the local network aren't allowed";

}  // namespace tessoray::plugins::api
