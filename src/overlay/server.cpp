// The overlay server's connections: one request each, or an upgraded overlay-page or
// Stream Deck socket. Every connection is one coroutine bound to its own strand.
#include "overlay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <deque>

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/deck.hpp"
#include "overlay/files.hpp"
#include "util/clock.hpp"
#include "util/socket_deadline.hpp"
#include "util/json.hpp"

namespace tessoray::overlay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace server;

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(20);

// Reads until the head is complete; every byte read is kept for the WebSocket handshake.
asio::awaitable<std::optional<std::size_t>> read_head(tcp::socket& s, std::string& buf, util::Clock* clock,
                                                     util::Clock::Duration time) {
  util::SocketDeadline dog(s, clock, time);
  buf.reserve(1024);
  char chunk[kReadChunk];
  for (;;) {
    auto scan = scan_head(buf);
    if (scan.too_big) co_return std::nullopt;
    if (scan.end) co_return scan.end;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || dog.fired()) co_return std::nullopt;
    buf.append(chunk, n);
  }
}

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

ServerResponse not_found() { return text_response(404, "Not found"); }

using Ws = websocket::stream<tcp::socket>;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The reading side of a socket: ends the connection on close, error or end of stream,
// and hands text frames to `on_text` (if any). Runs beside the writer on the same strand.
asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, std::shared_ptr<bool> ended, std::shared_ptr<Wake> wake,
                                  std::function<void(std::string)> on_text) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (on_text && ws->got_text()) on_text(beast::buffers_to_string(buf.data()));
  }
  *ended = true;
  wake->try_send(boost::system::error_code{});
}

asio::awaitable<bool> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::shared_ptr<Ws>> handshake(tcp::socket& s, const std::string& head_bytes) {
  auto ws = std::make_shared<Ws>(std::move(s));
  ws->read_message_max(1 << 20);
  ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "Tessoray");
  }));
  // Everything read so far (the head and anything after it) is handed back to the
  // handshake first, so no early byte is lost.
  auto [ec] = co_await ws->async_accept(asio::buffer(head_bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return ws;
}

// ---- the overlay page socket ----------------------------------------------------------
// What a page's task and the hub's senders share. While the task waits with nothing in
// flight ("parked"), a sender writes the page's frames itself, straight on a descriptor of
// the link's own, so an effect sent to many pages is written by the thread that sent it,
// with no wake-up, strand or event-loop round per page. What it can't finish (a frame the
// socket takes only in part, a resynchronisation, the close) is handed to the task. The
// stream itself writes only to answer a ping or a close: pages send no pings, and a page
// that closes is going away, so a frame of ours is never cut into on a page in use.
struct PageLink {
  std::mutex mu;
  int fd = -1;  // a duplicate of the socket's descriptor, closed only under `mu`
  bool parked = false;
  bool closed = false;
  bool failed = false;  // a direct write failed: the task ends the connection
  HubChannel::Receiver* rx = nullptr;
  std::optional<HubChannel::Received> pending;  // a message the task handles itself
  std::string rest;                              // the unwritten end of a frame, to go first
  std::shared_ptr<Wake> wake;
  std::string token;
  asio::any_io_executor ex;  // the task's strand, where put-off writes run
};

// The frame a hub message gives the page of `token`: a shared frame, the page's own text
// written into `own`, or an empty one; `gone` when that page's overlay was stopped.
const std::string& page_frame(const HubMessage& msg, const std::string& token, std::string& own, bool& gone) {
  if (auto* st = std::get_if<HubState>(&msg)) {
    if (st->token == token) own = "{\"type\":\"state\",\"state\":" + st->state + "}";
  } else if (auto* lv = std::get_if<HubLive>(&msg)) {
    return lv->live->frame;
  } else if (auto* fx = std::get_if<HubFx>(&msg)) {
    if (fx->fx->for_token(token)) return fx->fx->frame;
  } else if (auto* g = std::get_if<HubGone>(&msg)) {
    if (g->token == token) {
      own = "{\"type\":\"gone\"}";
      gone = true;
    }
  }
  return own;
}

// Writes one text frame on `fd` without waiting. A server's frames are not masked: FIN and
// text, then the length. Gives the bytes written (-1 when the socket failed, 0 when it took
// none); what did not go out is left in `rest`.
long write_frame_now(int fd, const std::string& text, std::string& rest) {
  unsigned char head[10] = {0x81};
  std::size_t head_len;
  const std::uint64_t len = text.size();
  if (len < 126) {
    head[1] = static_cast<unsigned char>(len);
    head_len = 2;
  } else if (len < 65536) {
    head[1] = 126;
    for (int i = 0; i < 2; ++i) head[2 + i] = static_cast<unsigned char>(len >> (8 * (1 - i)));
    head_len = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(len >> (8 * (7 - i)));
    head_len = 10;
  }
  iovec iov[2] = {{head, head_len}, {const_cast<char*>(text.data()), text.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  auto done = std::size_t(n);
  if (done < head_len) rest.assign(reinterpret_cast<const char*>(head) + done, head_len - done);
  rest.append(text, done < head_len ? 0 : std::min(done - head_len, text.size()), std::string::npos);
  return n;
}

// A sender's turn at a page (after each message it sends to the hub).
void wake_page(PageLink& link) {
  std::unique_lock l(link.mu);
  if (link.closed) return;
  if (link.parked) {
    for (;;) {
      auto m = link.rx->try_recv();
      if (std::holds_alternative<HubChannel::Empty>(m)) return;  // all written: still parked
      if (!std::holds_alternative<HubMessage>(m)) {
        link.pending = std::move(m);
        break;
      }
      std::string own;
      bool gone = false;
      const auto& out = page_frame(std::get<HubMessage>(m), link.token, own, gone);
      if (gone) {
        link.pending = std::move(m);
        break;
      }
      if (out.empty()) continue;
      auto n = write_frame_now(link.fd, out, link.rest);
      if (n < 0) {
        link.failed = true;
        break;
      }
      if (n == 0) {  // nothing went out: the task writes it, sharing the frame
        link.rest.clear();
        link.pending = std::move(m);
        break;
      }
      if (!link.rest.empty()) break;
    }
    link.parked = false;
  }
  l.unlock();
  link.wake->try_send(boost::system::error_code{});
}

// One thread writes the frames of a few pages, and the pages past those are written by
// other workers a few at a time: a frame to 48 pages is neither 48 writes in a row (each
// wakes its reader) nor 48 wake-ups of tasks.
constexpr std::size_t kPagesPerWriter = 8;

// The pages the current message's sender has written itself, and those it put off.
struct FanOut {
  std::size_t written = 0;
  std::vector<std::shared_ptr<PageLink>> later;
};
thread_local FanOut t_fan_out;

void page_waker(const std::shared_ptr<PageLink>& link) {
  auto& f = t_fan_out;
  if (f.written < kPagesPerWriter) {
    ++f.written;
    wake_page(*link);
  } else {
    f.later.push_back(link);
  }
}

// After each message: the put-off pages go to other workers in groups.
void spread_fan_out() {
  auto& f = t_fan_out;
  f.written = 0;
  for (std::size_t i = 0; i < f.later.size(); i += kPagesPerWriter) {
    auto end = std::min(f.later.size(), i + kPagesPerWriter);
    std::vector<std::shared_ptr<PageLink>> group(f.later.begin() + std::ptrdiff_t(i), f.later.begin() + std::ptrdiff_t(end));
    auto ex = group.front()->ex;
    asio::post(ex, [group = std::move(group)] {
      for (auto& l : group) wake_page(*l);
    });
  }
  f.later.clear();
}

asio::awaitable<void> page_socket(const std::shared_ptr<ServerContext>& ctx, tcp::socket& s,
                                  const std::string& head_bytes, const std::string& token) {
  auto ws = co_await handshake(s, head_bytes);
  if (!ws) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex, 1);
  auto ended = std::make_shared<bool>(false);
  auto& sock = beast::get_lowest_layer(*ws);
  auto link = std::make_shared<PageLink>();
  // Without a descriptor of its own the page is only ever written by its task.
  link->fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  link->wake = wake;
  link->ex = ex;
  link->token = token;
  // Subscribe before reading the state, so no change made from here on is missed.
  auto rx = ctx->hub->subscribe();
  link->rx = rx.get();
  ctx->hub->set_after_send(&spread_fan_out);
  rx->set_waker([link] { page_waker(link); });
  asio::co_spawn(ex, read_frames(ws, ended, wake, nullptr), asio::detached);
  // Frames are built into a named string before each send: GCC 12 mishandles temporaries
  // handed to a coroutine inside a co_await expression.
  std::string frame = initial_message(ctx->hub->state_of(token), ctx->hub->live_data());
  bool open = co_await send_text(*ws, frame);
  std::string rest;
  while (open && !*ended) {
    HubChannel::Received m = HubChannel::Empty{};
    {
      std::lock_guard l(link->mu);
      link->parked = false;
      if (link->failed) break;
      rest.swap(link->rest);
      if (link->pending) {
        m = std::move(*link->pending);
        link->pending.reset();
      } else if (rest.empty()) {
        m = rx->try_recv();
        // Nothing to do: from here the senders write this page's frames themselves.
        if (std::holds_alternative<HubChannel::Empty>(m)) link->parked = link->fd >= 0;
      }
    }
    if (!rest.empty()) {
      // The end of a frame a sender could write only in part, before any other frame.
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      rest.clear();
      open = !ec;
      continue;
    }
    if (std::holds_alternative<HubChannel::Empty>(m)) {
      co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    frame.clear();
    // A frame shared with the other pages is sent as it is; it lives in the message.
    const std::string* out = &frame;
    bool gone = false;
    if (std::holds_alternative<HubChannel::Lagged>(m)) {
      frame = initial_message(ctx->hub->state_of(token), ctx->hub->live_data());
    } else {
      out = &page_frame(std::get<HubMessage>(m), token, frame, gone);
    }
    if (out->empty()) continue;
    open = co_await send_text(*ws, *out);
    if (gone) {
      if (open) co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      break;
    }
  }
  {
    std::lock_guard l(link->mu);
    link->closed = true;
    link->parked = false;
    if (link->fd >= 0) ::close(link->fd);
    link->fd = -1;
    link->rx = nullptr;
  }
  rx.reset();
  boost::system::error_code ec;
  sock.close(ec);
  // Let the reader see the closed socket before the stream goes.
  while (!*ended) co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

// ---- the Stream Deck socket ------------------------------------------------------------
asio::awaitable<void> deck_socket(const std::shared_ptr<ServerContext>& ctx, tcp::socket& s,
                                  const std::string& head_bytes) {
  auto& hub = *ctx->deck;
  // The client's place is given back however the connection ends; the status is reported
  // only when it ends while the program runs (a frame destroyed at shut-down must not
  // call into an application that is already gone).
  struct Leave {
    devices::DeckHub& hub;
    bool report = false;
    ~Leave() {
      hub.connections.fetch_sub(1);
      if (report) devices::deck::notify_status(hub);
    }
  } leave{hub};
  auto ws = co_await handshake(s, head_bytes);
  if (!ws) {
    leave.report = true;
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex, 1);
  auto ended = std::make_shared<bool>(false);
  auto rx = hub.changed->subscribe();
  rx->set_waker([wake] { wake->try_send(boost::system::error_code{}); });
  auto outbox = std::make_shared<std::deque<std::string>>();
  auto presses = std::make_shared<devices::deck::PressLog>();
  auto clock = ctx->clock;
  auto deck = ctx->deck;
  // Both coroutines run on this connection's strand, so the outbox needs no lock.
  auto on_text = [outbox, presses, clock, deck, wake, ws](std::string text) {
    if (outbox->size() >= devices::deck::kMaxBacklog) {
      // The answers pile up only while the client reads none of them: a deck that asks
      // and never reads is dropped before it can make the program hold more.
      outbox->clear();
      outbox->shrink_to_fit();
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).close(ec);
      return;
    }
    if (text.size() > 4096) return;
    auto v = util::parse(text);
    if (!v || !v->is_object()) return;
    auto* type = v->get_object().if_contains("type");
    if (!type || !type->is_string()) return;
    if (type->get_string() == "ping") {
      outbox->push_back("{\"type\":\"pong\"}");
    } else if (type->get_string() == "press") {
      auto* idv = v->get_object().if_contains("id");
      if (!idv || !idv->is_string()) return;
      std::string id(idv->get_string());
      auto now = clock ? clock->now() : std::chrono::steady_clock::now();
      devices::deck::prune_presses(*presses, now);
      boost::json::object ans;
      ans["id"] = id;
      ans["type"] = "pressed";
      if (presses->size() >= devices::deck::kMaxPresses) {
        ans["error"] = "Too many presses: wait a moment.";
        ans["ok"] = false;
      } else {
        presses->push_back(now);
        bool found;
        {
          std::lock_guard l(deck->buttons_mu);
          found = devices::deck::find_button(deck->buttons, id);
        }
        if (!found) {
          ans["error"] = "That button isn't there any more.";
          ans["ok"] = false;
        } else {
          devices::deck::press(*deck, id);
          ans["ok"] = true;
        }
      }
      outbox->push_back(util::write_json(ans, util::Layout::Compact, util::KeyOrder::Sorted));
    } else {
      return;
    }
    wake->try_send(boost::system::error_code{});
  };
  asio::co_spawn(ex, read_frames(ws, ended, wake, on_text), asio::detached);
  std::string frame = devices::deck::hello_message(hub);
  bool open = co_await send_text(*ws, frame);
  frame = devices::deck::buttons_message(hub);
  if (open) open = co_await send_text(*ws, frame);
  while (open && !*ended) {
    if (!outbox->empty()) {
      auto t = std::move(outbox->front());
      outbox->pop_front();
      open = co_await send_text(*ws, t);
      continue;
    }
    auto m = rx->try_recv();
    if (!std::holds_alternative<devices::DeckHub::Signal::Empty>(m)) {
      // Drain every pending signal: one buttons message carries the whole current list.
      while (!std::holds_alternative<devices::DeckHub::Signal::Empty>(rx->try_recv())) {
      }
      frame = devices::deck::buttons_message(hub);
      open = co_await send_text(*ws, frame);
      continue;
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  rx.reset();
  boost::system::error_code ec;
  beast::get_lowest_layer(*ws).close(ec);
  while (!*ended) co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  leave.report = true;
}

std::string decoded_text(std::string_view s) { return utf8_lossy(percent_decode(s)); }

}  // namespace

namespace server {

ServerResponse serve_page(const ServerContext& ctx, std::string_view path, std::string_view query) {
  if (path == "/overlay-host") {
    ServerResponse r;
    r.status = 308;
    r.headers.emplace_back("Location", query.empty() ? std::string("/overlay-host/")
                                                     : "/overlay-host/?" + std::string(query));
    return r;
  }
  if (!ctx.page_lookup) return not_found();
  for (const auto& key : page_candidates(path)) {
    auto page = ctx.page_lookup(key);
    if (!page) continue;
    auto& [bytes, mime] = *page;
    auto r = set_body(mime, std::move(bytes));
    if (mime.size() >= 9 && mime.starts_with("text/html"))
      r = add_header(std::move(r), "Content-Security-Policy", content_security_policy(ctx.port));
    else if (path.starts_with("/_next/static/"))
      r = add_header(std::move(r), "Cache-Control", "public, max-age=3600");
    return r;
  }
  return not_found();
}

ServerResponse serve_media(const ServerContext& ctx, std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found();
  std::string token(rest.substr(0, slash));
  auto file = rest.substr(slash + 1);
  if (!is_overlay_token(token) || !ctx.hub->is_published(token)) return not_found();
  if (!appdata::is_picture_name(file)) return not_found();
  auto bytes = appdata::load_picture(ctx.media_dir, file);
  if (!bytes) return not_found();
  auto ext = ascii_lower(file.substr(file.rfind('.') + 1));
  const char* type = ext == "png" ? "image/png" : ext == "jpg" ? "image/jpeg" : ext == "gif" ? "image/gif"
                   : ext == "webp" ? "image/webp" : nullptr;
  if (!type) return not_found();
  return add_header(set_body(type, std::move(*bytes)), "Cache-Control", "private, max-age=60");
}

ServerResponse serve_audio(const ServerContext& ctx, std::string_view rest, const std::optional<std::string>& range) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found();
  std::string token(rest.substr(0, slash));
  auto file = rest.substr(slash + 1);
  if (!is_overlay_token(token) || !ctx.hub->is_published(token)) return not_found();
  if (!sounds::is_sound_name(file)) return not_found();
  static const std::pair<const char*, const char*> types[] = {
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},  {"aac", "audio/aac"}, {"flac", "audio/flac"}, {"webm", "audio/webm"}};
  auto ext = ascii_lower(file.substr(file.rfind('.') + 1));
  const char* type = nullptr;
  for (auto& [e, t] : types)
    if (ext == e) type = t;
  if (!type) return not_found();
  auto bytes = read_regular_nofollow(ctx.sounds_dir / std::string(file), sounds::kMaxSoundBytes);
  if (!bytes) return not_found();
  auto len = bytes->size();
  if (auto rg = parse_range(range, len)) {
    auto [a, b] = *rg;
    ServerResponse r = set_body(type, bytes->substr(a, b - a + 1));
    r.status = 206;
    r = add_header(std::move(r), "Content-Range",
                   "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(len));
    r = add_header(std::move(r), "Accept-Ranges", "bytes");
    return add_header(std::move(r), "Cache-Control", "private, max-age=60");
  }
  auto r = add_header(set_body(type, std::move(*bytes)), "Accept-Ranges", "bytes");
  return add_header(std::move(r), "Cache-Control", "private, max-age=60");
}

namespace {
bool plugin_id_ok(std::string_view id) {
  if (id.size() < 3 || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
bool safe_relative_path(std::string_view p) {
  if (p.empty() || p.size() > 120 || p.front() == '/' || p.front() == '\\') return false;
  if (p.find(':') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto e = p.find('/', start);
    auto part = p.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (e == std::string_view::npos) return true;
    start = e + 1;
  }
}
}  // namespace

ServerResponse serve_plugin_asset(const ServerContext& ctx, std::string_view rest) {
  if (!ctx.plugins_dir) return not_found();
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found();
  auto id = rest.substr(0, slash);
  auto rel = rest.substr(slash + 1);
  if (!plugin_id_ok(id) || !safe_relative_path(rel)) return not_found();
  auto type = plugins::toolkit::mime_for_extension(rel);
  if (!type) return not_found();
  std::error_code ec;
  auto folder = std::filesystem::canonical(*ctx.plugins_dir / std::string(id), ec);
  if (ec) return not_found();
  auto file = std::filesystem::canonical(folder / std::string(rel), ec);
  if (ec) return not_found();
  auto f = file.native(), d = folder.native();
  if (f.size() <= d.size() || f.compare(0, d.size(), d) != 0 || f[d.size()] != '/') return not_found();
  // The canonical path holds no link any more; opening without following one closes the
  // window in which a part could be swapped for a link after the check.
  auto bytes = read_regular_nofollow(file, 8'388'608);
  if (!bytes) return not_found();
  auto r = add_header(set_body(*type, std::move(*bytes)), "Cache-Control", "no-cache");
  return add_header(std::move(r), "X-Content-Type-Options", "nosniff");
}

}  // namespace server

std::shared_ptr<const CachedAnswer> AnswerCache::find(std::string_view path) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void AnswerCache::keep(std::string path, std::shared_ptr<const CachedAnswer> a) {
  std::lock_guard l(mu_);
  if (bytes_ + a->bytes.size() > kBudget) return;
  bytes_ += a->bytes.size();
  entries_.emplace(std::move(path), std::move(a));
}

namespace {

// What one request head asks for.
struct Routed {
  enum class Kind {
    Answer,  // `answer`
    Cached,  // `cached`: a page asset's whole answer
    Socket,  // a WebSocket route that passed the first gates
    Files,   // a route that reads files (only when they were not allowed)
  } kind = Kind::Answer;
  ServerResponse answer;
  std::shared_ptr<const CachedAnswer> cached;
  bool head_only = false;
};

// Routes one complete head (without its blank line). `files` false leaves the routes that
// read files undecided, for a caller that must not wait on the disk.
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

// The bytes to write for a plain answer, and what keeps them alive.
struct Outgoing {
  std::shared_ptr<const void> keep;
  std::string_view bytes;
};
Outgoing outgoing(Routed& r) {
  if (r.kind == Routed::Kind::Cached) {
    std::string_view all(r.cached->bytes);
    return {r.cached, r.head_only ? all.substr(0, r.cached->head_size) : all};
  }
  auto text = std::make_shared<const std::string>(write_response(r.answer, r.head_only));
  return {text, std::string_view(*text)};
}

}  // namespace

// One connection: one request and one answer, or a socket upgrade. `buf` holds what was
// already read from it; `head_time` is what is left of the head's time-out.
asio::awaitable<void> serve_connection(tcp::socket s, Permit permit, std::shared_ptr<ServerContext> ctx,
                                       std::string buf, util::Clock::Duration head_time) {
  auto end = co_await read_head(s, buf, ctx->clock, head_time);
  if (!end) co_return;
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
  if (*path == "/ws") co_await page_socket(ctx, s, buf, token);
  else co_await deck_socket(ctx, s, buf);
}

namespace {

// Most requests arrive with their connection and ask for a page asset held in memory:
// those are answered here, on the accepting thread, straight on the descriptor (reads and
// writes that never wait), with no task, strand, timer or event-loop registration of their
// own. Anything that must wait (a head still on its way, an answer the peer can't take at
// once) or that reads files or becomes a socket goes on as its own task on a strand of its
// own, from the bytes read so far.
class Taker {
 public:
  Taker(const asio::any_io_executor& ex, const std::shared_ptr<ServerContext>& ctx) : ex_(ex), ctx_(ctx) {}

  // A bare descriptor of a connected socket in blocking mode that nothing else owns.
  void take(int fd) { take(Conn{fd, nullptr}); }
  // A connection the event loop accepted.
  void take(tcp::socket& sock) { take(Conn{sock.native_handle(), &sock}); }

 private:
  // The connection as it is handled here: its descriptor, and the socket that owns it when
  // it already is a socket of the event loop (on no strand).
  struct Conn {
    int fd;
    tcp::socket* owner;
    void close() const {
      boost::system::error_code ec;
      if (owner) owner->close(ec);
      else ::close(fd);
    }
  };
  // What a connection whose head is still on its way keeps while it waits.
  struct Waiting {
    explicit Waiting(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    Permit permit;
    util::Clock::TimePoint since;
    std::optional<util::SocketDeadline> dog;
  };

  void take(Conn c) {
    auto& ctx = *ctx_;
    if (!ctx.request_permits->try_take()) return c.close();
    Permit permit(ctx.request_permits);
    char chunk[kReadChunk];
    auto n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return wait_for_head(c, std::move(permit));
    if (n <= 0) return c.close();  // the peer closed or failed: closed without an answer
    proceed(c, std::move(permit), std::string(chunk, std::size_t(n)), now());
  }

  util::Clock::TimePoint now() const { return ctx_->clock ? ctx_->clock->now() : std::chrono::steady_clock::now(); }

  // Answers at once from the bytes read so far when they hold the whole head and ask for
  // something held in memory; anything else goes on as a task.
  void proceed(const Conn& c, Permit permit, std::string buf, util::Clock::TimePoint since) {
    auto& ctx = *ctx_;
    auto scan = scan_head(buf);
    if (scan.too_big) return c.close();
    if (!scan.end) return go_on(c, std::move(permit), std::move(buf), since);
    auto routed = route(ctx, std::string_view(buf).substr(0, *scan.end - 4), false);
    if (routed.kind == Routed::Kind::Socket || routed.kind == Routed::Kind::Files)
      return go_on(c, std::move(permit), std::move(buf), since);
    auto out = outgoing(routed);
    std::size_t done = 0;
    int err = 0;
    while (done < out.bytes.size()) {
      auto w = ::send(c.fd, out.bytes.data() + done, out.bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += std::size_t(w);
    }
    if (done == out.bytes.size()) {
      ::shutdown(c.fd, SHUT_WR);
      return c.close();
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return c.close();  // a failed write ends it
    auto sock = adopt(c);
    if (!sock) return;
    auto rest = out.bytes.substr(done);
    asio::co_spawn(sock->get_executor(),
                   finish_write(std::move(*sock), std::move(permit), std::move(out.keep), rest.data(), rest.size(),
                                ctx.clock),
                   asio::detached);
  }

  // Nothing has arrived yet (the usual case: the connection is taken as soon as it is
  // made). The socket waits to become readable, under the head's time-out, and is then
  // handled as if it had just been taken, with no task or strand of its own.
  void wait_for_head(const Conn& c, Permit permit) {
    std::optional<tcp::socket> sock;
    if (c.owner) {
      sock.emplace(std::move(*c.owner));
    } else {
      sock.emplace(ex_);
      boost::system::error_code ec;
      sock->assign(tcp::v4(), c.fd, ec);
      if (ec) {
        ::close(c.fd);
        return;
      }
    }
    auto w = std::make_shared<Waiting>(std::move(*sock));
    w->permit = std::move(permit);
    w->since = now();
    w->dog.emplace(w->sock, ctx_->clock, kHeadTimeout);
    w->sock.async_wait(tcp::socket::wait_read, [self = *this, w](boost::system::error_code ec) mutable {
      // No strand: the time-out closes the socket only under the deadline's lock and only
      // while it is armed, so once disarmed here the socket is this handler's alone.
      w->dog->disarm();
      if (ec || w->dog->fired()) return;
      Conn c{w->sock.native_handle(), &w->sock};
      char chunk[kReadChunk];
      auto n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      std::string buf;
      if (n < 0 && !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return c.close();
      if (n == 0) return c.close();
      if (n > 0) buf.assign(chunk, std::size_t(n));
      self.proceed(c, std::move(w->permit), std::move(buf), w->since);
    });
  }

  // The connection as a socket of the event loop on a strand of its own, for a task.
  std::optional<tcp::socket> adopt(const Conn& c) {
    boost::system::error_code ec;
    int fd = c.owner ? c.owner->release(ec) : c.fd;
    if (ec) {
      c.close();
      return std::nullopt;
    }
    tcp::socket sock(asio::make_strand(ex_));
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    return sock;
  }
  void go_on(const Conn& c, Permit permit, std::string buf, util::Clock::TimePoint since) {
    auto sock = adopt(c);
    if (!sock) return;
    auto left = kHeadTimeout - (now() - since);
    if (left < util::Clock::Duration::zero()) left = util::Clock::Duration::zero();
    auto sex = sock->get_executor();
    asio::co_spawn(sex, serve_connection(std::move(*sock), std::move(permit), ctx_, std::move(buf), left),
                   asio::detached);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<ServerContext> ctx_;
};

// Two loops take connections side by side, each on its own descriptor of the one listening
// socket, so a burst of page loads is answered on two workers at once.
constexpr int kAcceptLoops = 2;
// Connections taken in a row before the loop lets other work of the event loop run.
constexpr int kAcceptBurst = 64;

// `drain`: the listener does not block, so waiting connections may be taken directly.
asio::awaitable<void> accept_one_loop(tcp::acceptor acceptor, std::shared_ptr<ServerContext> ctx, bool drain) {
  auto ex = acceptor.get_executor();
  Taker taker(ex, ctx);
  const int lfd = acceptor.native_handle();
  for (;;) {
    // Connections already waiting are taken without a trip through the event loop.
    int taken = 0;
    for (; drain && taken < kAcceptBurst; ++taken) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      taker.take(fd);
    }
    if (taken == kAcceptBurst) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    // Nothing waits: the loop sleeps in an accept of the event loop, which tries the
    // listener once more first, so a connection that came in meanwhile is not missed.
    auto [ec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    taker.take(sock);
  }
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ServerContext> ctx, util::Clock* clock) {
  (void)clock;  // the connections read the clock from the context
  auto ex = acceptor.get_executor();
  boost::system::error_code nb;
  // The loops' own accepts must never block a worker.
  acceptor.non_blocking(true, nb);
  for (int i = 1; i < kAcceptLoops && !nb; ++i) {
    int dup = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) break;
    tcp::acceptor more(ex);
    boost::system::error_code ec;
    more.assign(tcp::v4(), dup, ec);
    if (ec) {
      ::close(dup);
      break;
    }
    asio::co_spawn(ex, accept_one_loop(std::move(more), ctx, true), asio::detached);
  }
  co_await accept_one_loop(std::move(acceptor), std::move(ctx), !nb);
}

// The bound listener for the first free candidate port.
std::optional<tcp::acceptor> bind_first(asio::io_context& io, const std::vector<std::uint16_t>& candidates) {
  for (auto port : candidates) {
    try {
      tcp::acceptor a(io);
      tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
      a.open(ep.protocol());
      a.set_option(tcp::acceptor::reuse_address(true));
      a.bind(ep);
      a.listen(asio::socket_base::max_listen_connections);
      return a;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace tessoray::overlay
