// The app's statistics: the process tree and its kinds, the graphics use, the traffic rates,
// and the two commands on this machine and on a system that can't be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include "canned.hpp"
#include "core/state.hpp"
#include "sys/hardware.hpp"
#include "sys/stats.hpp"
#include "sys/traffic.hpp"

using namespace tessoray;
namespace canned = tessoray::test::canned;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
void meminfo(const fs::path& root) {
  canned::put(root / "proc" / "meminfo", "MemTotal: 8000000 kB\nMemAvailable: 3000000 kB\n");
}
}  // namespace

TEST(Stats, TheTreeUnderTheAppWithItsKindsLargestFirst) {
  test::TempDir d;
  meminfo(d.path());
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  canned::process(d.path(), 1, 0, "init", 0, 0, 1);
  canned::process(d.path(), 100, 1, "webkitapp", 0, 0, 50, std::string("/opt/webkitapp\0", 15));  // the app itself
  canned::process(d.path(), 101, 100, "WebKitWebProces", 0, 0, 300, std::string("/usr/lib/WebKitWebProcess\0", 26));
  canned::process(d.path(), 102, 100, "WebKitNetworkPr", 0, 0, 30);
  canned::process(d.path(), 103, 101, "helper", 0, 0, 5);  // a grandchild
  canned::process(d.path(), 200, 1, "WebKitWebProces", 0, 0, 900);  // another program's: not in the tree
  // The proportional set size is each process's figure where the system gives it (never the
  // anonymous part alone), the resident one beside it; without it both are the resident size.
  canned::put(d / "proc" / "101" / "status", "Name:\tWebKitWebProces\nVmRSS:\t999 kB\nRssAnon:\t111 kB\nRssFile:\t888 kB\n");
  canned::put(d / "proc" / "101" / "smaps_rollup",
              "56328b3d8000-7ffcf7dcc000 ---p 00000000 00:00 0                          [rollup]\n"
              "Rss:                 999 kB\nPss:                 300 kB\nPss_Dirty:           112 kB\n"
              "Pss_Anon:            111 kB\nShared_Clean:        612 kB\nAnonymous:           111 kB\n");
  canned::put(d / "proc" / "102" / "smaps_rollup", "Rss:  120 kB\nPss:    0 kB\n");
  for (int i = 0; i < 16; ++i) canned::process(d.path(), 300 + i, 100, "worker", 0, 0, 1 + i);

  stats::StatsSampler s(sys::Facts(d.path()), {});
  util::VirtualClock clock;
  auto r = s.sample(clock, 100, {}, 0, 0);
  ASSERT_TRUE(r) << r.error();
  // 20 processes in the tree: the 12 largest listed, the sums over all 20.
  ASSERT_EQ(r->processes.size(), 12u);
  EXPECT_EQ(r->processes[0].pid, 101u);
  EXPECT_EQ(r->processes[0].name, "WebKitWebProcess");
  EXPECT_EQ(r->processes[0].kind, "window");
  EXPECT_EQ(r->processes[0].memoryBytes, 300u * 1024);
  EXPECT_EQ(r->processes[0].residentBytes, 999u * 1024);
  EXPECT_EQ(r->processes[1].pid, 100u);
  EXPECT_EQ(r->processes[1].kind, "app");  // the app's own process, whatever its name
  EXPECT_EQ(r->processes[2].pid, 102u);
  EXPECT_EQ(r->processes[2].kind, "window");
  EXPECT_EQ(r->processes[2].memoryBytes, 120u * 1024);  // a proportional figure of 0 is the resident one
  EXPECT_EQ(r->processes[1].memoryBytes, 50 * page);  // no figures: the process table's resident size
  EXPECT_EQ(r->processes[1].residentBytes, 50 * page);
  std::uint64_t others = 5 * page;
  for (int i = 0; i < 16; ++i) others += (1 + i) * page;
  EXPECT_EQ(r->memory.appBytes, 50 * page);
  EXPECT_EQ(r->memory.windowsBytes, 300u * 1024 + 120 * 1024);
  EXPECT_EQ(r->memory.otherBytes, others);
  EXPECT_EQ(r->memory.totalBytes, r->memory.appBytes + r->memory.windowsBytes + r->memory.otherBytes);
  EXPECT_EQ(r->memory.residentBytes, 50 * page + 999u * 1024 + 120 * 1024 + others);
  EXPECT_EQ(r->memory.systemTotalBytes, 8000000ull * 1024);
  EXPECT_EQ(r->memory.systemUsedBytes, 5000000ull * 1024);
  for (auto& p : r->processes) EXPECT_NE(p.pid, 200u);
  // No graphics adapter in this tree.
  EXPECT_FALSE(r->gpu.available);
  EXPECT_EQ(r->gpu.note, std::string(stats::kNoGpuNote));
  EXPECT_FALSE(r->gpu.utilizationPercent);

  // What can't be read is a failure, never a record of zeros.
  stats::StatsSampler broken(sys::Facts(d / "nothing"), {});
  EXPECT_FALSE(broken.sample(clock, 100, {}, 0, 0));
  EXPECT_FALSE(s.sample(clock, 4242, {}, 0, 0));  // the app isn't in the table
}

TEST(Stats, ProcessorShareOfTheTreeSinceTheLastSample) {
  test::TempDir d;
  meminfo(d.path());
  canned::process(d.path(), 100, 1, "app", 0, 0, 1);
  canned::process(d.path(), 101, 100, "busy", 0, 0, 1);
  stats::StatsSampler s(sys::Facts(d.path()), {});
  util::VirtualClock clock;
  auto first = s.sample(clock, 100, {}, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpuPercent, 0);  // no interval yet
  // A great deal of processor time since: the share is capped at the whole machine.
  canned::process(d.path(), 101, 100, "busy", 1'000'000, 1'000'000, 1);
  auto second = s.sample(clock, 100, {}, 0, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cpuPercent, 100);
  EXPECT_GT(second->processes[0].cpuPercent + second->processes[1].cpuPercent, 100);
}

TEST(Stats, GraphicsUseByEngineOverTheTree) {
  using Clients = std::map<std::uint32_t, std::vector<sys::DrmClient>>;
  auto client = [](std::string key, std::map<std::string, std::uint64_t> engines) {
    sys::DrmClient c;
    c.key = std::move(key);
    c.engine_ns = std::move(engines);
    return c;
  };
  struct Case {
    const char* name;
    Clients before, now;
    double seconds;
    double percent;
  } cases[] = {
      {"3D 30 % and 25 %, video 40 %: the busiest engine kind",
       {{1, {client("a", {{"gfx", 0}, {"dec", 0}})}}, {2, {client("b", {{"gfx", 0}})}}},
       {{1, {client("a", {{"gfx", 300'000'000}, {"dec", 400'000'000}})}}, {2, {client("b", {{"gfx", 250'000'000}})}}},
       1.0, 55.0},
      {"one client seen in two processes counts once",
       {{1, {client("a", {{"gfx", 0}})}}, {2, {client("a", {{"gfx", 0}})}}},
       {{1, {client("a", {{"gfx", 100'000'000}})}}, {2, {client("a", {{"gfx", 100'000'000}})}}},
       1.0, 10.0},
      {"a client new since the last reading has no interval",
       {}, {{1, {client("a", {{"gfx", 900'000'000}})}}}, 1.0, 0.0},
      {"capped at 100", {{1, {client("a", {{"gfx", 0}})}}}, {{1, {client("a", {{"gfx", 5'000'000'000}})}}}, 1.0, 100.0},
      {"a counter that went back counts nothing", {{1, {client("a", {{"gfx", 500}})}}}, {{1, {client("a", {{"gfx", 100}})}}},
       1.0, 0.0},
      {"over half a second", {{1, {client("a", {{"gfx", 0}})}}}, {{1, {client("a", {{"gfx", 100'000'000}})}}}, 0.5, 20.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(stats::gpu_use_by_process(c.before, c.now, c.seconds), c.percent) << c.name;
}

TEST(Stats, TrafficRatesKeepTheirBaselineForHalfASecond) {
  const util::Clock::TimePoint t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t sent, received;
    double sent_rate, received_rate;
  } steps[] = {
      {0ms, 1000, 2000, 0, 0},          // the first reading only sets the baseline
      {300ms, 5000, 9000, 0, 0},        // too close: the last rates again, the baseline stays
      {1000ms, 3000, 4000, 2000, 2000}, // per second since the baseline at 0
      {1200ms, 9000, 9000, 2000, 2000},
      {2000ms, 2000, 5000, 0, 1000},    // a counter below its baseline gives 0, never less
  };
  stats::TrafficRates rates;
  for (const auto& s : steps) {
    auto r = rates.update(t0 + s.at, s.sent, s.received);
    EXPECT_DOUBLE_EQ(r.sent, s.sent_rate) << s.at.count();
    EXPECT_DOUBLE_EQ(r.received, s.received_rate) << s.at.count();
  }
}

TEST(Stats, CountingAnExchange) {
  stats::TrafficCounters t;
  t.count_http(120, 4000);
  t.count_http(0, 0);
  EXPECT_EQ(t.requests.load(), 2u);
  EXPECT_EQ(t.sentBytes.load(), 500u + 120 + 500);
  EXPECT_EQ(t.receivedBytes.load(), 500u + 4000 + 500);
}

// Each app counts its own traffic: what one app sends is never another's in the same program.
TEST(Stats, TwoAppsCountTheirTrafficApart) {
  test::TempDir one_dir, two_dir;
  test::TestApp one(one_dir.path()), two(two_dir.path());
  ASSERT_NE(stats::traffic_of(one.app()), stats::traffic_of(two.app()));
  stats::count_http(one.app(), 120, 4000);
  stats::traffic_of(two.app())->obsSentBytes += 7;
  auto network = [](test::TestApp& app) {
    auto a = app.call("app_stats");
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value.at("network").as_object() : json::object{};
  };
  auto first = network(one), second = network(two);
  EXPECT_EQ(first.at("requests"), 1u);
  EXPECT_EQ(first.at("sentBytes"), 620u);
  EXPECT_EQ(first.at("receivedBytes"), 4500u);
  EXPECT_EQ(first.at("obsSentBytes"), 0u);
  EXPECT_EQ(second.at("requests"), 0u);
  EXPECT_EQ(second.at("sentBytes"), 0u);
  EXPECT_EQ(second.at("obsSentBytes"), 7u);
}

TEST(Stats, TheCommandsOnThisMachine) {
  test::TestApp app;
  auto a = app.call("app_stats");
  ASSERT_TRUE(a.ok) << a.error();
  const auto& o = a.value.as_object();
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "uptimeSec", "cores", "cpuPercent", "threads", "memory", "processes",
                                            "gpu", "network", "plugins", "streams", "youtubeRequests", "at"}));
  EXPECT_EQ(o.at("pid"), static_cast<std::uint64_t>(::getpid()));
  EXPECT_TRUE(o.at("threads").is_null());
  EXPECT_GT(o.at("memory").at("appBytes").to_number<std::uint64_t>(), 0u);
  // A share of the pages is never more than the pages: the proportional sum is at most the resident one.
  EXPECT_LE(o.at("memory").at("totalBytes").to_number<std::uint64_t>(),
            o.at("memory").at("residentBytes").to_number<std::uint64_t>());
  EXPECT_GT(o.at("processes").at(0).at("residentBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_GT(o.at("memory").at("systemTotalBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(o.at("processes").at(0).at("kind"), "app");
  EXPECT_EQ(o.at("at"), app.app().clock.wall_ms());
  EXPECT_EQ(o.at("network").at("sentPerSec"), 0.0);  // the first sample has no rates yet
  const auto& gpu = o.at("gpu").as_object();
  if (gpu.at("available").as_bool()) EXPECT_TRUE(gpu.at("utilizationPercent").is_null());
  else EXPECT_EQ(gpu.at("note"), stats::kNoGpuNote);
  EXPECT_GE(o.at("cores").to_number<std::uint64_t>(), 1u);

  auto p = app.call("system_profile");
  ASSERT_TRUE(p.ok) << p.error();
  keys.clear();
  for (auto& kv : p.value.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuName", "physicalCores", "logicalCores", "cpuMhz", "memoryBytes",
                                            "memoryFreeBytes", "cpuLoadPercent", "gpus"}));
  EXPECT_GT(p.value.at("memoryBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_LE(p.value.at("memoryFreeBytes").to_number<std::uint64_t>(), p.value.at("memoryBytes").to_number<std::uint64_t>());
  EXPECT_GE(p.value.at("logicalCores").to_number<std::uint64_t>(), 1u);
  auto load = p.value.at("cpuLoadPercent");
  ASSERT_TRUE(load.is_number()) << "the load over 200 ms";
  EXPECT_GE(load.to_number<double>(), 0);
  EXPECT_LE(load.to_number<double>(), 100);

  // On a system whose figures can't be read, both answer with a sentence, not zeros.
  app.app().state->stats = std::make_shared<stats::StatsSampler>(sys::Facts("/nonexistent-root"), app.app().clock.now());
  auto broken = app.call("app_stats");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error(), stats::kStatsFailed);
  auto no_profile = app.call("system_profile");
  EXPECT_FALSE(no_profile.ok);
  EXPECT_EQ(no_profile.error(), hardware::kProfileFailed);
}
