// The small, strict HTTP/1.1 subset the local servers speak: one request per connection,
// a bounded head, no body, and every answer closes the connection. Pure functions only, so
// the phone remote can share them and the fuzzer can drive them without sockets.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoray::overlay::server {

inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::size_t kReadChunk = 2048;

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

// The head bytes without the final "\r\n\r\n"; the error is one of the short texts
// "not text", "bad request line", "bad version", "bad target", "bad header",
// "bad header name", "too many headers".
std::expected<RequestHead, std::string> parse_request(std::string_view head);
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view lower_name);
std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);
// Percent-decodes a path and refuses anything that could leave the folder it names.
std::optional<std::string> decode_path(std::string_view path);

// Where a complete head ends inside `buf` (the offset just past "\r\n\r\n"), none while it
// is incomplete; `too_big` is set when the head can no longer fit the limit.
struct HeadScan {
  std::optional<std::size_t> end;
  bool too_big = false;
};
HeadScan scan_head(std::string_view buf, std::size_t limit = kMaxHeadBytes);

struct ServerResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string_view reason_phrase(std::uint16_t status);
ServerResponse text_response(std::uint16_t status, std::string_view message);
ServerResponse set_body(std::string_view content_type, std::string bytes);
ServerResponse add_header(ServerResponse r, std::string name, std::string value);
std::string write_response(const ServerResponse& r, bool head_only);

// Request checks shared by the routes and the sockets.
bool host_ok(const std::optional<std::string>& host, std::uint16_t port);
bool origin_ok(const std::optional<std::string>& origin, std::uint16_t port);
bool deck_origin_ok(const std::optional<std::string>& origin);
bool is_websocket_upgrade(const std::optional<std::string>& upgrade);
bool connection_has_upgrade(const std::optional<std::string>& connection);
std::optional<std::string> token_param(std::string_view query);
bool is_overlay_token(std::string_view token);
bool is_overlay_host_path(std::string_view path);
std::vector<std::string> page_candidates(std::string_view path);
// One inclusive byte range of a file of `length` bytes, or none (then the whole file).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::optional<std::string>& value,
                                                                   std::uint64_t length);
// The origin of the app's own pages (their scheme is the shell's), the one origin allowed to
// frame an overlay page.
inline constexpr const char* kAppPagesOrigin = "tessoray-app://localhost";
std::string content_security_policy(std::uint16_t port);
// The first frame of an overlay page connection; the texts go in verbatim.
std::string initial_message(const std::optional<std::string>& state, const std::optional<std::string>& live);

// Text helpers the routes and commands share (the UTF-8 rules and percent-decoding are
// util/text.hpp's).
std::string ascii_lower(std::string_view s);

}  // namespace tessoray::overlay::server
