/*
 * Runs an HTTP, HTTPS and WebSocket server on one background thread, with a coroutine for each
 * connection. `accept_loop` starts `serve`, which reads requests, records them and looks up a
 * handler, then lets `answer` write the response; an upgrade that matches a WebSocket route moves
 * the connection to `run_websocket` instead. Routes, recorded requests and sessions are shared
 * with the test's threads under `mu`, while `open_sockets` belongs to the server thread and is
 * reached from outside through `run_on_server`. The constructor starts everything, and `stop` must
 * join the thread before the state goes.
 */
#include "http_server.hpp"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>

#include "tls.hpp"

namespace tessoray::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes `co_await` give the error code as part of a tuple instead of throwing, so a dropped
// connection is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `tolower` is undefined for negative values other than EOF, which a plain `char` above
           // 127 can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  // The first header of that name wins; later duplicates can be read from `headers` itself.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Produces the body while it is sent, so a huge response needs memory for one piece at a time. A
// total of 10 with a piece of 4 gives 4, 4 and 2 bytes, then the end. `piece` must be above 0, or
// the count would not fall. Without `sized` there is no Content-Length, and `answer` sends the
// body in chunks.
Response Response::large(std::uint64_t total, std::size_t piece, bool sized, char fill) {
  Response r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (sized) r.headers.emplace_back("Content-Length", std::to_string(total));
  // Shared, because copying the response copies the lambda: all copies draw on the same remaining
  // count.
  auto left = std::make_shared<std::uint64_t>(total);
  r.stream = [left, piece, fill]() -> std::optional<std::string> {
    if (*left == 0) return std::nullopt;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, piece));
    *left -= n;
    return std::string(n, fill);
  };
  return r;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 are the largest window, and the added 16 asks zlib for a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: init");
  // Room for the worst case, so that one `deflate` call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Freed before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate");
  return out;
}

std::function<std::optional<std::string>(const std::vector<std::string>&)> WsRoute::prefer(
    std::vector<std::string> supported) {
  return [supported = std::move(supported)](const std::vector<std::string>& offered)
             -> std::optional<std::string> {
    // The client's order decides: offered "b, a" with "a" and "b" supported gives "b". With
    // nothing in common the result is empty, and the handshake then names no subprotocol.
    for (const auto& o : offered)
      if (std::find(supported.begin(), supported.end(), o) != supported.end()) return o;
    return std::nullopt;
  };
}

// ---------------------------------------------------------------------------------------

struct HttpServer::Impl {
  ServerOptions options;
  bool stopped = false;  // by stop(), on the owner's thread
  TlsIdentity identity;
  std::optional<asio::ssl::context> ssl;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::vector<std::tuple<std::string, std::string, Handler>> routes;
  std::vector<std::pair<std::string, std::shared_ptr<WsRoute>>> ws_routes;
  std::vector<Request> seen;
  std::vector<std::shared_ptr<WsSession>> sessions;  // every one accepted, kept to the end
  std::atomic<std::size_t> connection_count{0};
  std::atomic<std::uint64_t> streamed{0};
  std::atomic<std::size_t> cut{0};
  // Open connections' sockets (server thread only), for drop_all.
  std::list<tcp::socket*> open_sockets;

  // Declared last so that it goes first: pending coroutine frames are destroyed while the
  // members above, which their guards touch, still exist.
  asio::io_context io;
  // Keeps `io.run()` from returning when nothing is pending, until `stop` releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};

  // Lists a socket for as long as the guard lives. A list iterator stays valid while other
  // connections come and go, so each guard can erase its own entry. The socket must not move
  // meanwhile, since the list holds its address.
  struct SocketGuard {
    Impl* impl;
    std::list<tcp::socket*>::iterator it;
    SocketGuard(Impl* i, tcp::socket* s) : impl(i) { it = impl->open_sockets.insert(impl->open_sockets.end(), s); }
    ~SocketGuard() { impl->open_sockets.erase(it); }
  };

  // Routes are tried in the order they were added, so a specific one must come before a catch-all.
  // The handler is returned as a copy and runs without the lock, which lets it call `route` or
  // `requests` itself.
  std::optional<Handler> find_route(const Request& r) {
    std::lock_guard lock(mu);
    for (auto& [method, path, h] : routes)
      if ((method == "*" || method == r.method) && path_matches(path, r.path)) return h;
    return std::nullopt;
  }
  std::shared_ptr<WsRoute> find_ws(const Request& r) {
    std::lock_guard lock(mu);
    for (auto& [path, route] : ws_routes)
      if (path_matches(path, r.path)) return route;
    return nullptr;
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(Stream stream);
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, Response res, unsigned version, bool keep_alive);
  template <class Stream>
  asio::awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req,
                                      Request seen_req, std::shared_ptr<WsRoute> route);
};

namespace {

Request to_request(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

tcp::socket& lowest_socket(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& lowest_socket(beast::ssl_stream<beast::tcp_stream>& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Next>
class WsSessionImpl final : public WsSession, public std::enable_shared_from_this<WsSessionImpl<Next>> {
 public:
  WsSessionImpl(Next next, Request req, std::string proto)
      : ws_(std::move(next)), req_(std::move(req)), proto_(std::move(proto)),
        wake_(ws_.get_executor()) {
    // The timer is used as a signal: it does not expire in practice, and waiting writes wake when
    // `unlock_writes` cancels it.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  websocket::stream<Next>& ws() { return ws_; }
  const Request& request() const override { return req_; }
  std::string subprotocol() const override { return proto_; }

  // Gives one whole message, text or binary alike. An error of any kind gives nullopt; just a
  // close handshake also records the peer's code and reason, so after a lost connection the code
  // stays 1006, the standard's value for a close without a close frame.
  asio::awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        code_ = ws_.reason().code;
        reason_ = std::string(ws_.reason().reason.c_str());
      }
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }
  asio::awaitable<bool> write(std::string text) override { return write_impl(std::move(text), true); }
  asio::awaitable<bool> write_binary(std::string data) override {
    return write_impl(std::move(data), false);
  }
  asio::awaitable<void> close(int code, std::string reason) override {
    // The close frame takes a ticket like any write, so messages queued earlier go out first.
    co_await lock_writes();
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason = reason;
    (void)co_await ws_.async_close(cr, use_tuple);
    unlock_writes();
    // Tells `run_websocket` not to close a second time once the handler returns.
    closed_by_us_ = true;
  }
  // Cuts the TCP connection without a close frame. The work is dispatched to the server thread, so
  // a test may call this from its own, and `self` keeps the session alive until it has run.
  void drop() override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      lowest_socket(self->ws_.next_layer()).close(ec);
    });
  }
  // The peer's close code is known as soon as its frame arrived, before our echo goes out.
  int close_code() const override {
    if (code_ == 1006 && ws_.reason().code) return ws_.reason().code;
    return code_;
  }
  std::string close_reason() const override {
    if (code_ == 1006 && ws_.reason().code) return std::string(ws_.reason().reason.c_str());
    return reason_;
  }
  // Returns at once and may be called from another thread, since the write itself runs on the
  // server thread. Its result is dropped; use `write` to learn whether the message went out.
  void send(std::string text) override {
    asio::co_spawn(ws_.get_executor(),
                   [self = this->shared_from_this(), text = std::move(text)]() mutable
                   -> asio::awaitable<void> { co_await self->write(std::move(text)); },
                   asio::detached);
  }
  bool closed_by_us() const { return closed_by_us_; }

 private:
  // Writes are serialised (Beast allows one outstanding write per stream) and go out in the
  // order they were asked for: each takes a ticket when it starts and waits for its turn. A
  // plain flag would let a write that starts just as another ends overtake the ones already
  // waiting, and `send`'s messages would reach the client out of order.
  asio::awaitable<void> lock_writes() {
    // Three writes take tickets 0, 1 and 2. When 0 finishes, `serving_` becomes 1 and all waiters
    // wake: ticket 1 goes on and 2 waits again. The counters have no lock, so this must run on the
    // server thread.
    const std::uint64_t ticket = next_ticket_++;
    while (serving_ != ticket) co_await wake_.async_wait(use_tuple);
  }
  void unlock_writes() {
    ++serving_;
    wake_.cancel();
  }
  asio::awaitable<bool> write_impl(std::string data, bool text) {
    co_await lock_writes();
    // Text or binary is a setting of the whole stream, so it may change only while this write
    // holds its turn.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    // Released after a failed write too, or the writes behind it would wait forever.
    unlock_writes();
    co_return !ec;
  }

  websocket::stream<Next> ws_;
  Request req_;
  std::string proto_;
  asio::steady_timer wake_;
  std::uint64_t next_ticket_ = 0;  // the ticket the next write takes
  std::uint64_t serving_ = 0;      // the ticket whose write may go now
  bool closed_by_us_ = false;
  int code_ = 1006;
  std::string reason_;
};

}  // namespace

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::answer(Stream& stream, Response res, unsigned version,
                                               bool keep_alive) {
  if (res.delay.count() > 0) {
    asio::steady_timer t(io, res.delay);
    co_await t.async_wait(use_tuple);
  }
  // Nothing has been written yet, and false makes `serve` close the socket. Together with `delay`
  // this gives a late hang-up.
  if (res.close) co_return false;
  if (!res.stream) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    // `insert` keeps repeated names, such as two Set-Cookie headers, where `set` would leave just
    // the last.
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    // A Content-Length given by the handler is sent as it stands, so a test can announce a length
    // that differs from the body.
    bool has_length = out.find(http::field::content_length) != out.end();
    if (!has_length) out.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, out, use_tuple);
    co_return !ec && keep_alive;
  }
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (auto& [k, v] : res.headers) out.insert(k, v);
  // Without a Content-Length the client could not tell where a streamed body ends, so it is sent
  // chunked.
  bool chunked = out.find(http::field::content_length) == out.end();
  if (chunked) out.chunked(true);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{out};
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;
  for (std::size_t index = 0;; ++index) {
    auto piece = res.stream();
    if (!piece) break;
    // `piece_wait` takes precedence over the fixed `piece_delay`. The wait falls between taking a
    // piece and sending it, so index 0 delays the first body byte after the headers.
    auto wait = res.piece_wait ? res.piece_wait(index) : res.piece_delay;
    if (wait.count() > 0) {
      asio::steady_timer t(io, wait);
      co_await t.async_wait(use_tuple);
    }
    beast::error_code wec;
    if (chunked) {
      auto [e, w] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), use_tuple);
      wec = e;
    } else {
      auto [e, w] = co_await asio::async_write(stream, asio::buffer(*piece), use_tuple);
      wec = e;
    }
    if (wec) {
      // Counts bodies broken off by a failed piece write, as when the client stops reading and
      // disconnects. A failure while sending the headers is not counted.
      ++cut;
      co_return false;
    }
    // Added after the write succeeds, and without the chunk framing, so it counts body bytes
    // alone.
    streamed += piece->size();
  }
  if (chunked) {
    auto [e, w] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
    if (e) co_return false;
  }
  co_return keep_alive;
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::run_websocket(Stream stream,
                                                      http::request<http::string_body> req,
                                                      Request seen_req,
                                                      std::shared_ptr<WsRoute> route) {
  // Asked before the handshake, while a plain HTTP response is still possible. The connection ends
  // after a refusal.
  if (route->refuse) {
    if (auto refusal = route->refuse(seen_req)) {
      co_await answer(stream, std::move(*refusal), req.version(), false);
      co_return;
    }
  }
  std::vector<std::string> offered;
  if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) {
    // "chat, v2" gives "chat" and "v2"; empty items between commas are skipped.
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = trim(v.substr(0, comma));
      if (!item.empty()) offered.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  std::string proto;
  if (route->choose)
    if (auto chosen = route->choose(offered)) proto = *chosen;
  auto session = std::make_shared<WsSessionImpl<Stream>>(std::move(stream), std::move(seen_req), proto);
  // Registered again because the stream has moved into the session and its socket has a new
  // address.
  SocketGuard guard(this, &lowest_socket(session->ws().next_layer()));
  session->ws().read_message_max(route->max_message);
  // Must be set before `async_accept`, which sends the handshake response that this changes.
  session->ws().set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
    if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
  }));
  auto [ec] = co_await session->ws().async_accept(req, use_tuple);
  if (ec) co_return;
  {
    // Added after the handshake succeeds, so refused and failed upgrades do not appear in
    // `ws_sessions`.
    std::lock_guard lock(mu);
    sessions.push_back(session);
  }
  if (route->handler) {
    // An exception from the handler ends this session alone; the normal close below still follows.
    try {
      co_await route->handler(session);
    } catch (...) {
    }
  }
  if (session->ws().is_open() && !session->closed_by_us()) co_await session->close(1000, {});
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve(Stream stream) {
  // Counted before the TLS handshake, so a client that rejects the certificate counts as a
  // connection too.
  ++connection_count;
  // Optional so that it can be released before the stream moves to a WebSocket session.
  std::optional<SocketGuard> guard;
  guard.emplace(this, &lowest_socket(stream));
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
  }
  // Lives across requests, because a read may already take in bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 256u << 20 is 268,435,456 bytes, well above Beast's default limit for requests. A larger
    // body fails the read and ends the connection.
    parser.body_limit(256u << 20);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) break;
    auto req = parser.release();
    Request r = to_request(req);
    {
      // Recorded before the answer goes out, so a client that has its response will find the
      // request in `requests`.
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    if (websocket::is_upgrade(req)) {
      // An upgrade with no WebSocket route falls through to the ordinary routes.
      if (auto route = find_ws(r)) {
        // The connection now belongs to the WebSocket session.
        guard.reset();
        co_await run_websocket(std::move(stream), std::move(req), std::move(r), route);
        co_return;
      }
    }
    Response res;
    if (auto h = find_route(r)) {
      try {
        // Runs on the server thread, so a handler that blocks holds up the other connections as
        // well; `delay` waits without blocking.
        res = (*h)(r);
      } catch (const std::exception& e) {
        res = Response::text(std::string("handler failed: ") + e.what(), 500);
      }
    } else {
      res = Response::text("not found", 404);
    }
    bool again = co_await answer(stream, std::move(res), req.version(), req.keep_alive());
    if (!again) break;
  }
  // Errors are ignored here because the client or `drop_all` may have closed the socket already.
  beast::error_code ec;
  lowest_socket(stream).shutdown(tcp::socket::shutdown_both, ec);
  lowest_socket(stream).close(ec);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // Closing the acceptor in `stop` ends the loop; other errors concern a single connection,
      // and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Sends small pieces at once instead of holding them back to be merged, which keeps the timing
    // of delayed streams.
    sock.set_option(tcp::no_delay(true));
    if (ssl) {
      asio::co_spawn(io, serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *ssl)),
                     asio::detached);
    } else {
      asio::co_spawn(io, serve(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }
}

// Binds and listens before the thread starts, so clients can connect as soon as the constructor
// returns, and a port already in use throws here in the caller.
HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->identity = make_self_signed_identity(options.address, options.names);
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(impl_->identity.cert_pem));
    impl_->ssl->use_private_key(asio::buffer(impl_->identity.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options.address), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system chooses, so the real number is read back from the bound socket.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->work.emplace(impl_->io.get_executor());
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() { stop(); }

// Safe to repeat, as the destructor calls it again. It joins the server thread, so it must not be
// called from a handler. Sockets are closed on that thread first, then the loop is stopped and
// joined, and after that nothing else touches the sessions.
void HttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  run_on_server([impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto* s : impl->open_sockets)
      if (s) s->close(ec);
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  // Sessions hold sockets of the io_context: they go before it does.
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  // The lock allows routes to be added while the server is already answering.
  std::lock_guard lock(impl_->mu);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void HttpServer::websocket(std::string path, WsRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes.emplace_back(std::move(path), std::make_shared<WsRoute>(std::move(route)));
}

// Read without the lock because it is set before the thread starts and does not change afterwards.
std::uint16_t HttpServer::port() const { return impl_->port; }
std::string HttpServer::origin() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + impl_->options.address + ":" + std::to_string(impl_->port);
}
std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }
std::string HttpServer::ws_url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + impl_->options.address + ":" + std::to_string(impl_->port) +
         std::string(path);
}
const std::string& HttpServer::cert_pem() const { return impl_->identity.cert_pem; }

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}
std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}
std::size_t HttpServer::connections() const { return impl_->connection_count.load(); }
std::uint64_t HttpServer::streamed_bytes() const { return impl_->streamed.load(); }
std::size_t HttpServer::streams_cut() const { return impl_->cut.load(); }

std::vector<std::shared_ptr<WsSession>> HttpServer::ws_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

// Runs `fn` on the server thread and returns when it is done, which is why the lambda can capture
// locals by reference. On the server thread itself it calls `fn` directly, since waiting there
// would block the thread that has to run it. From elsewhere the loop must still be running, so
// call this before `stop` has finished.
void HttpServer::run_on_server(std::function<void()> fn) {
  if (impl_->io.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

// Closing a socket makes its pending read or write fail, which ends that connection's coroutine.
// The guards erase their entries when those coroutines resume later, so the list does not change
// during this loop. The acceptor stays open for new connections.
void HttpServer::drop_all() {
  run_on_server([impl = impl_.get()] {
    beast::error_code ec;
    for (auto* s : impl->open_sockets)
      if (s) s->close(ec);
  });
}

}  // namespace tessoray::fakes
