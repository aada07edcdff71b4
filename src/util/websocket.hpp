// The WebSocket client (ws and wss) on Boost.Beast. One connection is one object; reads and
// writes are awaited from coroutines on the runtime.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessoray::util {

struct WsConnectOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::string> subprotocols;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};  // connect + handshake
  std::size_t max_message = 16u << 20;
  // A file of certificates to trust in place of the system's (wss to local test servers).
  std::string ca_file;
};

// Why a connection could not be opened, so that callers tell "nothing there" from "something
// answered, but not as asked" without reading the message.
enum class WsErrorKind {
  InvalidUrl,   // not a ws:// or wss:// address the client can use
  Connect,      // could not resolve or connect
  Timeout,      // connect and handshakes did not finish within the options' time-out
  Tls,          // the certificate store, the secure set-up or the TLS handshake failed
  Handshake,    // the server answered, but refused or broke the WebSocket upgrade
  Subprotocol,  // the server chose a subprotocol that was not offered
};

struct WsConnectError {
  WsErrorKind kind = WsErrorKind::Connect;
  std::string message;
};

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsClose {
  int code = 1006;  // 1006 when the connection dropped without a close frame
  std::string reason;
  // The peer ended the stream in order (no close frame, no error): a server that quits
  // is told apart from a connection that broke.
  bool end_of_stream = false;
};

// GCC 12 caution: never build the options or a message in braces inside the co_await
// expression (`co_await WebSocketClient::connect(ex, {.url = u})`, `write({true, s})`): it
// copies such aggregate temporaries bit for bit into the coroutine frame, which corrupts
// their short strings (a crash at free). Name them first:
// `WsConnectOptions o{.url = u}; co_await WebSocketClient::connect(ex, std::move(o));`.
// The same holds for a lambda with captures built inside a co_await expression (for
// example passed to co_spawn there): bind it to a name, then co_await.
class WebSocketClient {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsConnectError>> connect(
      boost::asio::any_io_executor ex, WsConnectOptions options);
  virtual ~WebSocketClient() = default;
  // The subprotocol the server chose, empty when none.
  virtual std::string subprotocol() const = 0;
  // The next message, or how the connection closed.
  virtual boost::asio::awaitable<std::expected<WsMessage, WsClose>> read() = 0;
  // Writes are serialised internally; safe to call from several coroutines.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(WsMessage message) = 0;
  virtual boost::asio::awaitable<void> close(int code = 1000, std::string reason = {}) = 0;
  // Cancels pending operations and drops the connection (any thread).
  virtual void abort() = 0;
};

}  // namespace tessoray::util
