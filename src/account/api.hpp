// The cloud request relay: the pages' calls to the service's application routes, sent with
// the signed-in user's token. The pages never hold the tokens themselves.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/appdata.hpp"
#include "util/http.hpp"

namespace tessoray {

struct App;

struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<boost::json::value> body;  // absent or null: no body
  static std::expected<ApiRequest, std::string> from_json(const boost::json::value& v);
};

namespace api {

inline constexpr const char* kNotAllowed = "That address isn't allowed.";
inline constexpr const char* kMethodNotAllowed = "That kind of request isn't allowed.";
inline constexpr const char* kTooLarge = "That request is too large.";
inline constexpr const char* kAnswerTooLarge = "The answer was larger than expected.";
inline constexpr std::size_t kMaxBody = 524'288;
inline constexpr std::size_t kMaxAnswer = 8'388'608;

struct ApiAnswer {
  int status = 0;
  boost::json::value body;  // null when empty or not JSON
};

// Adds "Authorization: Bearer <token>" to a request being built.
void request_bearer_auth(util::HttpRequest& req, std::string_view token);

// The full URL of an application route under the origin, or "That address isn't allowed.".
Result<std::string> resolve_path(std::string_view origin, std::string_view path);
// True when the route is one through which the service hands out a provider's token. Looks
// at the resolved URL's decoded path with repeated slashes merged and letters in lower case,
// so dot segments, percent-encoding, "#", "//" and capitals can't hide it.
bool is_provider_token_route(std::string_view resolved_url);

boost::asio::awaitable<Result<ApiAnswer>> send(App& app, std::string method, std::string path,
                                               std::optional<boost::json::value> body);

}  // namespace api
}  // namespace tessoray
