// The ping task against loopback stand-ins for its targets: a listener that accepts, a
// closed port, and a listener whose queue is full, so that connections wait for the 3 s
// limit on the app's clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "core/state.hpp"
#include "http_server.hpp"
#include "plugins/api/system.hpp"
#include "plugins/manager/manager.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// A port nothing listens on (bound, then closed).
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Answer {
  std::mutex mu;
  std::optional<plugins::Outcome> outcome;
  int calls = 0;
};

std::shared_ptr<Answer> ping(TestApp& t, const std::string& target) {
  auto box = std::make_shared<Answer>();
  t.app().state->plugins->platform()->ping(target, [box](plugins::Outcome o) {
    std::lock_guard l(box->mu);
    box->outcome = std::move(o);
    ++box->calls;
  });
  return box;
}

bool answered(TestApp& t, const std::shared_ptr<Answer>& box) {
  return t.wait_for([&] {
    std::lock_guard l(box->mu);
    return box->outcome.has_value();
  });
}

TEST(PingTask, TimesALoopbackTargetAndWordsItsFailures) {
  fakes::HttpServer listening;
  fakes::StalledListener stalled;
  auto closed = closed_port();
  setenv("TESSORAY_PING_GOOGLE", ("127.0.0.1:" + std::to_string(listening.port())).c_str(), 1);
  setenv("TESSORAY_PING_CLOUDFLARE", ("127.0.0.1:" + std::to_string(closed)).c_str(), 1);
  setenv("TESSORAY_PING_TWITCH", ("127.0.0.1:" + std::to_string(stalled.port())).c_str(), 1);
  // An address off this machine is never taken from the environment.
  setenv("TESSORAY_PING_YOUTUBE", "192.0.2.1:1935", 1);
  TestApp t;

  auto ok = ping(t, "google");
  ASSERT_TRUE(answered(t, ok));
  ASSERT_TRUE(ok->outcome->has_value()) << ok->outcome->error();
  auto& o = ok->outcome->value().as_object();
  EXPECT_EQ(o.at("target"), "google");
  ASSERT_TRUE(o.at("best_ms").is_double());
  ASSERT_TRUE(o.at("average_ms").is_double());
  double best = o.at("best_ms").as_double(), average = o.at("average_ms").as_double();
  EXPECT_EQ(best, std::round(best));
  EXPECT_EQ(average, std::round(average));
  EXPECT_LE(best, average);
  EXPECT_GE(best, 0);

  auto refused = ping(t, "cloudflare");
  ASSERT_TRUE(answered(t, refused));
  ASSERT_FALSE(refused->outcome->has_value());
  EXPECT_TRUE(refused->outcome->error().starts_with("couldn't reach cloudflare: ")) << refused->outcome->error();
  EXPECT_GT(refused->outcome->error().size(), std::string("couldn't reach cloudflare: ").size());

  auto unknown = ping(t, "Google");
  ASSERT_TRUE(answered(t, unknown));
  EXPECT_EQ(unknown->outcome->error(), "can't time \"Google\": use youtube, twitch, cloudflare or google");

  // The stalled listener never completes the handshake: the 3 s limit, on the app's clock.
  // The deadlines of the attempts above end first, so that the only one due then is this one's.
  t.clock().advance(3s);
  auto deadline = t.clock().now() + 3s;
  auto slow = ping(t, "twitch");
  ASSERT_TRUE(t.wait_for([&] { return t.clock().has_sleeper_until(deadline); }));
  t.clock().advance(2999ms);
  EXPECT_FALSE(t.wait_for(
      [&] {
        std::lock_guard l(slow->mu);
        return slow->outcome.has_value();
      },
      200ms));
  t.clock().advance(1ms);
  ASSERT_TRUE(answered(t, slow));
  EXPECT_EQ(slow->outcome->error(), "twitch didn't answer within 3 s");
  EXPECT_EQ(slow->calls, 1);

  auto target = plugins::hostapi::ping_target("youtube");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "a.rtmp.youtube.com");
  EXPECT_EQ(target->port, 1935);
  for (auto* v : {"TESSORAY_PING_GOOGLE", "TESSORAY_PING_CLOUDFLARE", "TESSORAY_PING_TWITCH", "TESSORAY_PING_YOUTUBE"})
    unsetenv(v);
  EXPECT_EQ(plugins::hostapi::ping_target("google")->host, "8.8.8.8");
  EXPECT_EQ(plugins::hostapi::ping_target("google")->port, 53);
  EXPECT_FALSE(plugins::hostapi::ping_target("bing"));
}

}  // namespace
}  // namespace tessoray::test
