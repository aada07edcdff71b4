// A small HTTP/1.1 and WebSocket server on 127.0.0.1 (port 0) for tests. Each fake peer
// (cloud service, YouTube, OBS, ...) is this server with its own routes. The server runs on
// its own io_context thread; route handlers and WebSocket handlers run on that thread, one
// at a time, so a fake's own state needs no lock unless the test thread reads it too.
//
// Beast and Asio stay inside the .cpp, except for the awaitable WebSocket session, whose
// handlers are coroutines on the server thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoray::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/path?query", or an absolute URL through a proxy
  std::string path;    // target without the query
  std::string query;   // without the '?'
  Headers headers;     // names as sent
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Waits this long (real time, on a timer; the server keeps serving others) before the
  // status line is written.
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering (after `delay`).
  bool close = false;
  // A streamed body: called for each next piece until it returns nothing. Sent chunked
  // unless a Content-Length header is given. Stops early when the peer goes away.
  std::function<std::optional<std::string>()> stream;
  // Waits this long before each streamed piece (a slow body).
  std::chrono::milliseconds piece_delay{0};
  // When set, the wait before the streamed piece with this index (from 0), in place of
  // piece_delay: a body that stalls part-way, or speeds up.
  std::function<std::chrono::milliseconds(std::size_t index)> piece_wait;

  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 302);
  // `total` bytes of `fill` in pieces of `piece` bytes, with Content-Length when `sized`.
  static Response large(std::uint64_t total, std::size_t piece = 64 * 1024, bool sized = false,
                        char fill = 'x');
};

using Handler = std::function<Response(const Request&)>;

// The gzip form of `data` (for answers with Content-Encoding: gzip).
std::string gzip(std::string_view data);

// One accepted WebSocket connection, driven by its handler coroutine on the server thread.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const Request& request() const = 0;      // the upgrade request
  virtual std::string subprotocol() const = 0;     // the one chosen, empty for none
  // The next text or binary message; nothing once the peer closed or the connection
  // dropped (then close_code() tells which code the peer sent, 1006 for none).
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  virtual boost::asio::awaitable<bool> write_binary(std::string data) = 0;
  // A close frame with this code and reason, then waits for the peer's close.
  virtual boost::asio::awaitable<void> close(int code, std::string reason = {}) = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
  // Read these on the server thread (HttpServer::run_on_server) when the handler is not
  // the one asking.
  virtual int close_code() const = 0;
  virtual std::string close_reason() const = 0;
  // From any thread: queue a text message (written in order with the handler's writes).
  virtual void send(std::string text) = 0;
};

using WsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsSession>)>;

struct WsRoute {
  // Picks the subprotocol from those the client offered; nothing for none.
  std::function<std::optional<std::string>(const std::vector<std::string>& offered)> choose;
  // Refuses the upgrade with this answer when it returns one.
  std::function<std::optional<Response>(const Request&)> refuse;
  WsHandler handler;
  std::size_t max_message = 16u << 20;

  // Chooses the first offered protocol found in `supported`.
  static std::function<std::optional<std::string>(const std::vector<std::string>&)> prefer(
      std::vector<std::string> supported);
};

struct ServerOptions {
  // Serve https/wss with a fresh self-signed certificate for 127.0.0.1 and localhost
  // (clients that verify against the system store must refuse it).
  bool tls = false;
  // Listen on this port of 127.0.0.1 (0: one the system chooses). A port that is taken makes
  // the constructor throw boost::system::system_error.
  std::uint16_t port = 0;
  // The loopback address to listen on (any of 127/8, so that several fakes can each have
  // an address of their own with the same port); in a network namespace of the test's own,
  // any address, "::" for every one.
  std::string address = "127.0.0.1";
  // More host names, or numeric addresses, the certificate names (tls only).
  std::vector<std::string> names;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes match the method ("*" for any) and the path exactly, or a prefix when the path
  // ends with '*'. The first matching route, in the order added, answers; otherwise 404.
  // Routes may be added while the server runs.
  void route(std::string method, std::string path, Handler handler);
  void websocket(std::string path, WsRoute route);

  std::uint16_t port() const;
  std::string origin() const;                  // http://127.0.0.1:PORT (https/ws/wss below)
  std::string url(std::string_view path) const;  // origin + path
  std::string ws_url(std::string_view path) const;
  const std::string& cert_pem() const;         // the self-signed certificate (tls only)

  // What the server saw (safe from the test thread).
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  std::size_t connections() const;
  // Bytes of body written by streamed answers so far, and how many of them were cut short
  // because the peer went away.
  std::uint64_t streamed_bytes() const;
  std::size_t streams_cut() const;
  // Every WebSocket session accepted so far, in order, ended ones included.
  std::vector<std::shared_ptr<WsSession>> ws_sessions() const;

  // Runs `fn` on the server thread and waits for it.
  void run_on_server(std::function<void()> fn);
  // Closes every open connection abruptly (no close frames, no answers).
  void drop_all();
  // Closes the listener and every connection and ends the server thread, so no handler runs
  // after it returns (the destructor does it too); nothing else may be called afterwards
  // but the readers of what the server saw.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 whose accept queue is full and never drained, so that a new
// connection attempt hangs in the handshake: the stand-in for an unreachable host when
// testing connect time-outs.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string origin() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace tessoray::fakes
