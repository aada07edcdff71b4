// The overlay server over real loopback sockets: head limits, the gate order, the page and
// file routes, slow and idle clients, the connection budgets, and both sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>

#include "devices/deck.hpp"
#include "overlay/files.hpp"
#include "overlay/server.hpp"
#include "overlay/services.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace tessoray {
namespace {

const std::string kTok = "tokenAAAAAAAAAAAAAAAAAAAA";   // 25 bytes
const std::string kTok2 = "tokenBBBBBBBBBBBBBBBBBBBB";

// A plain client socket with a receive time-out, so a broken server fails the test
// instead of hanging it.
struct Client {
  int fd = -1;
  // `rcvbuf`: a receive buffer this small (set before connecting), so that what the server
  // sends a client that never reads piles up at the server quickly.
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~Client() { ::close(fd); }
  // False once the server has closed the connection (or a send timed out).
  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Everything until the server closes; `timed_out` tells a hang from a close.
  std::string read_all(bool* timed_out = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timed_out) *timed_out = true;
        break;
      }
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

Answer parse_answer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// 6 MB that differ from place to place, so a piece written twice or lost shows.
const std::string& big_asset() {
  static const std::string bytes = [] {
    std::string b(6 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = char('a' + (i * 7 + i / 4096) % 26);
    return b;
  }();
  return bytes;
}

class OverlayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(dir.path() / "overlay-server.json", "{\"port\": 0}");
    app.emplace(dir.path());
    ASSERT_TRUE(overlay::set_page_lookup(app->app(), [](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
      static const std::map<std::string, std::pair<std::string, std::string>> pages = {
          {"/overlay-host/index.html", {"<html>host</html>", "text/html; charset=utf-8"}},
          {"/_next/static/app.js", {"console.log(1)", "text/javascript"}},
          {"/_next/other.js", {"x", "text/javascript"}},
          {"/theme-init.js", {"theme", "text/javascript"}},
          {"/index.html", {"root", "text/html"}},
          // Far more than a socket's buffers hold, so the answer can't be written at once.
          {"/_next/static/big.js", {big_asset(), "text/javascript"}},
      };
      auto it = pages.find(key);
      if (it == pages.end()) return std::nullopt;
      return it->second;
    }));
    auto r = app->call("overlay_server");
    ASSERT_TRUE(r.ok) << r.error();
    port = std::uint16_t(r.value.at("port").as_int64());
    ASSERT_NE(port, 0);
    EXPECT_EQ(r.value.at("base"), json::value("http://127.0.0.1:" + std::to_string(port)));
    host = "127.0.0.1:" + std::to_string(port);
  }

  Answer get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    Client c(port);
    c.send(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
    return parse_answer(c.read_all());
  }
  std::string raw(const std::string& bytes) {
    Client c(port);
    c.send(bytes);
    return c.read_all();
  }
  void publish(const std::string& token, json::value payload = json::object{{"w", 1}}) {
    auto r = app->call("overlay_publish", json::object{{"token", token}, {"payload", payload}});
    ASSERT_TRUE(r.ok) << r.error();
  }
  // Polls a condition that itself talks to the app (wait_for holds the app's lock while
  // it checks, so such conditions are checked here, between short real-time waits).
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      app->wait_for([] { return false; }, std::chrono::milliseconds(20));
    }
    return cond();
  }

  test::TempDir dir;
  std::optional<test::TestApp> app;
  std::uint16_t port = 0;
  std::string host;
};

TEST_F(OverlayServer, StartSavesPortAndIsIdempotent) {
  EXPECT_EQ(test::read_text(dir.path() / "overlay-server.json"), "{\n  \"port\": " + std::to_string(port) + "\n}");
  auto again = app->call("overlay_server");
  EXPECT_EQ(again.value.at("port").as_int64(), port);
}

TEST_F(OverlayServer, HeadLimits) {
  auto with_pad = [&](std::size_t total) {
    std::string start = "GET /x HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(parse_answer(raw(with_pad(16384))).status, 404);
  EXPECT_EQ(raw(with_pad(16385)), "");  // dropped without an answer
  auto headers = [&](int n) {
    std::string h = "GET /x HTTP/1.1\r\nHost: " + host;
    for (int i = 1; i < n; ++i) h += "\r\nX-" + std::to_string(i) + ": v";
    return h + "\r\n\r\n";
  };
  EXPECT_EQ(parse_answer(raw(headers(64))).status, 404);
  auto too_many = parse_answer(raw(headers(65)));
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, "Bad request");
  EXPECT_EQ(get("/" + std::string(2047, 'a')).status, 404);
  EXPECT_EQ(get("/" + std::string(2048, 'a')).status, 400);
}

TEST_F(OverlayServer, GateOrderAndRefusals) {
  struct C {
    std::string request;
    int status;
    std::string body;
  };
  std::vector<C> cases = {
      {"get / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, "Bad request"},
      {"GET / HTTP/1.1\r\n\r\n", 403, "Forbidden"},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, "Forbidden"},
      {"POST / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, "Method not allowed"},
      {"GET /a/%2e%2e/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, "Bad request"},
      {"GET /a%5Cb HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, "Bad request"},
      {"GET /a%2F%2Fb HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, "Bad request"},
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, "Not found"},
      {"GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, "Not found"},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n", 404, "Not found"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    auto a = parse_answer(raw(c.request));
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body, c.body) << c.request;
  }
  EXPECT_TRUE(get("/", "", "POST").has("Allow: GET, HEAD"));
}

TEST_F(OverlayServer, PageRoutes) {
  auto redirect = get("/overlay-host");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_TRUE(redirect.has("Location: /overlay-host/"));
  EXPECT_TRUE(get("/overlay-host?t=abc").has("Location: /overlay-host/?t=abc"));
  auto page = get("/overlay-host/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>host</html>");
  auto p = std::to_string(port);
  EXPECT_TRUE(page.has("Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline'; style-src "
                       "'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; connect-src "
                       "'self' ws://127.0.0.1:" + p + " ws://localhost:" + p +
                       "; object-src 'none'; base-uri 'none'; frame-ancestors tessoray-app://localhost; form-action 'none'"));
  EXPECT_TRUE(page.has("Cache-Control: no-store"));
  auto head = get("/overlay-host/", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has("Content-Length: 17"));
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(get("/_next/static/app.js").has("Cache-Control: public, max-age=3600"));
  EXPECT_TRUE(get("/_next/other.js").has("Cache-Control: no-store"));
  EXPECT_EQ(get("/theme-init.js").body, "theme");
}

TEST_F(OverlayServer, PageAnswersAreTheSameEachTimeHowEverTheHeadArrives) {
  // Page assets are answered from memory once read; the first answer, a later one and one
  // whose head came in two pieces (which may wait for the rest) are byte for byte alike.
  for (const char* target : {"/_next/static/app.js", "/overlay-host/", "/theme-init.js", "/overlay-host?t=a",
                             "/overlay-host?t=b", "/_next/missing.js", "/elsewhere"}) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      auto first = raw(req);
      auto again = raw(req);
      Client c(port);
      c.send(req.substr(0, 9));
      c.send(req.substr(9));
      auto pieces = c.read_all();
      ASSERT_FALSE(first.empty()) << method << " " << target;
      EXPECT_EQ(again, first) << method << " " << target;
      EXPECT_EQ(pieces, first) << method << " " << target;
      if (std::string_view(method) == "HEAD") {
        auto get_answer = raw("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(first, get_answer.substr(0, get_answer.find("\r\n\r\n") + 4)) << target;
      }
    }
  }
  EXPECT_TRUE(get("/overlay-host?t=b").has("Location: /overlay-host/?t=b"));
}

TEST_F(OverlayServer, PicturesAndSoundsNeedAPublishedToken) {
  fs::create_directories(dir.path() / "overlay-media");
  test::write_text(dir.path() / "overlay-media" / "pic.png", "PNGDATA");
  fs::create_directories(dir.path() / "sounds");
  std::string audio;
  for (int i = 0; i < 1000; ++i) audio.push_back(char('a' + i % 26));
  test::write_text(dir.path() / "sounds" / "horn.mp3", audio);
  EXPECT_EQ(get("/m/" + kTok + "/pic.png").status, 404);
  EXPECT_EQ(get("/a/" + kTok + "/horn.mp3").status, 404);
  publish(kTok);
  auto pic = get("/m/" + kTok + "/pic.png");
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.body, "PNGDATA");
  EXPECT_TRUE(pic.has("Content-Type: image/png"));
  EXPECT_TRUE(pic.has("Cache-Control: private, max-age=60"));

  struct R {
    std::string range;
    int status;
    std::string content_range;
    std::size_t from, len;
  };
  std::vector<R> ranges = {
      {"", 200, "", 0, 1000},
      {"Range: bytes=0-\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"Range: bytes=-500\r\n", 206, "bytes 500-999/1000", 500, 500},
      {"Range: bytes=10-19\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=100-50\r\n", 200, "", 0, 1000},
      {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},
      {"Range: bytes=x-5\r\n", 200, "", 0, 1000},
      {"Range: bytes=1000-\r\n", 200, "", 0, 1000},
  };
  for (const auto& r : ranges) {
    auto a = get("/a/" + kTok + "/horn.mp3", r.range);
    EXPECT_EQ(a.status, r.status) << r.range;
    EXPECT_EQ(a.body, audio.substr(r.from, r.len)) << r.range;
    EXPECT_TRUE(a.has("Accept-Ranges: bytes"));
    EXPECT_TRUE(a.has("Content-Type: audio/mpeg"));
    if (!r.content_range.empty()) {
      EXPECT_TRUE(a.has("Content-Range: " + r.content_range)) << r.range;
    }
  }
  // Links are refused even when they lead to a good file inside the folder.
  fs::create_symlink(dir.path() / "sounds" / "horn.mp3", dir.path() / "sounds" / "link.mp3");
  fs::create_symlink(dir.path() / "settings.json", dir.path() / "overlay-media" / "out.png");
  test::write_text(dir.path() / "settings.json", "{}");
  EXPECT_EQ(get("/a/" + kTok + "/link.mp3").status, 404);
  EXPECT_EQ(get("/m/" + kTok + "/out.png").status, 404);
  auto big = dir.path() / "sounds" / "big.mp3";
  std::ofstream(big).close();
  fs::resize_file(big, 52'428'801);
  EXPECT_EQ(get("/a/" + kTok + "/big.mp3").status, 404);
  EXPECT_EQ(get("/a/" + kTok + "/horn.txt").status, 404);
}

// Bytes this process has read through system calls so far (files and sockets alike).
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST_F(OverlayServer, ARangeOfALargeSoundReadsOnlyThatRange) {
  // Players ask for a byte or two first; eight such asks of a 50 MiB sound must not each
  // read the whole file.
  fs::create_directories(dir.path() / "sounds");
  auto path = dir.path() / "sounds" / "long.mp3";
  std::ofstream(path).close();
  fs::resize_file(path, sounds::kMaxSoundBytes);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write("AB", 2);
    f.seekp(std::streamoff(sounds::kMaxSoundBytes - 3));
    f.write("xyz", 3);
  }
  publish(kTok);
  const std::string total = "/" + std::to_string(sounds::kMaxSoundBytes);
  struct Case {
    std::string range, body, content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", "A", "bytes 0-0" + total},
      {"bytes=1-1", "B", "bytes 1-1" + total},
      {"bytes=-3", "xyz", "bytes " + std::to_string(sounds::kMaxSoundBytes - 3) + "-" +
                              std::to_string(sounds::kMaxSoundBytes - 1) + total},
  };
  auto before = bytes_read_by_process();
  for (int round = 0; round < 8; ++round)
    for (const auto& c : cases) {
      auto a = get("/a/" + kTok + "/long.mp3", "Range: " + c.range + "\r\n");
      EXPECT_EQ(a.status, 206) << c.range;
      EXPECT_EQ(a.body, c.body) << c.range;
      EXPECT_TRUE(a.has("Content-Range: " + c.content_range)) << c.range;
    }
  EXPECT_LT(bytes_read_by_process() - before, std::uint64_t(1) << 20);
}

TEST_F(OverlayServer, PluginAssetsStayInsideTheirFolder) {
  auto plug = dir.path() / "plugins" / "my-plugin";
  fs::create_directories(plug / "img");
  test::write_text(plug / "img" / "logo.png", "LOGO");
  test::write_text(dir.path() / "secret.png", "SECRET");
  fs::create_symlink(dir.path() / "secret.png", plug / "img" / "out.png");
  fs::create_symlink(plug / "img" / "logo.png", plug / "inner.png");
  auto ok = get("/p/my-plugin/img/logo.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "LOGO");
  EXPECT_TRUE(ok.has("Cache-Control: no-cache"));
  EXPECT_EQ(get("/p/my-plugin/inner.png").status, 200);  // a link that stays inside
  EXPECT_EQ(get("/p/my-plugin/img/out.png").status, 404);
  EXPECT_EQ(get("/p/My-plugin/img/logo.png").status, 404);
  EXPECT_EQ(get("/p/my-plugin/img/../img/logo.png").status, 400);
  EXPECT_EQ(get("/p/my-plugin/img/logo.html").status, 404);
  auto big = plug / "big.png";
  std::ofstream(big).close();
  fs::resize_file(big, 8'388'609);
  EXPECT_EQ(get("/p/my-plugin/big.png").status, 404);
}

// Moves the app's clock on in 5 s steps until the server closes the client; gives how
// many steps it took (0 when it never closed). Nothing is answered on the way.
int steps_until_closed(test::TestApp& app, Client& c) {
  timeval tv{0, 200'000};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int step = 1; step <= 10; ++step) {
    app.advance(std::chrono::seconds(5), std::chrono::seconds(5));
    bool timed_out = false;
    auto got = c.read_all(&timed_out);
    EXPECT_EQ(got, "");
    if (!timed_out) return step;
  }
  return 0;
}

TEST_F(OverlayServer, IdleAndSlowClientsAreDropped) {
  auto before = app->clock().sleepers();
  Client idle(port);
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() > before; }));
  EXPECT_NE(steps_until_closed(*app, idle), 0);

  before = app->clock().sleepers();
  Client slow(port);
  slow.send("GET / HTTP/1.1\r\nHost: ");
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() > before; }));
  EXPECT_NE(steps_until_closed(*app, slow), 0);

  // Without the time passing, an idle client stays connected.
  Client waiting(port);
  timeval tv{0, 300'000};
  ::setsockopt(waiting.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool timed_out = false;
  waiting.read_all(&timed_out);
  EXPECT_TRUE(timed_out);
}

TEST_F(OverlayServer, HeadTimeOutRunsFromTheConnection) {
  // A head that starts late gets only what is left of the time-out, not a new one.
  timeval tv{0, 200'000};
  auto before = app->clock().sleepers();
  Client late(port);
  ::setsockopt(late.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() > before; }));
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(overlay::kHeadTimeout) / 2;
  app->advance(half, half);
  before = app->clock().sleepers();
  ASSERT_TRUE(late.send("GET / HTTP/1.1\r\nHost: "));
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() > before; }));
  bool timed_out = false;
  EXPECT_EQ(late.read_all(&timed_out), "");
  EXPECT_TRUE(timed_out);  // still open half way
  app->advance(half + std::chrono::milliseconds(100), std::chrono::milliseconds(100));
  timed_out = false;
  EXPECT_EQ(late.read_all(&timed_out), "");
  EXPECT_FALSE(timed_out);  // closed at the time-out
}

TEST_F(OverlayServer, BurstOfWaitingConnectionsIsAnsweredInFull) {
  // More complete requests than the accept loops take in one go, all sent before any
  // answer is read: every one gets the whole answer, the same as a lone request's.
  std::string req = "GET /_next/static/app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto alone = raw(req);
  ASSERT_EQ(parse_answer(alone).status, 200);
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(burst.back()->send(req));
  }
  for (auto& c : burst) EXPECT_EQ(c->read_all(), alone);
}

TEST_F(OverlayServer, AnswerLargerThanTheSocketBuffersReachesASlowReader) {
  // The answer is written partly at once and the rest as the reader takes it; its head
  // and body arrive whole, and HEAD gives the same head alone.
  Client slow(port, 4096);
  ASSERT_TRUE(slow.send("GET /_next/static/big.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  auto a = parse_answer(slow.read_all());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Content-Length: " + std::to_string(big_asset().size())));
  EXPECT_TRUE(a.body == big_asset()) << "the body differs; " << a.body.size() << " bytes";
  auto head = get("/_next/static/big.js", "", "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.head, a.head);
}

TEST_F(OverlayServer, SilentConnectionsDoNotKeepPagesOut) {
  // More silent connections than there are request permits: the pages are still served.
  std::vector<std::unique_ptr<Client>> silent;
  auto before = app->clock().sleepers();
  for (std::size_t i = 0; i < 2 * overlay::kRequestPermits; ++i) silent.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() >= before + silent.size(); }));
  EXPECT_EQ(get("/overlay-host/").status, 200);
  EXPECT_EQ(get("/theme-init.js").status, 200);
}

TEST_F(OverlayServer, AFullHeadBudgetDropsTheLongestWaiting) {
  // With every place among the waiting heads taken, a new connection makes room by
  // dropping the one that has waited longest; the others wait on, and pages are served.
  std::vector<std::unique_ptr<Client>> silent;
  auto before = app->clock().sleepers();
  for (std::size_t i = 0; i < overlay::kHeadWaits; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    // One at a time, so the order they were taken in is the order they were made in.
    ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() >= before + i + 1; })) << i;
  }
  // Whether the server closes the connection within `seconds` (long for a close that is
  // expected, short for one that must not come).
  auto closed_within = [](Client& c, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool timed_out = false;
    EXPECT_EQ(c.read_all(&timed_out), "");
    return !timed_out;
  };
  Client newer(port), newest(port);
  EXPECT_TRUE(closed_within(*silent[0], 10));
  EXPECT_TRUE(closed_within(*silent[1], 10));
  EXPECT_EQ(get("/overlay-host/").status, 200);
  EXPECT_FALSE(closed_within(newest, 1));
  EXPECT_FALSE(closed_within(*silent.back(), 1));
}

TEST_F(OverlayServer, FullRequestBudgetAnswersBusyThenRecovers) {
  // Every request permit held by an answer its reader does not take: the next request is
  // told so with 503 instead of a silent close, and is served again once a permit returns.
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < overlay::kRequestPermits; ++i) {
    held.push_back(std::make_unique<Client>(port, 4096));
    ASSERT_TRUE(held.back()->send("GET /_next/static/big.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }
  Answer busy;
  ASSERT_TRUE(app->wait_for([&] {
    busy = get("/overlay-host/");
    return busy.status == 503;
  })) << busy.status;
  EXPECT_TRUE(busy.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy.head;
  EXPECT_EQ(busy.body, overlay::kBusyText);
  held.pop_back();
  EXPECT_TRUE(app->wait_for([&] { return get("/overlay-host/").status == 200; }));
}

// ---- WebSocket clients ------------------------------------------------------------------
struct WsClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  WsClient(std::uint16_t port, const std::string& target, std::optional<std::string> origin = std::nullopt,
           int rcvbuf = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (origin)
      ws.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& r) { r.set(beast::http::field::origin, o); }));
    ws.read_message_max(16 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  std::string read() {
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void write(const std::string& s) {
    ws.text(true);
    ws.write(boost::asio::buffer(s));
  }
};

// The status a refused handshake got, by a plain request.
int ws_refusal(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  Client c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n");
  return parse_answer(c.read_all()).status;
}

TEST_F(OverlayServer, PageSocketAdmission) {
  auto plain = get("/ws");
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.body, "This is a WebSocket address.");
  EXPECT_TRUE(plain.has("Upgrade: websocket"));
  auto head = get("/ws", "", "HEAD");
  EXPECT_EQ(head.status, 426);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(ws_refusal(port, "/ws?t=" + kTok), 404);  // not published yet
  publish(kTok);
  EXPECT_EQ(ws_refusal(port, "/ws?t=" + kTok, "Origin: https://example.com\r\n"), 403);
  EXPECT_EQ(ws_refusal(port, "/ws?t=" + kTok.substr(0, 21)), 404);
  EXPECT_EQ(ws_refusal(port, "/ws?t=" + kTok2 + "&t=" + kTok), 404);
  WsClient ok(port, "/ws?t=" + kTok, "http://LOCALHOST:" + std::to_string(port));
  EXPECT_EQ(ok.read(), "{\"type\":\"state\",\"state\":{\"w\":1},\"live\":null}");
}

TEST_F(OverlayServer, PageSocketFrames) {
  publish(kTok);
  publish(kTok2);
  WsClient page(port, "/ws?t=" + kTok);
  EXPECT_EQ(page.read(), "{\"type\":\"state\",\"state\":{\"w\":1},\"live\":null}");
  page.write("ignored");
  publish(kTok2, json::object{{"other", true}});  // not forwarded
  publish(kTok, json::object{{"w", 2}});
  EXPECT_EQ(page.read(), "{\"type\":\"state\",\"state\":{\"w\":2}}");
  ASSERT_TRUE(app->call("overlay_live", json::object{{"payload", json::array{1, 2}}}).ok);
  EXPECT_EQ(page.read(), "{\"type\":\"live\",\"live\":[1,2]}");
  auto fx = app->call("overlay_fx", json::object{{"tokens", json::array{kTok, kTok, "nope"}}, {"payload", "boom"}});
  ASSERT_TRUE(fx.ok);
  EXPECT_EQ(fx.value, 2);
  EXPECT_EQ(page.read(), "{\"type\":\"fx\",\"fx\":\"boom\"}");
  ASSERT_TRUE(app->call("overlay_unpublish", json::object{{"token", kTok}}).ok);
  EXPECT_EQ(page.read(), "{\"type\":\"gone\"}");
  EXPECT_THROW(page.read(), boost::system::system_error);
  EXPECT_EQ(page.ws.reason().code, websocket::close_code::normal);
  EXPECT_EQ(ws_refusal(port, "/ws?t=" + kTok), 404);
}

TEST_F(OverlayServer, PageFramesOfEveryLengthClassArriveWhole) {
  // Frames around the WebSocket length classes (7-bit, 16-bit, 64-bit), each sent after the
  // page read the one before, so the page waits idle between them as it does on stream.
  publish(kTok);
  WsClient page(port, "/ws?t=" + kTok);
  page.read();
  const std::string prefix = "{\"type\":\"live\",\"live\":\"";
  for (int round = 0; round < 3; ++round)
    for (std::size_t len : {std::size_t(40), std::size_t(125), std::size_t(126), std::size_t(127),
                            std::size_t(65535), std::size_t(65536), std::size_t(200000)}) {
      std::string text(len - prefix.size() - 2, char('a' + len % 26));
      ASSERT_TRUE(app->call("overlay_live", json::object{{"payload", text}}).ok);
      auto got = page.read();
      EXPECT_EQ(got.size(), len);
      EXPECT_TRUE(got == prefix + text + "\"}") << len;
    }
}

TEST_F(OverlayServer, EffectsReachOnlyThePagesTheyName) {
  // Enough pages that one effect's frames are written by more than one thread; every page
  // gets exactly the effects that name it, in the order they were sent, and the live data.
  constexpr std::size_t kPages = 20;
  std::vector<std::string> tokens;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (std::size_t p = 0; p < kPages; ++p) {
    tokens.push_back("fanoutAAAAAAAAAAAAAAAAAA" + std::to_string(100 + p));
    publish(tokens.back());
    pages.push_back(std::make_unique<WsClient>(port, "/ws?t=" + tokens.back()));
    pages.back()->read();
  }
  auto named = [](std::size_t p, int i) { return (p + std::size_t(i)) % 3 != 0; };
  for (int i = 0; i < 12; ++i) {
    json::array to;
    for (std::size_t p = 0; p < kPages; ++p)
      if (named(p, i)) to.push_back(json::value(tokens[p]));
    ASSERT_TRUE(app->call("overlay_fx", json::object{{"tokens", to}, {"payload", i}}).ok);
  }
  ASSERT_TRUE(app->call("overlay_live", json::object{{"payload", "end"}}).ok);
  for (std::size_t p = 0; p < kPages; ++p) {
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i)
      if (named(p, i)) want.push_back("{\"type\":\"fx\",\"fx\":" + std::to_string(i) + "}");
    want.push_back("{\"type\":\"live\",\"live\":\"end\"}");
    std::vector<std::string> got;
    for (std::size_t k = 0; k < want.size(); ++k) got.push_back(pages[p]->read());
    EXPECT_EQ(got, want) << tokens[p];
  }
}

TEST_F(OverlayServer, ConcurrentSendersGiveEveryPageTheSameWholeFrames) {
  // Many messages sent at once from several threads, some too large for a small socket
  // buffer, to pages that read as they come: frames written by the senders themselves and
  // the ends handed over to the pages' tasks must neither cut into one another nor be lost
  // or repeated, and every page sees the messages in the one order the hub gave them.
  constexpr std::size_t kPages = 12;
  constexpr int kSends = 100;  // below the hub's ring, so no page lags
  std::vector<std::unique_ptr<WsClient>> pages;
  for (std::size_t p = 0; p < kPages; ++p) {
    auto t = "stressAAAAAAAAAAAAAAAAAA" + std::to_string(100 + p);
    publish(t);
    pages.push_back(std::make_unique<WsClient>(port, "/ws?t=" + t, std::nullopt, p % 2 ? 4096 : 0));
    pages.back()->read();
  }
  std::vector<std::vector<int>> seen(kPages);
  std::vector<std::string> faults(kPages);
  std::vector<std::thread> readers;
  for (std::size_t p = 0; p < kPages; ++p)
    readers.emplace_back([&, p] {
      try {
        while (seen[p].size() < std::size_t(kSends)) {
          auto f = json::parse(pages[p]->read());
          seen[p].push_back(int(f.at("live").at("n").as_int64()));
        }
      } catch (const std::exception& e) {
        faults[p] = e.what();
      }
    });
  std::vector<std::shared_ptr<std::optional<test::Reply>>> calls;
  for (int i = 0; i < kSends; ++i) {
    std::string pad(i % 4 == 0 ? 150000 : 10 + i, char('a' + i % 26));
    calls.push_back(app->start("overlay_live", json::object{{"payload", json::object{{"n", i}, {"pad", pad}}}}));
  }
  EXPECT_TRUE(app->wait_for([&] {
    return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->has_value(); });
  }));
  for (auto& r : readers) r.join();
  for (std::size_t p = 0; p < kPages; ++p) {
    EXPECT_EQ(faults[p], "") << "page " << p;
    auto sorted = seen[p];
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(kSends);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all) << "page " << p;
    EXPECT_EQ(seen[p], seen[0]) << "page " << p;
  }
}

// One frame as a client sends it: final, masked with a fixed key.
std::string client_frame(unsigned char opcode, std::string_view payload, bool masked = true) {
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f(1, char(0x80 | opcode));
  const unsigned char mask = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(char(mask | payload.size()));
  } else {
    f.push_back(char(mask | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xFF));
  }
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? char(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// An overlay page read byte by byte, so every frame is seen exactly as the server wrote it.
struct RawPage {
  Client c;
  std::string in;
  RawPage(std::uint16_t port, const std::string& target, int rcvbuf = 0) : c(port, rcvbuf) {
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (in.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    auto end = in.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    EXPECT_TRUE(in.starts_with("HTTP/1.1 101 ")) << in.substr(0, 40);
    EXPECT_NE(in.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    in.erase(0, end == std::string::npos ? in.size() : end + 4);
  }
  bool fill() {
    char b[4096];
    auto n = ::recv(c.fd, b, sizeof b, 0);
    if (n <= 0) return false;
    in.append(b, std::size_t(n));
    return true;
  }
  bool need(std::size_t n) {
    while (in.size() < n)
      if (!fill()) return false;
    return true;
  }
  // The next frame whole; false at the end of the stream. Frames from the server are final
  // and never masked, so anything else is a fault of the server.
  bool frame(unsigned& opcode, std::string& payload) {
    if (!need(2)) return false;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    EXPECT_EQ(b(0) & 0xF0, 0x80) << "not a final frame without extensions";
    EXPECT_EQ(b(1) & 0x80, 0) << "a masked frame";
    opcode = b(0) & 0x0F;
    std::uint64_t len = b(1) & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (!need(4)) return false;
      len = (std::uint64_t(b(2)) << 8) | b(3);
      head = 4;
    } else if (len == 127) {
      if (!need(10)) return false;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      head = 10;
    }
    if (len > (64u << 20) || !need(head + len)) return false;
    payload = in.substr(head, std::size_t(len));
    in.erase(0, head + std::size_t(len));
    return true;
  }
};

TEST_F(OverlayServer, PingsWhileLargeFramesAreWrittenNeverCutIntoThem) {
  // A page that keeps pinging (as any WebSocket library with keep-alive does) while frames
  // far larger than the socket's buffers are written to it, partly by the sending thread and
  // partly by the page's task: every frame arrives whole, the pongs only between frames.
  publish(kTok);
  RawPage page(port, "/ws?t=" + kTok, 4096);
  unsigned op = 0;
  std::string payload;
  ASSERT_TRUE(page.frame(op, payload));
  ASSERT_EQ(op, 1u);
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (int i = 0; i < 200000 && !stop; ++i)
      if (!page.c.send(client_frame(0x9, "p" + std::to_string(i)))) break;
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, pinger};
  constexpr int kFrames = 6;
  std::vector<std::string> pads;
  for (int i = 0; i < kFrames; ++i) {
    pads.emplace_back(1'000'000, char('a' + i));
    ASSERT_TRUE(app->call("overlay_fx", json::object{{"tokens", json::array{kTok}},
                                                     {"payload", json::object{{"n", i}, {"pad", pads.back()}}}})
                    .ok);
  }
  int texts = 0, pongs = 0;
  while (texts < kFrames && page.frame(op, payload)) {
    if (op == 0xA) {
      EXPECT_TRUE(payload.starts_with("p")) << payload.substr(0, 20);
      ++pongs;
      continue;
    }
    ASSERT_EQ(op, 1u) << "frame " << texts;
    auto v = json::parse(payload);
    EXPECT_EQ(v.at("fx").at("n"), texts);
    EXPECT_TRUE(v.at("fx").at("pad").as_string() == pads[std::size_t(texts)]) << "frame " << texts;
    ++texts;
  }
  EXPECT_EQ(texts, kFrames);
  EXPECT_GT(pongs, 0);
}

TEST_F(OverlayServer, APageThatStopsReadingIsClosedOnceItsFramesCantGo) {
  // Frames pile up at a page that reads nothing; once what it is owed has not gone for the
  // write time-out, the connection is closed.
  publish(kTok);
  RawPage page(port, "/ws?t=" + kTok, 4096);
  unsigned op = 0;
  std::string payload;
  ASSERT_TRUE(page.frame(op, payload));
  auto before = app->clock().sleepers();
  std::string pad(1'000'000, 'x');
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(app->call("overlay_fx", json::object{{"tokens", json::array{kTok}},
                                                     {"payload", json::object{{"n", i}, {"pad", pad}}}})
                    .ok);
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() > before; }));
  app->advance(std::chrono::seconds(21), std::chrono::seconds(1));
  timeval tv{2, 0};
  ::setsockopt(page.c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool timed_out = false;
  auto rest = page.c.read_all(&timed_out);
  EXPECT_FALSE(timed_out) << "still open after " << rest.size() << " more bytes";
  EXPECT_LT(rest.size(), 8u * pad.size());
}

TEST_F(OverlayServer, APagesCloseIsAnsweredAndBrokenFramesEndTheSocket) {
  publish(kTok);
  struct Case {
    const char* what;
    std::string frame;
    std::string close_payload;  // of the server's close frame
  };
  const std::vector<Case> cases = {
      {"close with a code", client_frame(0x8, std::string("\x03\xe9" "bye", 5)), std::string("\x03\xe9", 2)},
      {"close without a code", client_frame(0x8, ""), ""},
      {"unmasked frame", client_frame(0x1, "hi", false), std::string("\x03\xea", 2)},
      {"unknown opcode", client_frame(0x3, "hi"), std::string("\x03\xea", 2)},
      {"ping longer than 125", client_frame(0x9, std::string(126, 'p')), std::string("\x03\xea", 2)},
  };
  for (const auto& c : cases) {
    RawPage page(port, "/ws?t=" + kTok);
    unsigned op = 0;
    std::string payload;
    ASSERT_TRUE(page.frame(op, payload)) << c.what;
    // A text message from the page is read and dropped, and the socket stays as it was.
    ASSERT_TRUE(page.c.send(client_frame(0x1, "ignored") + c.frame)) << c.what;
    ASSERT_TRUE(page.frame(op, payload)) << c.what;
    EXPECT_EQ(op, 0x8u) << c.what;
    EXPECT_EQ(payload, c.close_payload) << c.what;
    EXPECT_FALSE(page.frame(op, payload)) << c.what << ": more after the close";
  }
  // A request without the WebSocket key is not upgraded.
  Client bare(port);
  bare.send("GET /ws?t=" + kTok + " HTTP/1.1\r\nHost: " + host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(parse_answer(bare.read_all()).status, 400);
}

TEST_F(OverlayServer, SlowPageResynchronisesAfterLag) {
  publish(kTok);
  WsClient page(port, "/ws?t=" + kTok, std::nullopt, 4096);
  EXPECT_EQ(page.read(), "{\"type\":\"state\",\"state\":{\"w\":1},\"live\":null}");
  std::string pad(250000, 'x');
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(app->call("overlay_live", json::object{{"payload", json::object{{"n", i}, {"pad", pad}}}}).ok);
  bool resync = false;
  int last = -1;
  while (last != 299) {
    auto f = json::parse(page.read());
    auto type = f.at("type").as_string();
    if (type == "state") {
      resync = true;
      EXPECT_TRUE(f.as_object().contains("live"));
    }
    auto& live = type == "state" ? f.at("live") : f.at("live");
    last = int(live.at("n").as_int64());
  }
  EXPECT_TRUE(resync);
}

TEST_F(OverlayServer, ManySocketsDoNotLockOutPages) {
  std::vector<std::string> tokens;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 48; ++i) {
    auto t = "manyAAAAAAAAAAAAAAAAAAAA" + std::to_string(100 + i);
    publish(t);
    pages.push_back(std::make_unique<WsClient>(port, "/ws?t=" + t));
    pages.back()->read();
  }
  EXPECT_EQ(get("/overlay-host/").status, 200);
  EXPECT_EQ(get("/theme-init.js").status, 200);
}

TEST_F(OverlayServer, DeckSocket) {
  ASSERT_TRUE(app->shell().create_window({.label = "main"}));
  auto set = app->call("deck_set_buttons",
                       json::object{{"buttons", json::array{json::object{{"id", "a"}, {"label", " Alpha "}, {"color", "#A1b2C3"}},
                                                            json::array{"b", "Beta", "G"}}}});
  ASSERT_TRUE(set.ok) << set.error();
  // Only a native client (no Origin) may drive the deck: every web page is refused, the
  // sandboxed frames and local files that send "null" among them.
  for (const char* o : {"https://example.com", "null", " null ", "NULL", "file://evil"})
    EXPECT_EQ(ws_refusal(port, "/deck", std::string("Origin: ") + o + "\r\n"), 403) << o;
  EXPECT_EQ(app->call("deck_info").value.at("connected"), 0);
  WsClient deck(port, "/deck");
  EXPECT_EQ(deck.read(), "{\"app\":\"Tessoray\",\"type\":\"hello\",\"version\":\"" + std::string(TESSORAY_VERSION) + "\"}");
  EXPECT_EQ(deck.read(),
            "{\"buttons\":[{\"color\":\"#A1b2C3\",\"group\":\"\",\"id\":\"a\",\"label\":\"Alpha\"},"
            "{\"group\":\"G\",\"id\":\"b\",\"label\":\"Beta\"}],\"type\":\"buttons\"}");
  deck.write("not json");
  deck.write("[1]");
  deck.write("{\"type\":5}");
  deck.write("{\"type\":\"ping\"}");
  EXPECT_EQ(deck.read(), "{\"type\":\"pong\"}");
  deck.write("{\"type\":\"press\",\"id\":\"zz\"}");
  EXPECT_EQ(deck.read(), "{\"error\":\"That button isn't there any more.\",\"id\":\"zz\",\"ok\":false,\"type\":\"pressed\"}");
  for (int i = 0; i < 19; ++i) {
    deck.write("{\"type\":\"press\",\"id\":\"a\"}");
    EXPECT_EQ(deck.read(), "{\"id\":\"a\",\"ok\":true,\"type\":\"pressed\"}");
  }
  deck.write("{\"type\":\"press\",\"id\":\"a\"}");
  EXPECT_EQ(deck.read(), "{\"error\":\"Too many presses: wait a moment.\",\"id\":\"a\",\"ok\":false,\"type\":\"pressed\"}");
  EXPECT_TRUE(eventually([&] { return app->events_named("deck://press").size() == 19; }));
  EXPECT_EQ(app->events_named("deck://press").front().payload, json::value("a"));
  app->advance(std::chrono::seconds(5), std::chrono::seconds(5));
  deck.write("{\"type\":\"press\",\"id\":\"b\"}");
  EXPECT_EQ(deck.read(), "{\"id\":\"b\",\"ok\":true,\"type\":\"pressed\"}");
  // A change of the list reaches the open deck; the same list again sends nothing.
  ASSERT_TRUE(app->call("deck_set_buttons", json::object{{"buttons", json::array{json::array{"c", "C"}}}}).ok);
  EXPECT_EQ(deck.read(), "{\"buttons\":[{\"group\":\"\",\"id\":\"c\",\"label\":\"C\"}],\"type\":\"buttons\"}");
}

// A deck that keeps pinging but never reads its pongs is closed once what the server owes
// it passes a small backlog, and its place and memory are given back; a deck that asks up
// to that many at once and then reads gets every answer.
TEST_F(OverlayServer, DeckThatStopsReadingIsClosed) {
  Client hog(port, 4096);
  ASSERT_TRUE(hog.send("GET /deck HTTP/1.1\r\nHost: " + host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(hog.fd, &c, 1, 0) == 1) head.push_back(c);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  ASSERT_TRUE(eventually([&] { return app->call("deck_info").value.at("connected") == 1; }));

  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += client_frame(0x1, R"({"type":"ping"})");
  // Far more pongs than the kernel's buffers on both sides hold (a few MB): without a cap
  // the server would queue every one of them.
  constexpr std::size_t kLimit = 32u << 20;
  std::size_t sent = 0;
  bool closed = false;
  while (sent < kLimit) {
    if (!hog.send(batch)) {
      closed = true;
      break;
    }
    sent += batch.size();
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes of pings";
  EXPECT_TRUE(eventually([&] { return app->call("deck_info").value.at("connected") == 0; }));

  WsClient deck(port, "/deck");
  EXPECT_EQ(json::parse(deck.read()).at("type"), "hello");
  EXPECT_EQ(json::parse(deck.read()).at("type"), "buttons");
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < devices::deck::kMaxBacklog; ++i) deck.write(R"({"type":"ping"})");
    for (std::size_t i = 0; i < devices::deck::kMaxBacklog; ++i) ASSERT_EQ(deck.read(), R"({"type":"pong"})") << i;
  }
  EXPECT_EQ(app->call("deck_info").value.at("connected"), 1);
}

TEST_F(OverlayServer, DeckPressLimitHoldsAcrossReconnects) {
  // The limit belongs to the pressing computer: closing the socket and opening another, or
  // a second deck beside the first, does not give 20 more presses within the 5 s.
  ASSERT_TRUE(app->shell().create_window({.label = "main"}));
  ASSERT_TRUE(app->call("deck_set_buttons", json::object{{"buttons", json::array{json::array{"a", "A"}}}}).ok);
  const std::string ok = "{\"id\":\"a\",\"ok\":true,\"type\":\"pressed\"}";
  const std::string refused =
      "{\"error\":\"Too many presses: wait a moment.\",\"id\":\"a\",\"ok\":false,\"type\":\"pressed\"}";
  auto press_on = [&](WsClient& d) {
    d.write("{\"type\":\"press\",\"id\":\"a\"}");
    return d.read();
  };
  int accepted = 0;
  for (int round = 0; round < 10; ++round) {
    WsClient deck(port, "/deck");
    deck.read();
    deck.read();
    for (int i = 0; i < 25; ++i) accepted += press_on(deck) == ok;
  }
  EXPECT_EQ(accepted, 20);
  {
    WsClient first(port, "/deck"), second(port, "/deck");
    for (auto* d : {&first, &second}) {
      d->read();
      d->read();
      EXPECT_EQ(press_on(*d), refused);
    }
    app->advance(std::chrono::seconds(5), std::chrono::seconds(5));
    EXPECT_EQ(press_on(second), ok);
  }
  EXPECT_TRUE(eventually([&] { return app->events_named("deck://press").size() == 21; }));
}

TEST_F(OverlayServer, IdleDecksAreClosedAndFreeTheirPlaces) {
  // Eight decks that never send anything hold every place only until the idle time-out; a
  // deck that pings now and then stays.
  auto before = app->clock().sleepers();
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<WsClient>(port, "/deck"));
    idle.back()->read();
    idle.back()->read();
  }
  ASSERT_TRUE(app->wait_for([&] { return app->clock().sleepers() >= before + 8; }));
  EXPECT_EQ(ws_refusal(port, "/deck"), 503);
  app->advance(devices::deck::kIdleTimeout - std::chrono::seconds(1), std::chrono::seconds(1));
  for (auto& d : idle) {  // still open: a ping is answered, and counts as activity
    d->write("{\"type\":\"ping\"}");
    EXPECT_EQ(d->read(), "{\"type\":\"pong\"}");
  }
  for (std::size_t i = 0; i < 7; ++i) {  // all but the last go quiet
    app->advance(devices::deck::kIdleTimeout / 2, std::chrono::seconds(1));
    idle.back()->write("{\"type\":\"ping\"}");
    EXPECT_EQ(idle.back()->read(), "{\"type\":\"pong\"}");
  }
  EXPECT_TRUE(eventually([&] { return app->call("deck_info").value.at("connected") == 1; }));
  for (std::size_t i = 0; i + 1 < idle.size(); ++i) EXPECT_THROW(idle[i]->read(), boost::system::system_error) << i;
  WsClient fresh(port, "/deck");
  EXPECT_EQ(json::parse(fresh.read()).at("type"), "hello");
}

TEST_F(OverlayServer, NinthDeckIsRefused) {
  std::vector<std::unique_ptr<WsClient>> decks;
  for (int i = 0; i < 8; ++i) {
    decks.push_back(std::make_unique<WsClient>(port, "/deck"));
    decks.back()->read();
  }
  EXPECT_EQ(ws_refusal(port, "/deck"), 503);
  auto info = app->call("deck_info");
  EXPECT_EQ(info.value, (json::value{{"connected", 8}, {"port", port}}));
  decks.pop_back();
  EXPECT_TRUE(eventually([&] { return app->call("deck_info").value.at("connected") == 7; }));
  WsClient again(port, "/deck");
  EXPECT_EQ(json::parse(again.read()).at("type"), "hello");
  EXPECT_FALSE(app->events_named("deck://changed").empty());
}

}  // namespace
}  // namespace tessoray
