// Plugin HTTP requests against local HTTPS servers on the test network: answers with their
// headers and bodies, redirects, the address guard on every connection (a public-looking
// name that leads to a refused address is never connected to), the answer cap, a silent
// server's time-out.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "http_server.hpp"
#include "plugin_network.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::Response;

// Writes each answer as one line: "<tag> <ok> <status> <error> <body length> <x-note header>".
const char* kCaller = R"LUA(
function call(tag, spec)
  http.request(spec, function(a)
    log.info(table.concat({tag, tostring(a.ok), tostring(a.status), tostring(a.error), tostring(#a.body),
      tostring(a.headers["x-note"])}, " "))
    last = a
  end)
end
)LUA";

class HttpPowers : public ::testing::Test {
 protected:
  void SetUp() override {
    // "api.example.test" is this computer's 127.0.0.1, which counts as public here;
    // "rebind.example.test" looks public but leads to 127.0.0.2, which doesn't.
    auto ca = dir / "test-ca.pem";
    write_text(ca, pub.cert_pem() + lan.cert_pem());
    test::set_plugin_network(TestNetwork{ca.string(),
                                         {"api.example.test:" + std::to_string(pub.port()) + ":127.0.0.1",
                                          "rebind.example.test:" + std::to_string(lan.port()) + ":127.0.0.2"},
                                         "127.0.0.1"});
    lan.route("*", "/*", [](const fakes::Request&) { return Response::text("private"); });
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{{"caller", {"network"}, kCaller}});
  }
  void TearDown() override {
    w.reset();
    test::set_plugin_network(std::nullopt);
  }
  std::string api(const std::string& path) { return "https://api.example.test:" + std::to_string(pub.port()) + path; }
  std::string rebind(const std::string& path) {
    return "https://rebind.example.test:" + std::to_string(lan.port()) + path;
  }
  // Starts a request and waits for its line.
  std::string call(const std::string& tag, const std::string& spec) {
    w->eval("caller", "call('" + tag + "', " + spec + ")");
    std::string line;
    w->app->wait_for(
        [&] {
          for (auto& l : w->lines("caller", tag + " ")) line = l;
          return !line.empty();
        },
        20s);
    EXPECT_FALSE(line.empty()) << tag;
    return line;
  }

  TempDir dir;
  HttpServer pub{{.tls = true, .names = {"api.example.test"}}};
  HttpServer lan{{.tls = true, .address = "127.0.0.2", .names = {"rebind.example.test"}}};
  std::unique_ptr<PoweredApp> w;
};

TEST_F(HttpPowers, AnswersWithTheirStatusHeadersAndBody) {
  pub.route("GET", "/hello", [](const fakes::Request&) {
    auto r = Response::json(R"({"n":1})");
    r.headers.emplace_back("X-Note", "plain");
    r.headers.emplace_back("X-File", "caf\xC3\xA9.txt");
    return r;
  });
  pub.route("GET", "/missing", [](const fakes::Request&) { return Response::text("nope", 404); });
  pub.route("GET", "/bytes", [](const fakes::Request&) { return Response::text("a\xFF" "b"); });
  pub.route("POST", "/echo", [](const fakes::Request& q) { return Response::text(q.body); });

  EXPECT_EQ(call("hello", "{url = '" + api("/hello") + "'}"), "hello true 200 nil 7 plain");
  EXPECT_EQ(w->eval("caller", "last.json.n"), "1");
  // A header value with a byte above 126 is left out; the others are there.
  EXPECT_EQ(w->eval("caller", "tostring(last.headers['x-file'])"), "nil");
  EXPECT_EQ(w->eval("caller", "last.headers['content-type']"), "application/json");
  EXPECT_EQ(call("missing", "{url = '" + api("/missing") + "'}"), "missing false 404 nil 4 nil");
  EXPECT_EQ(w->eval("caller", "last.body"), "nope");
  EXPECT_EQ(call("bytes", "{url = '" + api("/bytes") + "'}"), "bytes true 200 nil 5 nil");
  EXPECT_EQ(w->eval("caller", "last.body"), "a\xEF\xBF\xBD" "b");

  EXPECT_EQ(call("post", "{url = '" + api("/echo") + "', method = 'post', json = {a = 1}}"), "post true 200 nil 7 nil");
  auto seen = pub.requests().back();
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_TRUE(seen.header("user-agent")->starts_with("Tessoray-Plugin/"));
}

TEST_F(HttpPowers, TwoRedirectsAreFollowedAndTheThirdIsTheAnswer) {
  for (int i = 1; i <= 4; ++i)
    pub.route("GET", "/hop/" + std::to_string(i), [this, i](const fakes::Request&) {
      return Response::redirect(api("/hop/" + std::to_string(i + 1)));
    });
  pub.route("GET", "/end", [](const fakes::Request&) { return Response::text("arrived"); });
  pub.route("GET", "/twice", [this](const fakes::Request&) { return Response::redirect(api("/once")); });
  pub.route("GET", "/once", [this](const fakes::Request&) { return Response::redirect(api("/end")); });

  EXPECT_EQ(call("twice", "{url = '" + api("/twice") + "'}"), "twice true 200 nil 7 nil");
  EXPECT_EQ(call("third", "{url = '" + api("/hop/1") + "'}"), "third false 302 nil 0 nil");
  EXPECT_EQ(w->eval("caller", "last.headers.location"), api("/hop/4"));
  std::vector<std::string> paths;
  for (auto& q : pub.requests())
    if (q.path.starts_with("/hop/")) paths.push_back(q.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/hop/1", "/hop/2", "/hop/3"}));
}

TEST_F(HttpPowers, ANameLeadingToARefusedAddressIsNeverConnectedTo) {
  pub.route("GET", "/to-lan", [this](const fakes::Request&) { return Response::redirect(rebind("/secret")); });
  pub.route("GET", "/to-http", [this](const fakes::Request&) {
    return Response::redirect("http://api.example.test:" + std::to_string(pub.port()) + "/plain");
  });
  // The name passes the guard's reading of the text; the address it leads to doesn't.
  EXPECT_EQ(call("direct", "{url = '" + rebind("/secret") + "'}"), "direct false 0 couldn't reach it 0 nil");
  EXPECT_EQ(call("redirect", "{url = '" + api("/to-lan") + "'}"),
            "redirect false 0 it redirected somewhere that isn't allowed 0 nil");
  EXPECT_EQ(lan.connections(), 0u);
  EXPECT_EQ(call("plain", "{url = '" + api("/to-http") + "'}"),
            "plain false 0 it redirected somewhere that isn't allowed 0 nil");
  for (auto& q : pub.requests()) EXPECT_NE(q.path, "/plain");
}

TEST_F(HttpPowers, AnswersStopAtTheCapAndASilentServerTimesOut) {
  pub.route("GET", "/exact", [](const fakes::Request&) { return Response::large(2'097'152); });
  // An answer that never ends, a piece every 2 ms, so what was written is what was read.
  pub.route("GET", "/endless", [](const fakes::Request&) {
    Response r;
    r.stream = [] { return std::optional<std::string>(std::string(64 * 1024, 'e')); };
    r.piece_delay = 2ms;
    return r;
  });
  pub.route("GET", "/silent", [](const fakes::Request&) {
    Response r = Response::text("late");
    r.delay = 30s;
    return r;
  });
  EXPECT_EQ(call("exact", "{url = '" + api("/exact") + "'}"), "exact true 200 nil 2097152 nil");
  const auto before = pub.streamed_bytes();
  EXPECT_EQ(call("endless", "{url = '" + api("/endless") + "'}"),
            "endless false 0 the answer is bigger than 2 MB 0 nil");
  // Reading stopped at the cap: the server saw the connection close before its 3 MiB.
  ASSERT_TRUE(w->app->wait_for([&] { return pub.streams_cut() >= 1; }));
  EXPECT_LT(pub.streamed_bytes() - before, 3u << 20);
  EXPECT_EQ(call("silent", "{url = '" + api("/silent") + "', timeout = 1}"),
            "silent false 0 the request timed out 0 nil");
}

TEST_F(HttpPowers, ConnectionsAreKeptForTheNextRequests) {
  // The answers come one after another, so the requests end one by one.
  for (int i = 1; i <= 8; ++i)
    pub.route("GET", "/n/" + std::to_string(i), [i](const fakes::Request&) {
      auto r = Response::text("n");
      r.delay = std::chrono::milliseconds(20 * i);
      return r;
    });
  // Eight at once, twice: the second eight go over the first eight's connections.
  for (int round = 1; round <= 2; ++round) {
    w->eval("caller", "for i = 1, 8 do call('r" + std::to_string(round) + "-' .. i, {url = '" + api("/n/") +
                          "' .. i}) end");
    for (int i = 1; i <= 8; ++i) {
      const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(w->app->wait_for([&] { return !w->lines("caller", tag + " ").empty(); }, 20s)) << tag;
      EXPECT_EQ(w->lines("caller", tag + " ").front(), tag + " true 200 nil 1 nil");
    }
  }
  EXPECT_EQ(pub.requests().size(), 16u);
  EXPECT_EQ(pub.connections(), 8u);
}

}  // namespace
}  // namespace tessoray::test
