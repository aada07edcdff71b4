// The WebSocket client on Boost.Beast, over plain TCP or TLS (OpenSSL, verified against the
// system's certificate store with the host name checked).
//
// The runtime's io_context is run by several threads, and a Beast stream is not
// thread-safe, so each connection has its own strand: every operation on the stream runs
// as a small coroutine spawned on that strand, and the caller awaits it from wherever it
// runs. Writes are queued behind one another there, since Beast allows only one write in
// flight.
#include "util/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace tessoray::util {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A read's or a write's completion continues the coroutine that started it. Marked so, asio
// queues an operation that completed at once (the bytes were there, the socket took them) on
// the completing thread's own queue, instead of waking another worker to run the rest.
template <class Handler>
struct Continuing {
  Handler handler;
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

// Awaitable (as a tuple) of the operation that `start(handler)` begins, its completion marked
// as a continuation.
template <class Start>
auto continuing(Start start) {
  return asio::async_initiate<decltype(use_tuple), void(beast::error_code, std::size_t)>(
      [start = std::move(start)](auto handler) mutable {
        start(Continuing<std::decay_t<decltype(handler)>>{std::move(handler)});
      },
      use_tuple);
}
using Strand = asio::strand<asio::any_io_executor>;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<TcpStream>;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

std::unexpected<WsConnectError> fail(WsErrorKind kind, std::string message) {
  return std::unexpected(WsConnectError{kind, std::move(message)});
}

std::expected<Target, WsConnectError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(WsErrorKind::InvalidUrl, "not a WebSocket address: " + url);
  auto u = *parsed;
  std::string scheme = u.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Target t;
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return fail(WsErrorKind::InvalidUrl, "not a ws:// or wss:// address: " + url);
  if (u.has_userinfo()) return fail(WsErrorKind::InvalidUrl, "WebSocket addresses may not carry a user name");
  t.host = u.host_address();
  if (t.host.empty()) return fail(WsErrorKind::InvalidUrl, "that address has no host: " + url);
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  std::string shown_host(u.encoded_host());
  t.host_header = u.has_port() ? shown_host + ":" + t.port : shown_host;
  t.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

TcpStream& lowest(websocket::stream<TcpStream>& ws) { return ws.next_layer(); }
TcpStream& lowest(websocket::stream<TlsStream>& ws) { return beast::get_lowest_layer(ws); }

template <class Next>
class BeastWebSocket final : public WebSocketClient,
                             public std::enable_shared_from_this<BeastWebSocket<Next>> {
 public:
  BeastWebSocket(Strand strand, std::shared_ptr<ssl::context> ctx, Next next)
      : strand_(strand), ctx_(std::move(ctx)), ws_(std::move(next)), wake_(strand) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  websocket::stream<Next>& ws() { return ws_; }
  void set_subprotocol(std::string p) { proto_ = std::move(p); }

  std::string subprotocol() const override { return proto_; }

  asio::awaitable<std::expected<WsMessage, WsClose>> read() override {
    auto self = this->shared_from_this();
    // Each operation is built, then awaited: GCC 12 breaks lambda temporaries that live
    // inside a co_await expression.
    auto op = asio::co_spawn(strand_, [self]() { return self->read_on_strand(); }, asio::use_awaitable);
    co_return co_await std::move(op);
  }

  asio::awaitable<std::expected<void, std::string>> write(WsMessage message) override {
    auto self = this->shared_from_this();
    auto m = std::make_shared<WsMessage>(std::move(message));
    auto op = asio::co_spawn(
        strand_, [self, m]() { return self->write_on_strand(std::move(*m)); }, asio::use_awaitable);
    co_return co_await std::move(op);
  }

  asio::awaitable<void> close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    auto r = std::make_shared<std::string>(std::move(reason));
    auto op = asio::co_spawn(
        strand_, [self, code, r]() { return self->close_on_strand(code, std::move(*r)); },
        asio::use_awaitable);
    co_await std::move(op);
  }

  void abort() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      beast::error_code ec;
      lowest(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest(self->ws_).close();
      self->wake_.cancel();
    });
  }

  ~BeastWebSocket() override {
    beast::error_code ec;
    lowest(ws_).socket().close(ec);
  }

 private:
  asio::awaitable<std::expected<WsMessage, WsClose>> read_on_strand() {
    if (closed_) co_return std::unexpected(*closed_);
    beast::flat_buffer buf;
    auto start = [this, &buf](auto handler) { ws_.async_read(buf, std::move(handler)); };
    auto op = continuing(std::move(start));
    auto [ec, n] = co_await std::move(op);
    if (!ec) co_return WsMessage{ws_.got_text(), beast::buffers_to_string(buf.data())};
    WsClose why;
    if (ec == websocket::error::closed) {
      why.code = ws_.reason().code;
      why.reason = std::string(ws_.reason().reason.c_str());
      if (why.code == 0) why.code = 1005;  // a close frame without a code
    } else if (ec == websocket::error::message_too_big) {
      why.code = 1009;
      why.reason = "message too big";
    } else {
      why.code = 1006;
      why.reason = aborted_ ? std::string("the connection was aborted") : ec.message();
      why.end_of_stream = !aborted_ && ec == asio::error::eof;
    }
    closed_ = why;
    co_return std::unexpected(why);
  }

  // Beast allows one write in flight; the others wait here in the order they came.
  asio::awaitable<bool> lock_writes() {
    while (writing_ && !aborted_) co_await wake_.async_wait(use_tuple);
    if (aborted_) co_return false;
    writing_ = true;
    co_return true;
  }
  void unlock_writes() {
    writing_ = false;
    wake_.cancel();
  }

  asio::awaitable<std::expected<void, std::string>> write_on_strand(WsMessage m) {
    if (!co_await lock_writes()) co_return std::unexpected(std::string("the connection was aborted"));
    if (closed_ || close_sent_) {
      unlock_writes();
      co_return std::unexpected(std::string("the connection is closed"));
    }
    ws_.text(m.text);
    auto start = [this, &m](auto handler) { ws_.async_write(asio::buffer(m.data), std::move(handler)); };
    auto op = continuing(std::move(start));
    auto [ec, n] = co_await std::move(op);
    unlock_writes();
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<void> close_on_strand(int code, std::string reason) {
    if (!co_await lock_writes()) co_return;
    if (closed_ || close_sent_ || !ws_.is_open()) {
      unlock_writes();
      co_return;
    }
    close_sent_ = true;
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    // A close frame holds at most 123 bytes of reason.
    if (reason.size() > 123) reason.resize(123);
    cr.reason = reason;
    // A failed close leaves nothing to do: the connection is gone either way.
    (void)co_await ws_.async_close(cr, use_tuple);
    unlock_writes();
    if (!closed_) closed_ = WsClose{code, reason};
  }

  Strand strand_;
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  asio::steady_timer wake_;
  std::string proto_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool aborted_ = false;
  std::optional<WsClose> closed_;
};

bool timed_out(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

std::unexpected<WsConnectError> handshake_failure(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == beast::error::timeout) return fail(WsErrorKind::Timeout, "the WebSocket connection timed out");
  if (ec == websocket::error::upgrade_declined)
    return fail(WsErrorKind::Handshake,
                "the server refused the WebSocket connection (status " + std::to_string(res.result_int()) + ")");
  return fail(WsErrorKind::Handshake, "the WebSocket handshake failed: " + ec.message());
}

// A failure of one step: the time-out of the whole connect wins over the step's own kind.
std::unexpected<WsConnectError> failure(WsErrorKind kind, const std::string& what, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return fail(WsErrorKind::Timeout, "the WebSocket connection timed out");
  return fail(timed_out(ec) ? WsErrorKind::Timeout : kind, what + ": " + ec.message());
}

// Connects, runs the TLS and WebSocket handshakes and checks the chosen subprotocol. The
// stream's own deadline bounds connect and handshakes together: when it passes, Beast
// closes the socket, so nothing is left waiting.
asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsConnectError>> connect_on_strand(
    Strand strand, WsConnectOptions options, Target target) {
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  if (rec) co_return failure(WsErrorKind::Connect, "could not resolve " + target.host, rec);

  std::shared_ptr<ssl::context> ctx;
  std::shared_ptr<WebSocketClient> made;
  auto arm = [&](TcpStream& s) {
    if (options.timeout.count() > 0)
      s.expires_after(options.timeout);
    else
      s.expires_never();
  };
  auto handshake = [&](auto& ws) -> asio::awaitable<std::expected<std::string, WsConnectError>> {
    ws.read_message_max(options.max_message);
    ws.set_option(websocket::stream_base::decorator(
        [&options](websocket::request_type& req) {
          for (const auto& [k, v] : options.headers) req.set(k, v);
          if (!options.subprotocols.empty()) {
            std::string joined;
            for (const auto& p : options.subprotocols) joined += (joined.empty() ? "" : ", ") + p;
            req.set(http::field::sec_websocket_protocol, joined);
          }
        }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, target.host_header, target.resource, use_tuple);
    if (ec) co_return handshake_failure(ec, res);
    std::string chosen;
    if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) chosen = it->value();
    if (!chosen.empty() && std::find(options.subprotocols.begin(), options.subprotocols.end(), chosen) ==
                               options.subprotocols.end())
      co_return fail(WsErrorKind::Subprotocol, "the server chose a subprotocol that was not offered: " + chosen);
    // Once open, the connection lives as long as the peer does; a close handshake that the
    // peer never answers is given up after a while.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    co_return chosen;
  };

  if (!target.tls) {
    auto c = std::make_shared<BeastWebSocket<TcpStream>>(strand, nullptr, TcpStream(strand));
    arm(lowest(c->ws()));
    auto [cec, ep] = co_await lowest(c->ws()).async_connect(endpoints, use_tuple);
    if (cec) co_return failure(WsErrorKind::Connect, "could not connect to " + target.host_header, cec);
    lowest(c->ws()).socket().set_option(tcp::no_delay(true));
    auto hs = handshake(c->ws());
    auto proto = co_await std::move(hs);
    if (!proto) co_return std::unexpected(proto.error());
    c->set_subprotocol(*proto);
    made = c;
  } else {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code vec;
    if (options.ca_file.empty()) {
      ctx->set_default_verify_paths(vec);
      if (vec) co_return fail(WsErrorKind::Tls, "the system certificate store could not be read: " + vec.message());
    } else {
      ctx->load_verify_file(options.ca_file, vec);
      if (vec) co_return fail(WsErrorKind::Tls, "the certificate file could not be read: " + vec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer);
    auto c = std::make_shared<BeastWebSocket<TlsStream>>(strand, ctx, TlsStream(TcpStream(strand), *ctx));
    auto& tls = c->ws().next_layer();
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    // Server name indication, except for literal addresses where it is not allowed.
    beast::error_code aec;
    asio::ip::make_address(target.host, aec);
    if (aec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return fail(WsErrorKind::Tls, "the secure connection could not be set up");
    arm(lowest(c->ws()));
    auto [cec, ep] = co_await lowest(c->ws()).async_connect(endpoints, use_tuple);
    if (cec) co_return failure(WsErrorKind::Connect, "could not connect to " + target.host_header, cec);
    lowest(c->ws()).socket().set_option(tcp::no_delay(true));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return failure(WsErrorKind::Tls, "the secure connection failed", hec);
    auto hs = handshake(c->ws());
    auto proto = co_await std::move(hs);
    if (!proto) co_return std::unexpected(proto.error());
    c->set_subprotocol(*proto);
    made = c;
  }
  // The caller owns the connection through a unique_ptr; the object keeps itself alive
  // (shared_from_this) only while one of its operations runs.
  struct Owner final : WebSocketClient {
    std::shared_ptr<WebSocketClient> inner;
    std::string subprotocol() const override { return inner->subprotocol(); }
    asio::awaitable<std::expected<WsMessage, WsClose>> read() override { return inner->read(); }
    asio::awaitable<std::expected<void, std::string>> write(WsMessage m) override {
      return inner->write(std::move(m));
    }
    asio::awaitable<void> close(int code, std::string reason) override {
      return inner->close(code, std::move(reason));
    }
    void abort() override { inner->abort(); }
    ~Owner() override { inner->abort(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->inner = std::move(made);
  co_return std::unique_ptr<WebSocketClient>(std::move(owner));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsConnectError>> WebSocketClient::connect(
    asio::any_io_executor ex, WsConnectOptions options) {
  auto target = parse_target(options.url);
  if (!target) co_return std::unexpected(target.error());
  // The connection's work continues the work that queued it: what the strand hands on goes to
  // the queuing thread's own queue when that thread runs the runtime, instead of waking another
  // worker for each step of a read or a write.
  Strand strand =
      asio::make_strand(asio::any_io_executor(asio::prefer(ex, asio::execution::relationship.continuation)));
  auto op = asio::co_spawn(strand, connect_on_strand(strand, std::move(options), std::move(*target)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace tessoray::util
