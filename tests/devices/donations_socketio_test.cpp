// The Streamlabs feed against a real Socket.IO 2 server (the npm socket.io 2.x package over
// wss): the handshake with a token that needs encoding, a donation into a tip, a refused token
// and a server that closes the connection. Run through tests/fakes/tips/js/run.sh, which
// installs the packages from the committed lockfile.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "device_support.hpp"
#include "devices/donations/donations.hpp"
#include "tips/socketio_streamlabs.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::donations;
using namespace std::chrono_literals;

const std::string kToken = "eyJ0eXAi.sl+token/with=signs_0123456789";

class SocketIoFeed : public ::testing::Test {
 protected:
  util::VirtualClock clock;
  std::mutex mu;
  std::map<std::string, std::string> stored;
  std::vector<json::value> tips;
  test::TempDir dir;
  test::TestApp t;
  std::optional<fakes::SocketIoStreamlabs> server;
  std::shared_ptr<DonationFeeds> feeds;

  void SetUp() override {
    const char* packages = std::getenv("TESSORAY_SOCKETIO_DIR");
    if (!packages) GTEST_SKIP() << "run through tests/fakes/tips/js/run.sh";
    server.emplace(packages, dir.path(), kToken);
    ASSERT_TRUE(server->started()) << "the Socket.IO server did not start";
    Endpoints e;
    e.streamlabs = server->base();
    e.ca_file = server->ca_file();
    devices::SecretAccess secrets = [this](std::string_view user, const devices::SecretOp& op) -> std::optional<std::string> {
      std::lock_guard l(mu);
      if (op.kind == devices::SecretOp::Kind::Read) {
        auto it = stored.find(std::string(user));
        return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
      }
      if (op.value) stored[std::string(user)] = *op.value;
      else stored.erase(std::string(user));
      return std::string();
    };
    feeds = std::make_shared<DonationFeeds>(clock, t.app().runtime.executor(), secrets, std::move(e));
    set_listener(*feeds, [this](const DonationEvent& ev) {
      if (ev.kind != DonationEvent::Kind::Tip) return;
      std::lock_guard l(mu);
      tips.push_back(ev.payload);
    });
  }
  void TearDown() override {
    if (feeds) disconnect(*feeds, Source::Streamlabs);
  }
  std::string status() {
    return std::string(status_json(*feeds).as_array()[0].at("status").as_string());
  }
  json::value entry() { return status_json(*feeds).as_array()[0]; }
};

TEST_F(SocketIoFeed, ConnectsAndReadsDonations) {
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(server->wait_line("connection")) << "the server's token check let the encoded token in";
  ASSERT_TRUE(t.wait_for([&] { return status() == "connected"; }, 20s));
  server->send(json::object{{"emit", json::object{{"type", "donation"},
                                                  {"message", json::array{json::object{{"id", 77},
                                                                                      {"name", "Kim"},
                                                                                      {"amount", "4.5"},
                                                                                      {"currency", "usd"},
                                                                                      {"message", "for the stream"}}}}}}});
  ASSERT_TRUE(t.wait_for([&] {
    std::lock_guard l(mu);
    return !tips.empty();
  }, 20s));
  std::lock_guard l(mu);
  EXPECT_EQ(tips[0].at("id"), "77");
  EXPECT_EQ(tips[0].at("name"), "Kim");
  EXPECT_EQ(tips[0].at("amount"), (json::object{{"value", 4.5}, {"currency", "USD"}}));
  EXPECT_EQ(tips[0].at("message"), "for the stream");
}

TEST_F(SocketIoFeed, AnUnknownTokenGetsTheErrorPacketAndTheRefusal) {
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, "not-the-token-the-server-knows"));
  ASSERT_TRUE(t.wait_for([&] { return status() == "error"; }, 20s));
  EXPECT_EQ(entry().at("error"), kStreamlabsRefused);
}

TEST_F(SocketIoFeed, AServerThatClosesIsTriedAgain) {
  ASSERT_TRUE(check_token(feeds, Source::Streamlabs, kToken));
  ASSERT_TRUE(server->wait_line("connection"));
  ASSERT_TRUE(t.wait_for([&] { return status() == "connected"; }, 20s));
  server->send(json::object{{"close", true}});
  ASSERT_TRUE(server->wait_line("disconnect"));
  auto retry = clock.now() + kFirstWait;
  ASSERT_TRUE(t.wait_for([&] { return clock.has_sleeper_until(retry); }, 20s));
  EXPECT_EQ(status(), "connecting") << "a close after the connection was confirmed is no refusal";
  clock.advance(kFirstWait);
  ASSERT_TRUE(server->wait_line("connection"));
  ASSERT_TRUE(t.wait_for([&] { return status() == "connected"; }, 20s));
}

}  // namespace
}  // namespace tessoray
