// Finding lights: the Govee scan and the DNS-SD browse against fake lights announcing
// themselves inside this test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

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

// The figure of /proc/self/status named by `key` ("VmRSS", "VmHWM"), in KiB.
long status_kib(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Datagrams waiting in the receive queue of the UDP socket bound to `port` (none: 0).
long waiting_bytes(std::uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (local.ends_with(want)) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// A UDP socket sending from `from`, an address of this computer's or (with IP_TRANSPARENT,
// which the namespace's root may set) one from beyond every network it is on.
class Sender {
 public:
  explicit Sender(const char* from) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Sender() { ::close(fd_); }
  bool bound() const { return bound_; }
  void send(std::string_view data, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Sends each, a few at a time, each few once the receiver has taken in the ones before, so
  // that none is dropped by a full queue.
  void send_all(test::TestApp& t, std::size_t count, const std::function<std::string(std::size_t)>& datagram,
                std::uint16_t port) {
    for (std::size_t i = 0; i < count; ++i) {
      send(datagram(i), port);
      if (i % 16 == 15) {
        EXPECT_TRUE(t.wait_for([&] { return waiting_bytes(port) == 0; })) << "the receiver stopped reading";
      }
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string govee_reply(std::size_t i, int second_byte, std::size_t name_length) {
  auto ip = "10." + std::to_string(second_byte) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  return json::serialize(json::value{{"msg", {{"cmd", "scan"}, {"data", {{"ip", ip}, {"sku", std::string(name_length, 'H')}}}}}});
}

// One multicast DNS answer announcing `count` Elgato lights from number `first` on, each
// with its pointer, service and address records (host "h<n>.local." at 10.<b>.x.y).
std::string mdns_answer(std::size_t first, std::size_t count, int second_byte, const std::string& label) {
  std::string out;
  auto put16 = [&](std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  };
  auto name = [&](const std::vector<std::string>& labels) {
    std::string n;
    for (const auto& l : labels) {
      n += static_cast<char>(l.size());
      n += l;
    }
    return n + '\0';
  };
  put16(0);
  put16(0x8400);
  put16(0);
  put16(static_cast<std::uint16_t>(3 * count));
  put16(0);
  put16(0);
  auto record = [&](const std::string& owner, std::uint16_t type, const std::string& data) {
    out += owner;
    put16(type);
    put16(1);
    put16(0);
    put16(120);
    put16(static_cast<std::uint16_t>(data.size()));
    out += data;
  };
  for (std::size_t i = first; i < first + count; ++i) {
    auto instance = name({label + " " + std::to_string(i), "_elg", "_tcp", "local"});
    auto host = name({"h" + std::to_string(second_byte) + "-" + std::to_string(i), "local"});
    record(name({"_elg", "_tcp", "local"}), 12, instance);
    std::string srv;
    srv += std::string(4, '\0');
    srv += static_cast<char>(9123 >> 8);
    srv += static_cast<char>(9123 & 0xFF);
    record(instance, 33, srv + host);
    std::string a{static_cast<char>(10), static_cast<char>(second_byte), static_cast<char>(i / 250),
                  static_cast<char>(i % 250 + 1)};
    record(host, 1, a);
  }
  return out;
}

// The port the browse asks from: its first query to the multicast DNS group, heard here.
std::optional<std::uint16_t> heard_query_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  std::optional<std::uint16_t> port;
  ip_mreq group{};
  ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
    char buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) port = ntohs(from.sin_port);
  }
  ::close(fd);
  return port;
}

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

// Replies to the scan from anyone, each naming another address with a name of 1,900
// characters: only those from the networks this computer is on count (here loopback's
// 127/8; 198.51.100.7 is beyond it), a discovery keeps a bounded number of lights, and
// each name is cut to a light name's length.
TEST_F(LightDiscovery, AFloodOfScanRepliesKeepsABoundedList) {
  Sender far("198.51.100.7"), near("127.3.2.1");
  ASSERT_TRUE(far.bound() && near.bound());
  const std::size_t from_far = 2000, from_near = 20000;
  auto rss = status_kib("VmRSS"), peak = status_kib("VmHWM");
  bool flooded = false;
  auto r = test::call_driven(t, clock, "lights_discover", json::object{}, false, [&] {
    if (std::exchange(flooded, true)) return;
    far.send_all(t, from_far, [](std::size_t i) { return govee_reply(i, 200, 1900); }, m->govee_status_port);
    near.send_all(t, from_near, [](std::size_t i) { return govee_reply(i, 1, 1900); }, m->govee_status_port);
  });
  ASSERT_TRUE(r.ok) << r.error();
  ASSERT_TRUE(flooded);
  std::cout << "scan flood of " << from_far + from_near << " replies: " << r.value.as_array().size()
            << " lights; resident " << rss << " KiB before, " << status_kib("VmRSS") << " KiB after; peak " << peak
            << " KiB before, " << status_kib("VmHWM") << " KiB after\n";
  ASSERT_EQ(r.value.as_array().size(), kMaxDiscovered);
  for (const auto& light : r.value.as_array()) {
    std::string address(light.at("address").as_string());
    EXPECT_TRUE(address.starts_with("10.1.")) << address << " came from beyond this computer's networks";
    EXPECT_EQ(light.at("name").as_string(), "Govee " + std::string(34, 'H'));
  }
}

TEST_F(LightDiscovery, NothingThereIsAnEmptyList) {
  auto r = test::call_driven(t, clock, "lights_discover", json::object{}, false);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::array{});
}

// Answers to the browse from anyone, each announcing new lights: only those from the networks
// this computer is on count, and the browse keeps a bounded number of them.
TEST(LightDiscoveryFlood, AFloodOfServiceAnswersKeepsABoundedList) {
  test::TestApp t;
  Sender far("198.51.100.7"), near("127.3.2.1");
  ASSERT_TRUE(far.bound() && near.bound());
  auto rss = status_kib("VmRSS"), peak = status_kib("VmHWM");
  auto browse = std::async(std::launch::async, [&] { return discover_lights_mdns(std::chrono::seconds(3)); });
  auto port = heard_query_port();
  ASSERT_TRUE(port) << "the browse never asked";
  const std::size_t per_answer = 50, answers = 40;
  far.send_all(t, answers, [&](std::size_t i) { return mdns_answer(i * per_answer, per_answer, 200, "Far"); }, *port);
  near.send_all(t, answers, [&](std::size_t i) { return mdns_answer(i * per_answer, per_answer, 1, "Near"); }, *port);
  auto found = browse.get();
  std::cout << "browse flood of " << 2 * answers * per_answer << " services: " << found.size()
            << " lights; resident " << rss << " KiB before, " << status_kib("VmRSS") << " KiB after; peak " << peak
            << " KiB before, " << status_kib("VmHWM") << " KiB after\n";
  ASSERT_EQ(found.size(), kMaxDiscovered);
  for (const auto& light : found) EXPECT_TRUE(light.name.starts_with("Near ")) << light.name << " at " << light.address;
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
