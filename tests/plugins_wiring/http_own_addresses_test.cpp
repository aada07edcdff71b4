// Plugin requests to this computer through addresses of its own, in a network namespace whose
// loopback interface also has public-looking and special-purpose addresses (netns.sh
// --address), with one HTTPS server on [::]:8443 that answers a secret on all of them: by
// address, by a name that leads there, and through a redirect from a public name, none of
// them reads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "http_server.hpp"
#include "plugins/api/address.hpp"
#include "plugin_network.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {
using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::Response;

// Each request's outcome as one line: "<tag> <ok> <status> <error> <body>", or
// "<tag> raised <message>" when the address was refused before anything was sent.
const char* kCaller = R"LUA(
function call(tag, url)
  local ok, err = pcall(http.request, {url = url}, function(a)
    log.info(table.concat({tag, tostring(a.ok), tostring(a.status), tostring(a.error), a.body}, " "))
  end)
  if not ok then log.info(tag .. " raised " .. tostring(err)) end
end
)LUA";

// The addresses netns.sh put on the loopback interface (tests/plugins_wiring/CMakeLists.txt),
// each with the name that leads to it. The first four are special-purpose ranges; the last
// two look public, and only being this computer's own refuses them.
struct Own {
  std::string address, url_host, name;
};
const std::vector<Own> kOwn = {
    {"203.0.113.9", "203.0.113.9", "doc4.example.test"},   {"2001:db8::9", "[2001:db8::9]", "doc6.example.test"},
    {"198.18.0.9", "198.18.0.9", "bench.example.test"},    {"192.0.0.9", "192.0.0.9", "proto.example.test"},
    {"93.184.216.9", "93.184.216.9", "own4.example.test"}, {"2a00:1450::9", "[2a00:1450::9]", "own6.example.test"},
};
const char* kSecret = "the secret of this computer";

class OwnAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TESSORAY_NETNS"), nullptr) << "runs only in a network namespace of its own (netns.sh)";
    auto ca = dir / "test-ca.pem";
    write_text(ca, pub.cert_pem() + here.cert_pem());
    // "api.example.test" is the public service (127.0.0.1 counts as public here).
    std::vector<std::string> resolve = {"api.example.test:" + std::to_string(pub.port()) + ":127.0.0.1"};
    for (auto& o : kOwn) resolve.push_back(o.name + ":8443:" + o.url_host);
    set_plugin_network(TestNetwork{ca.string(), resolve, "127.0.0.1"});
    here.route("*", "/*", [](const fakes::Request&) { return Response::text(kSecret); });
    for (auto& o : kOwn) {
      pub.route("GET", "/to-address/" + o.name,
                [o](const fakes::Request&) { return Response::redirect("https://" + o.url_host + ":8443/secret"); });
      pub.route("GET", "/to-name/" + o.name,
                [o](const fakes::Request&) { return Response::redirect("https://" + o.name + ":8443/secret"); });
    }
    w = std::make_unique<PoweredApp>(std::vector<PoweredPlugin>{{"caller", {"network"}, kCaller}});
  }
  void TearDown() override {
    w.reset();
    set_plugin_network(std::nullopt);
  }
  std::string call(const std::string& tag, const std::string& url) {
    w->eval("caller", "call('" + tag + "', '" + url + "')");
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
  HttpServer here{{.tls = true,
                   .port = 8443,
                   .address = "::",
                   .names = [] {
                     std::vector<std::string> n;
                     for (auto& o : kOwn) {
                       n.push_back(o.name);
                       n.push_back(o.address);
                     }
                     return n;
                   }()}};
  std::unique_ptr<PoweredApp> w;
};

TEST_F(OwnAddresses, NoWayReachesThisComputer) {
  const std::string api = "https://api.example.test:" + std::to_string(pub.port());
  for (auto& o : kOwn) {
    auto by_address = call("address-" + o.name, "https://" + o.url_host + ":8443/secret");
    EXPECT_TRUE(by_address.find(" raised ") != std::string::npos &&
                by_address.ends_with(plugins::api::kLocalRefusal))
        << by_address;
    EXPECT_EQ(call("name-" + o.name, "https://" + o.name + ":8443/secret"), "name-" + o.name + " false 0 couldn't reach it ");
    EXPECT_EQ(call("redirect-" + o.name, api + "/to-address/" + o.name),
              "redirect-" + o.name + " false 0 it redirected somewhere that isn't allowed ");
    EXPECT_EQ(call("redirect-name-" + o.name, api + "/to-name/" + o.name),
              "redirect-name-" + o.name + " false 0 it redirected somewhere that isn't allowed ");
  }
  EXPECT_EQ(here.connections(), 0u) << "the server on this computer was never connected to";
  EXPECT_EQ(pub.requests().size(), 2 * kOwn.size()) << "the public service was reached each time";
}

// The computer's addresses are read when a request is judged, not once: an address added
// while the program runs (a VPN, a new network) is refused from then on, and one that is
// gone no longer is.
TEST_F(OwnAddresses, AreReadAtEachRequest) {
  const std::string later = "93.184.216.10";
  EXPECT_TRUE(plugins::api::public_ip(later));
  EXPECT_TRUE(plugins::api::check_public_address("https://" + later + "/"));
  ASSERT_EQ(std::system(("ip addr add " + later + "/32 dev lo").c_str()), 0);
  EXPECT_FALSE(plugins::api::public_ip(later));
  auto judged = plugins::api::check_public_address("https://" + later + "/");
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), plugins::api::kLocalRefusal);
  EXPECT_FALSE(plugins::api::public_ip("::ffff:" + later)) << "its IPv6 forms are this computer too";
  EXPECT_FALSE(plugins::api::public_ip("64:ff9b::5db8:d80a"));
  ASSERT_EQ(std::system(("ip addr del " + later + "/32 dev lo").c_str()), 0);
  EXPECT_TRUE(plugins::api::public_ip(later));
}

}  // namespace
}  // namespace tessoray::test
