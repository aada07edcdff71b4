// Finding lights: the Govee scan and the DNS-SD browse against fake lights announcing
// themselves inside this test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "device_support.hpp"
#include "devices/lights/lights.hpp"
#include "lights/fake_lights.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::lights;

// The announcer (python3-zeroconf) with its services, until the object goes.
class Announcer {
 public:
  explicit Announcer(const json::array& services) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(TESSORAY_SOURCE_DIR) + "/tests/fakes/lights/announce.py";
      std::string arg = json::serialize(services);
      ::execl("/usr/bin/python3", "python3", script.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, f) && std::string(line) == "ready\n";
    std::fclose(f);
  }
  ~Announcer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

json::object service(const char* type, const char* name, const char* address, int port) {
  return json::object{{"type", type}, {"name", name}, {"address", address}, {"port", port}};
}

class LightDiscovery : public ::testing::Test {
 protected:
  test::TestApp t;
  std::shared_ptr<LightManager> m = test::devices_of(t).lights;
  util::VirtualClock clock;
  void SetUp() override { m->clock = &clock; }
};

TEST_F(LightDiscovery, FindsTheFakesSortedAndMarked) {
  Announcer announcer(json::array{
      service("_hue._tcp.local.", "Hue Bridge - 1A2B3C", "127.0.0.71", 443),
      service("_nanoleafapi._tcp.local.", "Shapes 4A2B", "127.0.0.72", 16021),
      service("_elg._tcp.local.", "Elgato Key Light 9F3E", "127.0.0.73", 9123),
      service("_elg._tcp.local.", "Elgato Strip", "127.0.0.100", 9124),
      service("_elg._tcp.local.", "Far Light", "8.8.8.8", 9123),
  });
  ASSERT_TRUE(announcer.ready());
  fakes::FakeGovee g1("127.0.0.75", [&] { return clock.now(); });
  fakes::FakeGovee g2("127.0.0.74", [&] { return clock.now(); });
  g1.answer_scans("");
  g2.answer_scans("H6160");
  {
    std::lock_guard l(m->list_mu);
    m->list.push_back({"hue-00000001", LightKind::Hue, "Bridge", "127.0.0.71", true});
    // Saved with the default port written out: the same panel all the same.
    m->list.push_back({"nanoleaf-00000002", LightKind::Nanoleaf, "Wall", "127.0.0.72:16021", true});
  }
  auto r = test::call_driven(t, clock, "lights_discover", json::object{}, false, [&] {
    t.wait_for([&] { return g1.scans_answered() > 0 && g2.scans_answered() > 0; });
  });
  ASSERT_TRUE(r.ok) << r.error();
  auto row = [](const char* kind, const char* name, const char* address, bool known, bool pairing) {
    return json::value{{"kind", kind}, {"name", name}, {"address", address}, {"known", known}, {"needsPairing", pairing}};
  };
  EXPECT_EQ(r.value, (json::value{row("elgato", "Elgato Strip", "127.0.0.100:9124", false, false),
                                  row("elgato", "Elgato Key Light 9F3E", "127.0.0.73", false, false),
                                  row("govee", "Govee H6160", "127.0.0.74", false, false),
                                  row("govee", "Govee light", "127.0.0.75", false, false),
                                  row("nanoleaf", "Shapes 4A2B", "127.0.0.72", true, true),
                                  row("hue", "Hue Bridge - 1A2B3C", "127.0.0.71", true, true)}))
      << json::serialize(r.value);
}

TEST_F(LightDiscovery, NothingThereIsAnEmptyList) {
  auto r = test::call_driven(t, clock, "lights_discover", json::object{}, false);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::array{});
}

TEST(LightDiscoveryResults, ServicesAndRepliesBecomeEntries) {
  ResolvedService s{"Desk\\032Light._elg._tcp.local.", {{{203, 0, 113, 1}}, {{192, 168, 1, 9}}}, 9123};
  EXPECT_EQ(from_service(LightKind::Elgato, s), std::nullopt);  // the address taken is not local
  s.ipv4 = {{192, 168, 1, 9}};
  auto d = from_service(LightKind::Elgato, s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Desk Light");
  EXPECT_EQ(d->address, "192.168.1.9");
  s.port = 80;
  EXPECT_EQ(from_service(LightKind::Hue, s)->address, "192.168.1.9");
  EXPECT_EQ(from_service(LightKind::Hue, s)->needs_pairing, true);
  s.port = 443;
  EXPECT_EQ(from_service(LightKind::Hue, s)->address, "192.168.1.9");
  EXPECT_EQ(from_service(LightKind::Elgato, s)->address, "192.168.1.9:443");
  s.ipv4.clear();
  EXPECT_EQ(from_service(LightKind::Elgato, s), std::nullopt);

  EXPECT_EQ(from_govee_reply(R"({"msg":{"cmd":"scan","data":{"ip":"10.0.0.5","sku":"H6199"}}})")->name, "Govee H6199");
  EXPECT_EQ(from_govee_reply(R"({"msg":{"cmd":"scan","data":{"ip":"8.8.8.8"}}})"), std::nullopt);
  EXPECT_EQ(from_govee_reply(R"({"msg":{"cmd":"devStatus","data":{"ip":"10.0.0.5"}}})"), std::nullopt);
  EXPECT_EQ(from_govee_reply("not json"), std::nullopt);

  util::VirtualClock clock;
  auto m = make_light_manager(clock, nullptr);
  auto twice = *from_govee_reply(R"({"msg":{"cmd":"scan","data":{"ip":"10.0.0.5"}}})");
  auto done = finish_discovery(*m, {twice, twice});
  EXPECT_EQ(done.size(), 1u);
}

}  // namespace
}  // namespace tessoray
