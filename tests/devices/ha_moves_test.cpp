// The Home Assistant link over plain http when the saved name moves: the token goes only to
// where the name leads at each request, and only while that is the local network or this
// computer. The namespace (tests/devices/CMakeLists.txt) routes 93.184.216.0/24 to loopback
// without making it an address of this computer's, so a fake server there answers as a
// machine elsewhere would.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "device_support.hpp"
#include "devices/homeassistant/ha.hpp"
#include "home_assistant/fake_home_assistant.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::ha;

void lead_name_to(const std::string& address) {
  // Rewritten in place: the namespace's /etc/hosts is this very file.
  std::ofstream hosts(std::getenv("TESSORAY_NETNS_HOSTS"), std::ios::trunc);
  hosts << "127.0.0.1 localhost\n" << address << " ha.home.test\n";
}

TEST(HomeAssistantName, APlainHttpNameThatMovesAwayGetsNoToken) {
  ASSERT_NE(std::getenv("TESSORAY_NETNS_HOSTS"), nullptr) << "runs only with an /etc/hosts of its own (netns.sh)";
  test::TempDir dir;
  test::TestApp t(dir.path() / "data");
  auto s = test::devices_of(t).home_assistant;
  fakes::FakeHomeAssistant ha({.address = "127.0.0.1"});
  fakes::FakeHomeAssistant away({.address = "93.184.216.9", .port = ha.port(), .token = ha.token()});
  util::VirtualClock unused;
  auto states_now = [&] { return test::run_task(t, unused, states(s, std::nullopt)); };

  lead_name_to("127.0.0.1");
  auto r = t.call("ha_connect", json::object{{"url", "http://ha.home.test:" + std::to_string(ha.port())}, {"token", ha.token()}});
  ASSERT_TRUE(r.ok) << r.error();
  ASSERT_TRUE(states_now()) << "reached while the name leads here";

  auto seen = ha.requests().size();
  lead_name_to("93.184.216.9");
  // A connection to where the name led before may still be used (it is where it was judged):
  // closed here, the next request connects again.
  ha.drop_connections();
  auto moved = states_now();
  EXPECT_EQ(away.requests().size(), 0u) << "the server the name moved to never got the token";
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kNeedsHttps);
  EXPECT_EQ(ha.requests().size(), seen) << "nor was the old address asked";
  EXPECT_EQ(t.call("ha_info").value.at("error"), kNeedsHttps);

  // Back on the local network, the link works again.
  lead_name_to("127.0.0.1");
  EXPECT_TRUE(states_now());
  EXPECT_EQ(ha.requests().size(), seen + 1);
}

// The rule itself, for the addresses a connection can have.
TEST(HomeAssistantName, WherePlainHttpMayCarryTheToken) {
  struct Case {
    const char* address;
    bool reaches;
  };
  for (auto [address, reaches] : std::vector<Case>{{"192.168.1.5", true},
                                                   {"10.0.0.1", true},
                                                   {"172.16.0.9", true},
                                                   {"169.254.3.4", true},
                                                   {"127.0.0.1", true},
                                                   {"::1", true},
                                                   {"::ffff:192.168.1.5", true},
                                                   {"::ffff:93.184.216.9", false},
                                                   // this computer, at a public address of its own
                                                   {"198.51.100.20", true},
                                                   {"93.184.216.9", false},
                                                   {"172.32.0.1", false},
                                                   {"2a00:1450::1", false},
                                                   {"fe80::1", false},
                                                   {"", false},
                                                   {"ha.home.test", false}})
    EXPECT_EQ(plain_http_reaches(address), reaches) << address;
}

}  // namespace
}  // namespace tessoray
