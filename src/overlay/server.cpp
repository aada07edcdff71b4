// A connection's task: it reads the rest of the head, routes it, and writes the answer or
// hands the connection to one of the two sockets.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "devices/deck.hpp"
#include "overlay/connection.hpp"
#include "util/socket_deadline.hpp"

namespace tessoray::overlay::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads until the head is complete; every byte read is kept for the WebSocket handshake.
// While it reads, the connection waits among the waiting heads.
asio::awaitable<std::optional<std::size_t>> read_head(tcp::socket& s, std::string& buf, ServerContext& ctx,
                                                     util::Clock::Duration time) {
  auto scan = scan_head(buf);
  if (scan.too_big) co_return std::nullopt;
  if (scan.end) co_return scan.end;
  util::SocketDeadline dog(s, ctx.clock, time);
  auto place = ctx.head_waits->enter(dog.expiry());
  buf.reserve(1024);
  char chunk[kReadChunk];
  for (;;) {
    scan = scan_head(buf);
    if (scan.too_big) co_return std::nullopt;
    if (scan.end) co_return scan.end;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || dog.fired()) co_return std::nullopt;
    buf.append(chunk, n);
  }
}

}  // namespace

asio::awaitable<void> send_response(tcp::socket& s, ServerResponse r, bool head_only, util::Clock* clock) {
  auto bytes = write_response(r, head_only);
  util::SocketDeadline dog(s, clock, kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  dog.disarm();
  if (!ec) {
    boost::system::error_code e2;
    s.shutdown(tcp::socket::shutdown_send, e2);
  }
}

// Writes the rest of an answer that could not be written at once, then ends the sending side.
asio::awaitable<void> finish_write(tcp::socket s, Permit permit, std::shared_ptr<const void> keep, const char* data,
                                   std::size_t len, util::Clock* clock) {
  util::SocketDeadline dog(s, clock, kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data, len), asio::as_tuple(asio::use_awaitable));
  dog.disarm();
  if (!ec) {
    boost::system::error_code e2;
    s.shutdown(tcp::socket::shutdown_send, e2);
  }
}


Routed route(ServerContext& ctx, std::string_view head_text, bool files) {
  Routed out;
  auto answer = [&](ServerResponse r) {
    out.answer = std::move(r);
    return out;
  };
  auto head = parse_request(head_text);
  if (!head) return answer(text_response(400, "Bad request"));
  out.head_only = head->method == "HEAD";
  if (!host_ok(find_header(head->headers, "host"), ctx.port)) return answer(text_response(403, "Forbidden"));
  if (head->method != "GET" && head->method != "HEAD")
    return answer(add_header(text_response(405, "Method not allowed"), "Allow", "GET, HEAD"));
  auto path = decode_path(path_of(head->target));
  if (!path) return answer(text_response(400, "Bad request"));
  if (*path == "/ws" || *path == "/deck") {
    out.kind = Routed::Kind::Socket;
    return out;
  }
  bool file_route = path->starts_with("/m/") || path->starts_with("/a/") || path->starts_with("/p/");
  if (file_route && !files) {
    out.kind = Routed::Kind::Files;
    return out;
  }
  if (path->starts_with("/m/")) return answer(serve_media(ctx, std::string_view(*path).substr(3)));
  if (path->starts_with("/a/"))
    return answer(serve_audio(ctx, std::string_view(*path).substr(3), find_header(head->headers, "range")));
  if (path->starts_with("/p/")) return answer(serve_plugin_asset(ctx, std::string_view(*path).substr(3)));
  if (!is_overlay_host_path(*path)) return answer(not_found());
  // "/overlay-host" answers with a redirect that carries the query; every other page
  // answer depends on the path alone.
  const bool cacheable = *path != "/overlay-host";
  if (cacheable)
    if (auto hit = ctx.answers.find(*path)) {
      out.kind = Routed::Kind::Cached;
      out.cached = std::move(hit);
      return out;
    }
  auto r = serve_page(ctx, *path, query_of(head->target));
  if (!cacheable || r.status != 200) return answer(std::move(r));
  auto c = std::make_shared<CachedAnswer>();
  c->bytes = write_response(r, false);
  c->head_size = c->bytes.size() - r.body.size();
  ctx.answers.keep(*path, c);
  out.kind = Routed::Kind::Cached;
  out.cached = std::move(c);
  return out;
}

Outgoing outgoing(Routed& r) {
  if (r.kind == Routed::Kind::Cached) {
    std::string_view all(r.cached->bytes);
    return {r.cached, r.head_only ? all.substr(0, r.cached->head_size) : all};
  }
  auto text = std::make_shared<const std::string>(write_response(r.answer, r.head_only));
  return {text, std::string_view(*text)};
}


asio::awaitable<void> serve_connection(tcp::socket s, Permit permit, std::shared_ptr<ServerContext> ctx,
                                       std::string buf, util::Clock::Duration head_time) {
  auto end = co_await read_head(s, buf, *ctx, head_time);
  if (!end) co_return;
  if (!permit.held()) {
    if (!ctx->request_permits->try_take()) {
      co_await send_response(s, text_response(503, kBusyText), false, ctx->clock);
      co_return;
    }
    permit = Permit(ctx->request_permits);
  }
  // The answer is decided first and written once, from a named object (GCC 12 corrupts
  // temporaries that live across a suspension inside a co_await expression).
  auto routed = route(*ctx, std::string_view(buf).substr(0, *end - 4), true);
  bool head_only = routed.head_only;
  if (routed.kind != Routed::Kind::Socket) {
    auto out = outgoing(routed);
    co_await finish_write(std::move(s), std::move(permit), std::move(out.keep), out.bytes.data(), out.bytes.size(),
                          ctx->clock);
    co_return;
  }
  // A socket route: the head parsed and passed the gates above.
  auto head = parse_request(std::string_view(buf).substr(0, *end - 4));
  auto path = decode_path(path_of(head->target));
  std::string token;
  auto admit = [&]() -> std::optional<ServerResponse> {
    bool upgrade = is_websocket_upgrade(find_header(head->headers, "upgrade")) &&
                   connection_has_upgrade(find_header(head->headers, "connection")) && head->method == "GET";
    if (!upgrade) return add_header(text_response(426, "This is a WebSocket address."), "Upgrade", "websocket");
    if (*path == "/ws") {
      if (!origin_ok(find_header(head->headers, "origin"), ctx->port)) return text_response(403, "Forbidden");
      token = token_param(query_of(head->target)).value_or("");
      if (!is_overlay_token(token) || !ctx->hub->is_published(token)) return not_found();
      if (!ctx->socket_permits->try_take()) return text_response(503, "Too many connections");
      return std::nullopt;
    }
    if (!ctx->deck) return not_found();
    if (!deck_origin_ok(find_header(head->headers, "origin"))) return text_response(403, "Forbidden");
    if (ctx->deck->connections.fetch_add(1) >= devices::kMaxDecks) {
      ctx->deck->connections.fetch_sub(1);
      return text_response(503, "Too many Stream Decks");
    }
    devices::deck::notify_status(*ctx->deck);
    if (!ctx->socket_permits->try_take()) {
      ctx->deck->connections.fetch_sub(1);
      devices::deck::notify_status(*ctx->deck);
      return text_response(503, "Too many connections");
    }
    return std::nullopt;
  };
  auto refusal = admit();
  if (refusal) {
    co_await send_response(s, std::move(*refusal), head_only, ctx->clock);
    co_return;
  }
  // The socket holds a socket permit; the request permit goes back for pages and files.
  Permit socket_permit(ctx->socket_permits);
  permit.release();
  if (*path == "/ws") co_await page_socket(ctx, s, *head, buf.substr(*end), token);
  else co_await deck_socket(ctx, s, std::move(buf));
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace tessoray::overlay::server
