// The HTTP client on libcurl, awaited from coroutines. Several clients with their own
// settings exist at once (the program's, YouTube's, the plugins'); each counts its traffic.
#pragma once
#include <boost/asio/any_io_executor.hpp>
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

// The head of an answer whose body is handed over piece by piece.
struct HttpHead {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in arrival order
};

// Receivers of a body delivered piece by piece. Both run on the client's transfer thread,
// one call at a time and in order, so they must be quick (no waiting on other requests).
// Returning false ends the transfer with HttpErrorKind::Stopped.
//   head:  once, when a 2xx answer's headers are in, with the length the answer announced
//          (a plain Content-Length; none when absent or when the body is encoded).
//   piece: each piece of that answer's body as it arrives.
using HttpHeadFn = std::function<bool(const HttpHead& head, std::optional<std::uint64_t> announced)>;
using HttpPieceFn = std::function<bool(std::string_view piece)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Overrides the client's body limit for this request.
  std::optional<std::size_t> max_body;
  // Overrides the client's stall limit for this request.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Overrides the client's proxy rule for this request (false: straight to the server).
  std::optional<bool> use_proxy;
  // When `on_piece` is set, the body of a 2xx answer goes to it piece by piece and the
  // response's body stays empty; other answers (errors, redirects) still come whole. The
  // body limit holds for the pieces too.
  HttpHeadFn on_head;
  HttpPieceFn on_piece;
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
  Timeout,           // connect, whole-request or stall time-out
  Tls,               // certificate or handshake failure
  TooLarge,          // the body passed the limit; reading stopped there
  TooManyRedirects,  // more redirects than the client allows
  Stopped,           // a piece receiver asked to stop
  RedirectRefused,   // the redirect policy refused the next address (or its resolved address)
  AddressRefused,    // every address the host resolved to was refused before connecting
  InvalidUrl,
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
  // The status of the answer whose body the failure cut short; 0 when no head had arrived.
  int status = 0;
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
  // Decides per redirect whether it may be followed at all; false fails the request with
  // RedirectRefused and nothing is sent to the next address.
  std::function<bool(const std::string& next_url)> allow_redirect;
  // Judges the numeric address ("203.0.113.5", "2001:db8::1") of every connection before it
  // is made, redirects included; a refused one is never connected to. Through a proxy, the
  // target host's resolved addresses are judged first instead (the proxy's own address is
  // the user's choice).
  std::function<bool(std::string_view address)> allow_address;
  // Fixed addresses for host names, in curl's "host:port:address" form: for the headless
  // runner's test network only.
  std::vector<std::string> resolve;
  // Connections for a host and port made to another host and port instead, in curl's
  // "host:port:connect-host:connect-port" form, while the address, the name checked against
  // the certificate and the Host header stay the request's own: a test's route to its fakes
  // on loopback, set only from what a test configures (never from a plugin).
  std::vector<std::string> connect_to;
  std::size_t max_body = 64u << 20;
  bool accept_compressed = true;
  // A transfer during which nothing arrives for this long (waiting for the answer, or
  // between pieces of its body) ends with a time-out; 0 = no limit.
  std::chrono::milliseconds stall_timeout{0};
  // Whether the proxy of the environment is used; false sends every request straight to
  // its server, whatever the environment says.
  bool use_proxy = true;
  // A file of trusted certificates in place of the system's store (none: the system's).
  std::string ca_file;
  // Whether every request resolves its host afresh instead of taking a name's addresses
  // from the cache of the last minute: a server that moved is reached (and, with
  // `allow_address`, judged) where it is now.
  bool resolve_each_request = false;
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
// Receives the outcome of a request started with HttpClient::start.
using HttpDone = std::move_only_function<void(std::expected<HttpResponse, HttpError>)>;

class HttpClient {
 public:
  // Fails only when the system cannot provide what the client needs.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  virtual ~HttpClient() = default;
  virtual boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) = 0;
  // The same request with no coroutine around it, for a caller that is not on an executor
  // and only wants the outcome handed on: `done` runs once, on the client's transfer thread
  // (so it must be quick), and no thread of `fallback` is woken on the way. Only a request
  // through a proxy, whose target's addresses are resolved first, runs as `send` on
  // `fallback`, and `done` then runs there.
  virtual void start(HttpRequest request, boost::asio::any_io_executor fallback, HttpDone done) = 0;
  virtual TrafficCounters traffic() const = 0;
  virtual const HttpClientOptions& options() const = 0;
};

// Drops every request awaited on the execution context `context` without completing it
// (the awaiting coroutines are destroyed). A runtime calls it once its workers stopped, so
// that an answer arriving later never reaches a context that is gone.
void abandon_requests(const void* context);

// While one is open on a thread, the requests that thread starts wake the transfer thread once,
// when it closes, instead of once each: a plugin's handler that starts eight requests has them
// begin together. Opened around work that starts requests and does not wait for them.
class HttpStartBatch {
 public:
  HttpStartBatch();
  ~HttpStartBatch();
  HttpStartBatch(const HttpStartBatch&) = delete;
  HttpStartBatch& operator=(const HttpStartBatch&) = delete;

 private:
  bool outer_;
};
// Ends the thread that drives every request, for the end of the process: the exit handlers
// tear down libcurl's TLS library, which that thread would otherwise still be inside. The
// requests still running are left unanswered and later ones fail at once.
void stop_http_engine();

}  // namespace tessoray::util
