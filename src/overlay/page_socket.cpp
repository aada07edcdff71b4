// An overlay page's socket: the handshake, the frames of the hub's messages for the page's
// token, and the page's own frames (ignored, but pings are answered and a close is returned).
//
// Every byte this socket carries after the request goes through the page's one writer,
// `PageLink`: a queue of whole frames under one lock, whose first frame may be partly
// written and is always finished before any other byte goes out. Three kinds of thread put
// frames there, each only under that lock:
//   - the thread that sends a message to the hub writes the page's frame itself while the
//     page's task waits with nothing queued ("parked"), on a descriptor of the page's own,
//     so an effect sent to many pages costs no wake-up, strand or event-loop round per page;
//   - the page's task, for everything else: the first message, a resynchronisation after
//     lag, the gone message and the close, and the rest of a frame the socket took in part
//     (it waits for the socket to take more, for at most the write time-out);
//   - the page's reader, for the answer to a ping (at most one waits at a time) and the
//     answer to a close.
// No WebSocket library writes here: one that answers pings by itself would cut its pong
// into a frame another thread is writing.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "overlay/connection.hpp"
#include "util/socket_deadline.hpp"
#include "util/text.hpp"

namespace tessoray::overlay::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What a page may send in one message; it is read and dropped, never kept.
constexpr std::uint64_t kMaxPageMessage = 1 << 20;
// How long the page has to answer our close before the connection is cut.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

enum : unsigned char { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The head of one of our frames: final, never masked (a server's frames are not).
std::string frame_head(unsigned char opcode, std::size_t len) {
  std::string h(1, char(0x80 | opcode));
  if (len < 126) {
    h.push_back(char(len));
  } else if (len < 65536) {
    h.push_back(char(126));
    for (int i = 1; i >= 0; --i) h.push_back(char((len >> (8 * i)) & 0xFF));
  } else {
    h.push_back(char(127));
    for (int i = 7; i >= 0; --i) h.push_back(char((std::uint64_t(len) >> (8 * i)) & 0xFF));
  }
  return h;
}

std::string close_payload(std::uint16_t code) { return {char(code >> 8), char(code & 0xFF)}; }

// The 101 answer to a request whose key and version are right, or none.
std::optional<std::string> handshake_answer(const RequestHead& head) {
  auto version = find_header(head.headers, "sec-websocket-version");
  auto key = find_header(head.headers, "sec-websocket-key");
  if (!version || *version != "13" || !key) return std::nullopt;
  auto raw = util::base64_decode(*key);
  if (!raw || raw->size() != 16) return std::nullopt;
  auto text = *key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
         "\r\nServer: Tessoray\r\n\r\n";
}

// One piece of what the page is owed: bytes of its own, or a frame shared with other pages.
struct Piece {
  std::string own;
  std::shared_ptr<const SharedFrame> shared;
  bool pong = false;
  std::string_view bytes() const { return shared ? std::string_view(shared->frame) : std::string_view(own); }
};

// The body of the frame a hub message gives the page of `token`, if any; `gone` when that
// page's overlay was stopped.
std::optional<Piece> page_piece(const HubMessage& msg, const std::string& token, bool& gone) {
  if (auto* st = std::get_if<HubState>(&msg)) {
    if (st->token == token) return Piece{"{\"type\":\"state\",\"state\":" + st->state + "}"};
  } else if (auto* lv = std::get_if<HubLive>(&msg)) {
    return Piece{{}, lv->live};
  } else if (auto* fx = std::get_if<HubFx>(&msg)) {
    if (fx->fx->for_token(token)) return Piece{{}, fx->fx};
  } else if (auto* g = std::get_if<HubGone>(&msg)) {
    if (g->token == token) {
      gone = true;
      return Piece{"{\"type\":\"gone\"}"};
    }
  }
  return std::nullopt;
}

// The page's one writer and what its task, its reader and the hub's senders share.
struct PageLink {
  std::mutex mu;
  int fd = -1;  // a duplicate of the socket's descriptor, closed only under `mu`
  util::Clock* clock = nullptr;
  std::deque<Piece> out;  // whole frames owed the page; the first written up to `done`
  std::size_t done = 0;
  std::optional<util::Clock::TimePoint> owed_since;  // since when `out` has not been empty
  bool pong_queued = false;
  bool close_queued = false;  // nothing is queued after our close frame
  bool parked = false;        // the task waits with nothing queued: senders take the hub's messages
  bool closed = false;        // the task has ended: nothing is written any more
  bool failed = false;        // a write failed: the task ends the connection
  HubChannel::Receiver* rx = nullptr;
  std::optional<HubChannel::Received> pending;  // a message the task handles itself
  std::shared_ptr<Wake> wake;
  std::string token;
  asio::any_io_executor ex;  // the task's strand, where put-off writes run

  // Each of these is called under `mu`.

  // Writes what is owed until the socket takes no more.
  void flush() {
    while (!out.empty() && !failed) {
      iovec iov[8];
      std::size_t n = 0;
      for (auto it = out.begin(); it != out.end() && n < 8; ++it, ++n) {
        auto b = it->bytes();
        if (n == 0) b.remove_prefix(done);
        iov[n] = {const_cast<char*>(b.data()), b.size()};
      }
      if (!send(iov, n)) break;
    }
    if (out.empty()) owed_since.reset();
  }

  // Queues one frame and, when nothing was owed before it, writes it at once. What the
  // socket did not take stays first in the queue, so the frame ends before any other byte.
  void put(unsigned char opcode, Piece body) {
    if (close_queued || failed || closed) return;
    if (opcode == kClose) close_queued = true;
    const bool pong = body.pong;
    Piece head{frame_head(opcode, body.bytes().size())};
    const auto b = body.bytes();
    std::size_t written = 0;
    if (out.empty()) {
      // The usual case, written straight from the frame without queueing it.
      iovec iov[2] = {{head.own.data(), head.own.size()}, {const_cast<char*>(b.data()), b.size()}};
      auto w = write_now(iov, b.empty() ? 1 : 2);
      if (w < 0) {
        failed = true;
        return;
      }
      written = std::size_t(w);
      if (written == head.own.size() + b.size()) return;
      owe();
    }
    // The flag rides on the frame's last piece, so it is cleared once the whole pong went.
    if (written < head.own.size()) {
      if (out.empty()) done = written;
      out.push_back(std::move(head));
    } else {
      done = written - head.own.size();
    }
    if (!b.empty()) out.push_back(std::move(body));
    out.back().pong = pong;
    pong_queued |= pong;
  }

  // Bytes that are not a frame: the handshake's answer, before any frame.
  void put_answer(std::string bytes) {
    const bool idle = out.empty();
    out.push_back(Piece{std::move(bytes)});
    if (idle) flush();
  }

  // One write that does not wait: the bytes written, 0 when the socket takes none now, or -1
  // when it failed.
  long write_now(iovec* iov, std::size_t n) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    ssize_t w;
    do w = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return long(w);
  }

  // Writes the first `n` pieces owed; drops what went out. False when the socket took
  // nothing more (or failed).
  bool send(iovec* iov, std::size_t n) {
    auto w = write_now(iov, n);
    if (w < 0) failed = true;
    if (w <= 0) return false;
    auto left = std::size_t(w);
    while (left > 0 && !out.empty()) {
      auto size = out.front().bytes().size() - done;
      if (left < size) {
        done += left;
        break;
      }
      left -= size;
      if (out.front().pong) pong_queued = false;
      out.pop_front();
      done = 0;
    }
    return !out.empty();
  }

  void owe() {
    if (!owed_since) owed_since = now_on(clock);
  }
};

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
      bool gone = false;
      auto piece = page_piece(std::get<HubMessage>(m), link.token, gone);
      if (gone) {
        link.pending = std::move(m);
        break;
      }
      if (!piece) continue;
      link.put(kText, std::move(*piece));
      if (link.failed || !link.out.empty()) break;  // the task writes the rest, and what follows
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
    std::vector<std::shared_ptr<PageLink>> group(f.later.begin() + std::ptrdiff_t(i),
                                                 f.later.begin() + std::ptrdiff_t(end));
    auto ex = group.front()->ex;
    asio::post(ex, [group = std::move(group)] {
      for (auto& l : group) wake_page(*l);
    });
  }
  f.later.clear();
}

// The frames a page sends, read as they come: data is dropped as it arrives (a page has
// nothing to tell us), pings and closes are handed out whole.
class PageFrames {
 public:
  enum class Got { More, Ping, Close, Fault };
  struct Event {
    Got what = Got::More;
    std::string payload;
    std::uint16_t fault = 0;  // the close code of a fault
  };

  // The next ping or close in `in` (whose bytes it consumes), or More when it needs more.
  Event next(std::string& in) {
    for (;;) {
      if (skip_ > 0) {
        auto k = std::min<std::uint64_t>(skip_, in.size());
        in.erase(0, std::size_t(k));
        skip_ -= k;
        if (skip_ > 0) return {};
        continue;
      }
      if (in.size() < 2) return {};
      auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
      const bool fin = b(0) & 0x80;
      const unsigned char op = b(0) & 0x0F;
      // No extension was agreed, and a client must mask every frame.
      if ((b(0) & 0x70) || !(b(1) & 0x80)) return fault(1002);
      std::uint64_t len = b(1) & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (in.size() < 4) return {};
        len = (std::uint64_t(b(2)) << 8) | b(3);
        head = 4;
      } else if (len == 127) {
        if (in.size() < 10) return {};
        len = 0;
        for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
        head = 10;
      }
      head += 4;  // the mask
      if (op >= 8) {
        if (!fin || len > 125 || (op != kClose && op != kPing && op != kPong)) return fault(1002);
        if (in.size() < head + len) return {};
        std::string payload = in.substr(head, std::size_t(len));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ in[head - 4 + i % 4]);
        in.erase(0, head + std::size_t(len));
        if (op == kPing) return {Got::Ping, std::move(payload)};
        if (op == kClose) return {Got::Close, std::move(payload)};
        continue;  // a pong
      }
      if (op != kContinuation && op != kText && op != kBinary) return fault(1002);
      if (in.size() < head) return {};
      message_ = (op == kContinuation ? message_ : 0) + len;
      if (message_ > kMaxPageMessage) return fault(1009);
      in.erase(0, head);
      skip_ = len;
    }
  }

 private:
  static Event fault(std::uint16_t code) { return {Got::Fault, {}, code}; }
  std::uint64_t skip_ = 0;     // payload of a data frame still to drop
  std::uint64_t message_ = 0;  // length of the current data message so far
};

// The reading side: answers pings and the close through the link, and ends on a close, a
// fault, an error or the end of the stream. Runs on the connection's strand.
asio::awaitable<void> read_page(std::shared_ptr<PageLink> link, tcp::socket& s, std::string in,
                                std::shared_ptr<bool> ended) {
  PageFrames frames;
  char chunk[kReadChunk];
  for (bool open = true; open;) {
    for (;;) {
      auto ev = frames.next(in);
      if (ev.what == PageFrames::Got::More) break;
      std::lock_guard l(link->mu);
      if (ev.what == PageFrames::Got::Ping) {
        // One answer waits at most: a page that pings and never reads can't make us hold more.
        if (!link->pong_queued) link->put(kPong, Piece{std::move(ev.payload), nullptr, true});
      } else {
        // A close is answered with the page's own code (or our fault's), and then nothing
        // more is read.
        std::string code = ev.what == PageFrames::Got::Close ? ev.payload.substr(0, std::min<std::size_t>(2, ev.payload.size()))
                                                            : close_payload(ev.fault);
        if (code.size() < 2) code.clear();
        link->put(kClose, Piece{std::move(code)});
        open = false;
        break;
      }
    }
    {
      // What the socket did not take at once is the task's to finish.
      std::lock_guard l(link->mu);
      if (!link->out.empty()) {
        link->parked = false;
        link->wake->try_send(boost::system::error_code{});
      }
    }
    if (!open) break;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    in.append(chunk, n);
  }
  *ended = true;
  link->wake->try_send(boost::system::error_code{});
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<void> page_socket(std::shared_ptr<ServerContext> ctx, tcp::socket& s, const RequestHead& head,
                                  std::string early, std::string token) {
  auto answer = handshake_answer(head);
  if (!answer) {
    co_await send_response(s, text_response(400, "Bad request"), false, ctx->clock);
    co_return;
  }
  auto link = std::make_shared<PageLink>();
  link->fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (link->fd < 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex, 1);
  auto ended = std::make_shared<bool>(false);
  link->clock = ctx->clock;
  link->wake = wake;
  link->ex = ex;
  link->token = token;
  {
    std::lock_guard l(link->mu);
    link->put_answer(std::move(*answer));
  }
  // Subscribe before reading the state, so no change made from here on is missed.
  auto rx = ctx->hub->subscribe();
  link->rx = rx.get();
  ctx->hub->set_after_send(&spread_fan_out);
  rx->set_waker([link] { page_waker(link); });
  asio::co_spawn(ex, read_page(link, s, std::move(early), ended), asio::detached);
  {
    std::lock_guard l(link->mu);
    link->put(kText, Piece{initial_message(ctx->hub->state_of(token), ctx->hub->live_data())});
  }
  // The write time-out runs while something is owed; the close time-out once our close is
  // queued and the page has not answered it.
  std::optional<util::SocketDeadline> draining, closing;
  for (;;) {
    enum class Step { Drain, Send, Wait, End } step;
    HubChannel::Received m = HubChannel::Empty{};
    util::Clock::TimePoint owed_since{};
    bool close_sent = false;
    {
      std::lock_guard l(link->mu);
      link->parked = false;
      close_sent = link->close_queued;
      if (link->failed) {
        step = Step::End;
      } else if (!link->out.empty()) {
        step = Step::Drain;
        owed_since = link->owed_since.value_or(now_on(ctx->clock));
      } else if (*ended) {
        step = Step::End;
      } else if (close_sent) {
        step = Step::Wait;  // for the page's answer to our close
      } else if (link->pending) {
        m = std::move(*link->pending);
        link->pending.reset();
        step = Step::Send;
      } else {
        m = rx->try_recv();
        step = Step::Send;
        if (std::holds_alternative<HubChannel::Empty>(m)) {
          // Nothing to do: from here the senders write this page's frames themselves.
          link->parked = true;
          step = Step::Wait;
        }
      }
    }
    if (step == Step::End) break;
    if (step == Step::Drain) {
      if (!draining) {
        auto left = kWriteTimeout - (now_on(ctx->clock) - owed_since);
        draining.emplace(s, ctx->clock, std::max(left, util::Clock::Duration::zero()));
      }
      auto [ec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec || draining->fired()) break;
      bool owed;
      {
        std::lock_guard l(link->mu);
        link->flush();
        owed = !link->out.empty();
      }
      if (!owed) draining.reset();
      continue;
    }
    if (step == Step::Wait) {
      if (close_sent && !closing) closing.emplace(s, ctx->clock, kCloseTimeout);
      co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    bool gone = false;
    std::optional<Piece> piece;
    if (std::holds_alternative<HubChannel::Lagged>(m))
      piece = Piece{initial_message(ctx->hub->state_of(token), ctx->hub->live_data())};
    else
      piece = page_piece(std::get<HubMessage>(m), token, gone);
    if (!piece) continue;
    std::lock_guard l(link->mu);
    link->put(kText, std::move(*piece));
    if (gone) link->put(kClose, Piece{close_payload(1000)});
  }
  {
    std::lock_guard l(link->mu);
    link->closed = true;
    link->parked = false;
    ::close(link->fd);
    link->fd = -1;
    link->rx = nullptr;
  }
  rx.reset();
  draining.reset();
  closing.reset();
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
  // Let the reader see the closed socket before what it reads into goes.
  while (!*ended) co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tessoray::overlay::server
