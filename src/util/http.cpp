// The HTTP client on libcurl.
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one network exchange (one hop of a request) produced.
struct HopResult {
  CURLcode code = CURLE_OK;
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  bool stopped = false;
  // A connection was refused by the client's address rule before it was made.
  bool address_refused = false;
  std::string error;
  long status = 0;
  HttpHeaders headers;
  std::string body;
  std::string redirect_url;
  std::string effective_url;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

// Easy handles kept for the next requests. A new handle per request cost the transfer thread
// an allocation and set-up of curl's whole per-transfer state each time; a kept one is reset
// to the state curl_easy_init gives (every option, callback, private pointer and header list
// back to its default) before it is kept, so nothing of one request reaches the next.
class EasyPool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  // `e` must not be in a multi handle.
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKept) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  // Enough for every client's usual requests in flight at once (the plugins' 8 among them).
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

EasyPool& easy_pool() {
  static EasyPool* const pool = new EasyPool();  // never destroyed, like the engine
  return *pool;
}

// One hop in flight. Owned by the engine while curl has it; its buffers are what curl
// reads from and writes into.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  // The client's rule for the address of each connection (none: every address).
  std::function<bool(std::string_view)> allow_address;
  std::string url;
  std::string method;
  std::string request_body;
  std::size_t limit = 0;
  HttpHeadFn on_head;
  HttpPieceFn on_piece;
  bool streaming = false;  // this answer's body goes to on_piece
  std::uint64_t delivered = 0;
  // Nothing received for this long ends the transfer (0: never); engine thread only.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_activity{};
  HopResult result;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::move_only_function<void(HopResult)> on_done;
  // The context the awaiting coroutine runs on; its runtime abandons the transfer when it
  // stops, so a late completion never reaches a context that is gone.
  const void* context = nullptr;

  ~Transfer() {
    // Curl lets go of the lists with the reset, so they are freed after it.
    if (easy) easy_pool().give_back(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    if (connect_to_list) curl_slist_free_all(connect_to_list);
  }

  void complete() {
    if (!on_done) return;
    auto done = std::move(on_done);
    on_done = nullptr;
    done(std::move(result));
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->streaming) {
    if (t->delivered + len > t->limit) {
      t->result.too_large = true;
      return 0;
    }
    t->delivered += len;
    if (!t->on_piece(std::string_view(data, len))) {
      t->result.stopped = true;
      return 0;
    }
    return len;
  }
  // The limit holds while reading: the piece that would pass it is refused, which makes
  // curl abort the transfer, so no more than the limit is ever held.
  if (t->result.body.size() + len > t->limit) {
    t->result.too_large = true;
    return 0;
  }
  t->result.body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, or the real one): only the last one's headers count.
    t->result.headers.clear();
    return len;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // An announced length beyond the limit is refused before any body is read. Only an
    // unencoded length says how large the body will be once decoded.
    std::optional<std::string> length, encoding;
    for (const auto& [k, v] : t->result.headers) {
      if (k == "content-length" && !length) length = v;
      if (k == "content-encoding" && !encoding) encoding = v;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool has_body = t->method != "HEAD" && status >= 200 && status != 204 && status != 304;
    std::optional<std::uint64_t> announced;
    if (has_body && length && (!encoding || iequals(*encoding, "identity"))) {
      std::uint64_t value = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && p == length->data() + length->size()) announced = value;
      if (announced && *announced > t->limit) {
        t->result.too_large = true;
        return 0;
      }
    }
    if (t->on_piece && status >= 200 && status <= 299 && t->method != "HEAD") {
      t->streaming = true;
      if (t->on_head && !t->on_head(HttpHead{static_cast<int>(status), t->result.headers}, announced)) {
        t->result.stopped = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;  // folded or malformed line: skipped
  t->result.headers.emplace_back(lower(trim(trimmed.substr(0, colon))),
                                 std::string(trim(trimmed.substr(colon + 1))));
  return len;
}

std::atomic<bool> g_engine_made{false};

// The process-wide curl multi handle and the thread that drives it. Clients share it
// (and so its connection cache); it lives while any client does. The thread starts with
// the first request, so building clients opens nothing.
class Engine {
 public:
  static std::shared_ptr<Engine> shared() {
    // One engine for the life of the process, never destroyed: a completion can drop the
    // last client on the engine's own thread (a task finishing after the runtime stopped),
    // and an engine that joined its own thread there would end the process.
    static Engine* const engine = new Engine();
    g_engine_made = true;
    if (!engine->multi_) return nullptr;
    return std::shared_ptr<Engine>(engine, [](Engine*) {});
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& t : incoming_) fail(*t, "the HTTP client was closed");
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      fail(*t, "the HTTP client was closed");
    }
    curl_multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        fail(*t, "the HTTP client was closed");
        return;
      }
      // A queue that already held requests has a wake-up on its way that the thread has not
      // answered yet (it empties the queue after waking): a burst of requests costs one.
      wake = incoming_.empty();
      incoming_.push_back(std::move(t));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    if (wake) curl_multi_wakeup(multi_);
  }

  // Drops, without completing them, the transfers awaited on `context`; returns once the
  // engine's thread has let go of them.
  void abandon(const void* context) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable() || stopping_) return;
      abandons_.push_back({context, done});
    }
    curl_multi_wakeup(multi_);
    f.wait();
  }

  // Ends the thread for good, leaving what it drove as it is: the transfers still running are
  // never completed (the program is ending) and later requests fail at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    multi_ = curl_multi_init();
    // Each request is an easy handle of its own, removed when it ends, and curl sizes its
    // connection cache by the handles it holds: with the default, a burst's connections were
    // closed as its last answers came in and the next burst paid a new TLS handshake each.
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  }

  static void fail(Transfer& t, std::string why, bool cancelled = false) {
    t.result.code = CURLE_OPERATION_TIMEDOUT;
    if (!t.result.stalled) t.result.code = CURLE_ABORTED_BY_CALLBACK;
    t.result.error = std::move(why);
    t.result.cancelled = cancelled;
    t.complete();
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    HopResult& r = t->result;
    r.code = code;
    if (code != CURLE_OK) r.error = t->errbuf[0] ? t->errbuf : curl_easy_strerror(code);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    char* s = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &s) == CURLE_OK && s) r.redirect_url = s;
    s = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &s) == CURLE_OK && s) r.effective_url = s;
    long header_size = 0, request_size = 0;
    curl_off_t down = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_size);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    // Traffic as it crossed the wire: the request size counts everything written (request
    // line, headers, body); received is the answer's headers plus its body before decoding.
    r.sent = static_cast<std::uint64_t>(std::max<long>(request_size, 0));
    r.received = static_cast<std::uint64_t>(std::max<long>(header_size, 0)) +
                 static_cast<std::uint64_t>(std::max<curl_off_t>(down, 0));
    t->complete();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming, cancels;
      std::vector<Abandon> abandons;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        abandons.swap(abandons_);
      }
      for (auto& a : abandons) {
        std::erase_if(incoming, [&](const auto& t) { return t->context == a.context; });
        for (auto it = active_.begin(); it != active_.end();) {
          if (it->second->context == a.context) {
            curl_multi_remove_handle(multi_, it->first);
            it->second->on_done = nullptr;
            it = active_.erase(it);
          } else {
            ++it;
          }
        }
        a.done->set_value();
      }
      for (auto& t : incoming) {
        t->last_activity = std::chrono::steady_clock::now();
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          fail(*t, "the request could not be started");
          continue;
        }
        active_.emplace(t->easy, std::move(t));
      }
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it == active_.end() || it->second != t) continue;  // already finished
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        fail(*t, "the request was cancelled", true);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      curl_multi_poll(multi_, nullptr, 0, end_stalled(), nullptr);
    }
  }

  // Ends the transfers that received nothing within their stall limit; gives how long the
  // loop may wait before the next one could stall (at most a second).
  int end_stalled() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    milliseconds wait{1000};
    std::vector<CURL*> stalled;
    for (auto& [easy, t] : active_) {
      if (t->stall.count() <= 0) continue;
      auto left = duration_cast<milliseconds>(t->last_activity + t->stall - now);
      if (left.count() <= 0) stalled.push_back(easy);
      else wait = std::min(wait, left + milliseconds(1));
    }
    for (CURL* easy : stalled) {
      auto it = active_.find(easy);
      auto t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->result.stalled = true;
      fail(*t, "the transfer timed out: nothing arrived for " + std::to_string(t->stall.count()) + " ms");
    }
    return static_cast<int>(std::max<long>(1, wait.count()));
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  struct Abandon {
    const void* context;
    std::shared_ptr<std::promise<void>> done;
  };
  std::vector<Abandon> abandons_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
};

// Awaits one hop. The awaiting coroutine's executor is kept busy while curl works, so a
// runtime does not run out of work under a pending request; cancelling the coroutine's
// operation removes the transfer from curl.
template <class Token>
auto async_hop(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(HopResult)>(
      [](auto handler, std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([we = std::weak_ptr<Engine>(engine), wt = std::weak_ptr<Transfer>(t)](
                          asio::cancellation_type) {
            auto e = we.lock();
            auto tr = wt.lock();
            if (e && tr) e->cancel(std::move(tr));
          });
        }
        auto ex = asio::get_associated_executor(handler);
        t->context = static_cast<const void*>(&static_cast<asio::execution_context&>(asio::query(ex, asio::execution::context)));
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        t->on_done = [handler = std::move(handler), work = std::move(work)](HopResult r) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        };
        engine->submit(std::move(t));
      },
      token, std::move(engine), std::move(t));
}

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
    engine->submit(std::move(*t));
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
    t->easy = easy_pool().take();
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

void abandon_requests(const void* context) {
  if (!g_engine_made.load()) return;  // no request was ever made
  if (auto e = Engine::shared()) e->abandon(context);
}

void stop_http_engine() {
  if (!g_engine_made.load()) return;
  if (auto e = Engine::shared()) e->stop();
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string("libcurl could not start: ") + curl_easy_strerror(init));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return std::unexpected(std::string("libcurl has no secure connections"));
  auto engine = Engine::shared();
  if (!engine) return std::unexpected(std::string("libcurl could not start"));
  return std::make_shared<CurlHttpClient>(std::move(options), std::move(engine));
}

}  // namespace tessoray::util
