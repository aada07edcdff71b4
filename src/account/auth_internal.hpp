// What the sign-in's own files share: the account's state, the program's HTTP client, the
// token route's forms and the steps a browser sign-in ends with.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/auth.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "util/log.hpp"

namespace tessoray::util {
class HttpClient;
}

namespace tessoray::auth::detail {

inline AuthState& st(App& app) { return *app.state->auth; }
inline util::HttpClient& http(App& app) { return *app.state->http; }
inline void log_line(const std::string& s) { util::log("auth", s); }

// Members of the token route's answers: a text that may be absent or null, a text that must be there.
std::expected<std::optional<std::string>, std::string> opt_text(const boost::json::object& o, std::string_view key);
std::expected<std::string, std::string> req_text(const boost::json::object& o, std::string_view key);

inline std::uint64_t now_unix_s(App& app) {
  auto ms = app.clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

// The token route's forms.
FormPairs refresh_pairs(const std::string& refresh_token);
FormPairs code_pairs(const std::string& code, const std::string& verifier);
std::string revoke_body(const std::string& token);
std::string authorize_url(const std::string& origin, const Pending& p, const std::string& device);

void bring_main_forward(App& app);
// Ends a browser sign-in that did not finish (see signin.cpp).
boost::asio::awaitable<AuthStatus> end_sign_in(App& app, std::string error);
bool link_chars_ok(std::string_view s);
std::optional<Pending> peek_pending(App& app);

}  // namespace tessoray::auth::detail
