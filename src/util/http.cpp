// The HTTP client on libcurl: redirects, the address rule, the answers and their errors. The
// transfers and the engine that carries them are http_transfer.cpp's.
//
// One curl multi handle serves every client of the process, owned by one dedicated thread
// that waits in curl_multi_poll. A request is handed to that thread through a queue (and
// curl_multi_wakeup); its completion is posted back to the awaiting coroutine's executor.
// Why a thread of its own rather than curl's socket callbacks on the io_context: curl
// handles are not thread-safe and the io_context is run by a pool of workers, so the
// callback design would need every curl call funnelled through a strand, plus timer and
// socket bookkeeping that curl already does in curl_multi_poll. One thread owning the
// multi handle keeps all of curl on a single thread and costs one wake-up per request.
//
// Redirects are followed here rather than by curl, one hop per transfer, so that each
// client's count and policy (fail, or give back the redirect answer) are applied exactly,
// and so that credentials are not carried to another origin.
#include "util/http.hpp"
#include "util/http_transfer.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tessoray::util {

namespace asio = boost::asio;

namespace {

using namespace http_detail;

struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidUrl;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    default:
      return HttpErrorKind::Other;
  }
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = lower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = lower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// Every connection's socket, opened only for an address the client's rule allows.
curl_socket_t open_socket(void* clientp, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->allow_address && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* at = nullptr;
    if (a->family == AF_INET) at = &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr;
    else if (a->family == AF_INET6) at = &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr;
    if (!at || !inet_ntop(a->family, at, text, sizeof text) || !t->allow_address(text)) {
      t->result.address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Every request's connection, whether just made or taken from the cache that all clients
// share, just before the request is sent: a connection another client made (one with no
// rule, or another rule) to an address this client's rule refuses is never used for it.
int check_connection(void* clientp, char* address, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  if (!t->allow_address || t->allow_address(address ? address : "")) return CURL_PREREQFUNC_OK;
  t->result.address_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Whether curl would send an https request through a proxy named in the environment.
bool proxy_from_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlHttpClient final : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
 public:
  CurlHttpClient(HttpClientOptions options, std::shared_ptr<Engine> engine)
      : options_(std::move(options)), engine_(std::move(engine)) {}

  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) override {
    Flow f = begin(std::move(request));
    for (;;) {
      auto via_proxy = open_hop(f);
      if (!via_proxy) co_return std::unexpected(std::move(via_proxy.error()));
      if (*via_proxy) {
        auto judged = co_await judge_resolved(f.parts.host, f.parts.port);
        if (!judged) {
          auto kind = f.visited > 1 ? HttpErrorKind::RedirectRefused : judged.error().kind;
          co_return std::unexpected(HttpError{kind, judged.error().message});
        }
      }
      auto t = make_hop(f, *via_proxy);
      if (!t) co_return std::unexpected(std::move(t.error()));
      auto op = async_hop(engine_, std::move(*t), asio::use_awaitable);
      HopResult hop = co_await std::move(op);
      if (auto done = after_hop(f, std::move(hop))) co_return std::move(*done);
    }
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  }
#pragma GCC diagnostic pop

  void start(HttpRequest request, asio::any_io_executor fallback, HttpDone done) override {
    auto self = shared_from_this();
    // Through a proxy the target's addresses are resolved and judged first, which needs an
    // executor to await on: that road stays the coroutine's.
    if (options_.allow_address && request.use_proxy.value_or(options_.use_proxy) && proxy_from_environment()) {
      asio::co_spawn(fallback, send_then(std::move(self), std::move(request), std::move(done)), asio::detached);
      return;
    }
    run_flow(std::move(self), std::make_shared<Flow>(begin(std::move(request))),
             std::make_shared<HttpDone>(std::move(done)));
  }

  TrafficCounters traffic() const override {
    return {counters_->requests.load(), counters_->sent.load(), counters_->received.load()};
  }
  const HttpClientOptions& options() const override { return options_; }

 private:
  // One request across its hops (the redirects it follows).
  struct Flow {
    std::string url, method, body;
    HttpHeaders headers;
    std::size_t limit = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool use_proxy = true;
    std::chrono::milliseconds stall{0};
    HttpHeadFn on_head;
    HttpPieceFn on_piece;
    int visited = 0;
    UrlParts parts;
    std::chrono::milliseconds left{0};
  };

  Flow begin(HttpRequest request) const {
    Flow f;
    auto whole = request.timeout.value_or(options_.timeout);
    if (whole.count() > 0) f.deadline = std::chrono::steady_clock::now() + whole;
    f.limit = request.max_body.value_or(options_.max_body);
    f.url = std::move(request.url);
    f.method = request.method.empty() ? std::string("GET") : std::move(request.method);
    f.body = std::move(request.body);
    f.headers = std::move(request.headers);
    f.use_proxy = request.use_proxy.value_or(options_.use_proxy);
    f.stall = request.stall_timeout.value_or(options_.stall_timeout);
    f.on_head = std::move(request.on_head);
    f.on_piece = std::move(request.on_piece);
    return f;
  }

  // Starts the next hop: its address read and the time left taken. Gives whether it goes
  // through a proxy (its target's addresses must then be judged before make_hop).
  std::expected<bool, HttpError> open_hop(Flow& f) const {
    ++f.visited;
    auto parts = parse_url(f.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
      return std::unexpected(HttpError{HttpErrorKind::InvalidUrl, "not an http or https address: " + f.url});
    f.parts = std::move(*parts);
    f.left = std::chrono::milliseconds{0};
    if (f.deadline) {
      f.left = std::chrono::duration_cast<std::chrono::milliseconds>(*f.deadline - std::chrono::steady_clock::now());
      if (f.left.count() <= 0) return std::unexpected(HttpError{HttpErrorKind::Timeout, "the request timed out"});
    }
    // Through a proxy the connection's address is the proxy's: the target's resolved
    // addresses are judged instead, and every host goes through the proxy.
    return options_.allow_address && f.use_proxy && proxy_from_environment();
  }

  std::expected<std::shared_ptr<Transfer>, HttpError> make_hop(const Flow& f, bool via_proxy) {
    auto t = make_transfer(f.url, f.method, f.body, f.headers, f.limit, f.left);
    if (!t) return std::unexpected(HttpError{HttpErrorKind::Other, "the request could not be prepared"});
    if (!f.use_proxy) curl_easy_setopt(t->easy, CURLOPT_PROXY, "");
    if (via_proxy) curl_easy_setopt(t->easy, CURLOPT_NOPROXY, "");
    else if (options_.allow_address) {
      t->allow_address = options_.allow_address;
      curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, &check_connection);
      curl_easy_setopt(t->easy, CURLOPT_PREREQDATA, t.get());
    }
    t->stall = f.stall;
    if (f.on_piece) {
      t->on_head = f.on_head;
      t->on_piece = f.on_piece;
      // Larger reads mean fewer calls into the receiver for a large body.
      curl_easy_setopt(t->easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    }
    return t;
  }

  // What a finished hop means: the request's outcome, or none when a redirect is to be
  // followed (the flow then names the next address).
  std::optional<std::expected<HttpResponse, HttpError>> after_hop(Flow& f, HopResult hop) {
    counters_->sent += hop.sent;
    counters_->received += hop.received;
    if (hop.sent > 0) ++counters_->requests;
    const int visited = f.visited;
    const UrlParts& parts = f.parts;

    if (hop.cancelled) return std::unexpected(HttpError{HttpErrorKind::Other, "the request was cancelled"});
    if (hop.too_large)
      return std::unexpected(HttpError{HttpErrorKind::TooLarge,
                                       "the answer is larger than " + std::to_string(f.limit) + " bytes"});
    if (hop.stopped) return std::unexpected(HttpError{HttpErrorKind::Stopped, "the receiver stopped the transfer"});
    if (hop.stalled) return std::unexpected(HttpError{HttpErrorKind::Timeout, hop.error});
    if (hop.code != CURLE_OK && hop.address_refused)
      return std::unexpected(HttpError{visited > 1 ? HttpErrorKind::RedirectRefused : HttpErrorKind::AddressRefused,
                                       "the address of " + parts.host + " isn't allowed"});
    if (hop.code != CURLE_OK)
      return std::unexpected(HttpError{kind_of(hop.code), hop.error, static_cast<int>(hop.status)});

    HttpResponse res;
    res.status = static_cast<int>(hop.status);
    res.headers = std::move(hop.headers);
    res.body = std::move(hop.body);
    res.final_url = hop.effective_url.empty() ? f.url : hop.effective_url;

    if (!is_redirect(hop.status) || hop.redirect_url.empty()) return res;
    // A redirect: follow it while the count of visited addresses stays within the limit.
    const std::string& next = hop.redirect_url;
    if (options_.max_redirects <= 0) return res;
    if (visited > options_.max_redirects) {
      if (options_.return_redirect_beyond_limit) return res;
      return std::unexpected(HttpError{HttpErrorKind::TooManyRedirects,
                                       "more than " + std::to_string(options_.max_redirects) + " redirects"});
    }
    if (options_.follow_redirect && !options_.follow_redirect(next)) return res;
    if (options_.allow_redirect && !options_.allow_redirect(next))
      return std::unexpected(HttpError{HttpErrorKind::RedirectRefused, "redirect refused: " + next});
    auto next_parts = parse_url(next);
    if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https"))
      return std::unexpected(
          HttpError{HttpErrorKind::RedirectRefused, "redirect to an address that is not http or https: " + next});

    // 303 turns any method but HEAD into GET; 301 and 302 turn POST into GET (as browsers
    // do); 307 and 308 repeat the request as it was.
    if ((hop.status == 303 && f.method != "HEAD") ||
        ((hop.status == 301 || hop.status == 302) && f.method == "POST")) {
      f.method = "GET";
      f.body.clear();
      std::erase_if(f.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    // Credentials stay with the origin they were meant for.
    if (next_parts->scheme != parts.scheme || next_parts->host != parts.host || next_parts->port != parts.port) {
      std::erase_if(f.headers, [](const auto& h) {
        return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
               iequals(h.first, "proxy-authorization");
      });
    }
    f.url = next;
    return std::nullopt;
  }

  // The hops of a request started without a coroutine, each next one begun on the
  // transfer thread as the previous one ends.
  static void run_flow(std::shared_ptr<CurlHttpClient> self, std::shared_ptr<Flow> f, std::shared_ptr<HttpDone> done) {
    auto via_proxy = self->open_hop(*f);
    if (!via_proxy) return (*done)(std::unexpected(std::move(via_proxy.error())));
    // The proxy was named in the environment after the request began: its target was never
    // judged, so nothing is sent.
    if (*via_proxy)
      return (*done)(std::unexpected(HttpError{HttpErrorKind::Other, "the proxy settings changed during the request"}));
    auto t = self->make_hop(*f, false);
    if (!t) return (*done)(std::unexpected(std::move(t.error())));
    auto engine = self->engine_;
    (*t)->on_done = [self = std::move(self), f, done](HopResult hop) mutable {
      if (auto result = self->after_hop(*f, std::move(hop))) (*done)(std::move(*result));
      else run_flow(std::move(self), std::move(f), std::move(done));
    };
    submit(*engine, std::move(*t));
  }

  static asio::awaitable<void> send_then(std::shared_ptr<CurlHttpClient> self, HttpRequest request, HttpDone done) {
    auto result = co_await self->send(std::move(request));
    done(std::move(result));
  }

  // Every address the host resolves to must pass the client's rule.
  asio::awaitable<std::expected<void, HttpError>> judge_resolved(std::string host, std::string port) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    std::string service = port.empty() ? std::string("443") : port;
    auto found = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(HttpError{HttpErrorKind::Connect, "couldn't resolve " + host});
    for (const auto& entry : found)
      if (!options_.allow_address(entry.endpoint().address().to_string()))
        co_return std::unexpected(HttpError{HttpErrorKind::AddressRefused, "the address of " + host + " isn't allowed"});
    co_return std::expected<void, HttpError>{};
  }

  std::shared_ptr<Transfer> make_transfer(const std::string& url, const std::string& method,
                                          const std::string& body, const HttpHeaders& headers,
                                          std::size_t limit, std::chrono::milliseconds left) {
    auto t = std::make_shared<Transfer>();
    t->easy = take_easy_handle();
    if (!t->easy) return nullptr;
    t->url = url;
    t->method = method;
    t->request_body = body;
    t->limit = limit;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    for (const auto& entry : options_.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    for (const auto& entry : options_.connect_to) t->connect_to_list = curl_slist_append(t->connect_to_list, entry.c_str());
    if (t->connect_to_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to_list);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.resolve_each_request) curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.accept_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    auto connect = options_.connect_timeout;
    if (left.count() > 0 && (connect.count() <= 0 || left < connect)) connect = left;
    if (connect.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    if (left.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      }
    }

    bool has_type = false;
    for (const auto& [k, v] : headers) {
      if (iequals(k, "content-type")) has_type = true;
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No 100-continue round trip for large bodies, and no form content type made up for a
    // body whose type the caller did not give.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
  }

  HttpClientOptions options_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string("libcurl could not start: ") + curl_easy_strerror(init));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return std::unexpected(std::string("libcurl has no secure connections"));
  auto engine = shared_engine();
  if (!engine) return std::unexpected(std::string("libcurl could not start"));
  return std::make_shared<CurlHttpClient>(std::move(options), std::move(engine));
}

}  // namespace tessoray::util
