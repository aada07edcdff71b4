// Plugin HTTP requests in the runner program, on the test network its switches describe:
// the certificate to trust, test host names on loopback and the one loopback address that
// counts as public. Without a switch the request meets what the program meets for real: an
// untrusted certificate, or a loopback address the guard refuses before connecting.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "http_server.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using fakes::HttpServer;
using fakes::Response;

// Runs its requests one after another at load, writes each answer as one line,
// "<tag> <ok> <status> <error> <body length> <x-note header> <x-file header> <body>",
// and says "done" in a notification after the last.
const char* kProbe = R"LUA(
local function run(list, i)
  local item = list[i]
  if not item then
    ui.notify("done")
    return
  end
  http.request(item[2], function(a)
    local body = #a.body <= 40 and a.body or "-"
    log.info(table.concat({item[1], tostring(a.ok), tostring(a.status), tostring(a.error), tostring(#a.body),
      tostring(a.headers["x-note"]), tostring(a.headers["x-file"]), body}, " "))
    run(list, i + 1)
  end)
end
run(REQUESTS, 1)
)LUA";

struct Request {
  std::string tag;
  std::string url;
  int timeout = 0;
};

class HttpRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "test-ca.pem", pub.cert_pem() + lan.cert_pem());
    lan.route("*", "/*", [](const fakes::Request&) { return Response::text("private"); });
  }
  std::string api(const std::string& path) const {
    return "https://api.example.test:" + std::to_string(pub.port()) + path;
  }
  std::string rebind(const std::string& path) const {
    return "https://rebind.example.test:" + std::to_string(lan.port()) + path;
  }
  std::string ca() const { return (dir.path() / "test-ca.pem").string(); }
  std::string api_host() const { return "api.example.test:" + std::to_string(pub.port()) + ":127.0.0.1"; }
  std::string rebind_host() const { return "rebind.example.test:" + std::to_string(lan.port()) + ":127.0.0.2"; }

  // Runs the runner with the probe plugin making `requests` and the given switches; the
  // plugin's log lines, in order.
  std::vector<std::string> run(const std::vector<Request>& requests, const std::vector<std::string>& switches) {
    auto data = dir.path() / ("data-" + std::to_string(++runs));
    std::string list = "REQUESTS = {\n";
    for (auto& r : requests) {
      list += "  {'" + r.tag + "', {url = '" + r.url + "'";
      if (r.timeout) list += ", timeout = " + std::to_string(r.timeout);
      list += "}},\n";
    }
    install_enabled_plugins(data, {{"net-probe", {"network", "ui.notify"}, list + "}\n" + kProbe, {{"name", "Net probe"}}}});
    std::vector<std::string> args{"--app-data", data.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    auto r = run_runner(args, {R"({"await_event":"plugin://notify","timeout_ms":60000})"}, std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.events("plugin://notify").size(), 1u) << "the probe did not finish: " << r.stderr_text;
    // The answers' lines, without the console's own lines around them (loading, the
    // requests it saw, stopping).
    std::vector<std::string> lines;
    for (auto& e : r.events("plugin://log")) {
      auto* entry = e.at("payload").as_object().if_contains("entry");
      auto* msg = entry && entry->is_object() ? entry->as_object().if_contains("message") : nullptr;
      if (!msg || !msg->is_string()) continue;
      std::string text(msg->as_string());
      for (auto& q : requests)
        if (text.starts_with(q.tag + " ")) lines.push_back(text);
    }
    return lines;
  }

  TempDir dir;
  int runs = 0;
  HttpServer pub{{.tls = true, .names = {"api.example.test"}}};
  HttpServer lan{{.tls = true, .address = "127.0.0.2", .names = {"rebind.example.test"}}};
};

TEST_F(HttpRunner, TheTestNetworkCarriesRequestsAndTheGuardJudgesEachConnection) {
  pub.route("GET", "/hello", [](const fakes::Request&) {
    auto r = Response::text("a\xFF" "b");
    r.headers.emplace_back("X-Note", "plain");
    r.headers.emplace_back("X-File", "caf\xC3\xA9.txt");
    return r;
  });
  pub.route("GET", "/to-lan", [this](const fakes::Request&) { return Response::redirect(rebind("/secret")); });
  for (int i = 1; i <= 4; ++i)
    pub.route("GET", "/hop/" + std::to_string(i), [this, i](const fakes::Request&) {
      return Response::redirect(api("/hop/" + std::to_string(i + 1)));
    });
  // An answer that never ends, a piece every 2 ms, so that what was written is what was read.
  pub.route("GET", "/endless", [](const fakes::Request&) {
    Response r;
    r.stream = [] { return std::optional<std::string>(std::string(64 * 1024, 'e')); };
    r.piece_delay = std::chrono::milliseconds(2);
    return r;
  });
  pub.route("GET", "/silent", [](const fakes::Request&) {
    Response r = Response::text("late");
    r.delay = std::chrono::seconds(30);
    return r;
  });

  auto lines = run({{"hello", api("/hello")},
                    {"direct", rebind("/secret")},
                    {"redirect", api("/to-lan")},
                    {"third", api("/hop/1")},
                    {"endless", api("/endless")},
                    {"silent", api("/silent"), 1}},
                   {"--test-ca", ca(), "--test-host", api_host(), "--test-host", rebind_host(),
                    "--test-public-address", "127.0.0.1"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       // The invalid byte arrives replaced; a header value with a byte above 126 is left out.
                       "hello true 200 nil 5 plain nil a\xEF\xBF\xBD" "b",
                       "direct false 0 couldn't reach it 0 nil nil ",
                       "redirect false 0 it redirected somewhere that isn't allowed 0 nil nil ",
                       "third false 302 nil 0 nil nil ",
                       "endless false 0 the answer is bigger than 2 MB 0 nil nil ",
                       "silent false 0 the request timed out 0 nil nil ",
                   }));
  // The name mapped to a refused address was never connected to, asked directly or as a
  // redirect's target.
  EXPECT_EQ(lan.connections(), 0u);
  std::vector<std::string> hops;
  for (auto& q : pub.requests())
    if (q.path.starts_with("/hop/")) hops.push_back(q.path);
  EXPECT_EQ(hops, (std::vector<std::string>{"/hop/1", "/hop/2", "/hop/3"}));
  // Reading stopped at the cap: the server saw the connection close before its 3 MiB.
  EXPECT_EQ(pub.streams_cut(), 1u);
  EXPECT_LT(pub.streamed_bytes(), 3u << 20);
}

TEST_F(HttpRunner, WithoutASwitchTheRequestMeetsTheRealRules) {
  pub.route("GET", "/hello", [](const fakes::Request&) { return Response::text("hi"); });
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    std::string line;
    bool connects;
  };
  const std::vector<Case> cases{
      // Everything given: the control row.
      {"all switches",
       {"--test-ca", ca(), "--test-host", api_host(), "--test-public-address", "127.0.0.1"},
       "hello true 200 nil 2 nil nil hi",
       true},
      // Loopback is loopback again: refused before any connection.
      {"no public address", {"--test-ca", ca(), "--test-host", api_host()}, "hello false 0 couldn't reach it 0 nil nil ", false},
      // The fake's certificate is not trusted by the system's store.
      {"no certificate",
       {"--test-host", api_host(), "--test-public-address", "127.0.0.1"},
       "hello false 0 couldn't reach it 0 nil nil ",
       true},
      // The test name does not resolve.
      {"no host mapping", {"--test-ca", ca(), "--test-public-address", "127.0.0.1"}, "hello false 0 couldn't reach it 0 nil nil ", false},
  };
  for (auto& c : cases) {
    auto before = pub.connections();
    auto lines = run({{"hello", api("/hello")}}, c.switches);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(pub.connections() > before, c.connects) << c.name;
  }
}

}  // namespace
}  // namespace tessoray::test
