// The HTTP client on libcurl, awaited from coroutines. Several clients with their own
// settings exist at once (the program's, YouTube's, the plugins'); each counts its traffic.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoray::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Overrides the client's body limit for this request.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in arrival order (of the last answer)
  std::string body;
  std::string final_url;  // after redirects
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
};

enum class HttpErrorKind {
  Connect,           // could not resolve or connect
  Timeout,           // connect or whole-request time-out
  Tls,               // certificate or handshake failure
  TooLarge,          // the body passed the limit; reading stopped there
  TooManyRedirects,  // more redirects than the client allows
  RedirectRefused,   // the redirect policy refused the next address
  InvalidUrl,
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // whole request; 0 = none
  // Redirects followed at most (a redirect answer is followed while the count of visited
  // addresses stays within it); 0 follows none and returns the redirect answer.
  int max_redirects = 3;
  // When set, a redirect beyond the limit returns that redirect answer itself instead of
  // failing (the plugin client's rule).
  bool return_redirect_beyond_limit = false;
  // Decides per redirect whether to follow it; false returns the redirect answer itself.
  std::function<bool(const std::string& next_url)> follow_redirect;
  std::size_t max_body = 64u << 20;
  bool accept_compressed = true;
};

struct TrafficCounters {
  std::uint64_t requests = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// GCC 12 caution: never build the request in braces inside the co_await expression
// (`co_await c.send({.url = u})`): it copies such aggregate temporaries bit for bit into the
// coroutine frame, which corrupts their short strings (a crash at free). Name it first:
// `HttpRequest r{.url = u}; co_await c.send(std::move(r));`.
// The same holds for a lambda with captures built inside a co_await expression (for
// example passed to co_spawn there): bind it to a name, then co_await.
class HttpClient {
 public:
  // Fails only when the system cannot provide what the client needs.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  virtual ~HttpClient() = default;
  virtual boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) = 0;
  virtual TrafficCounters traffic() const = 0;
  virtual const HttpClientOptions& options() const = 0;
};

}  // namespace tessoray::util
