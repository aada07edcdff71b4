// The readers of the system's facts on canned trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include "canned.hpp"
#include "sys/facts.hpp"
#include "sys/hardware.hpp"

using namespace tessoray;
namespace canned = tessoray::test::canned;
namespace fs = std::filesystem;

// Builds a small /proc tree, reads it in one pass and compares by pid, so the order in which
// folders are listed doesn't matter. Of the six folders made here, four are processes that can be
// read.
TEST(Facts, ProcessesWithTheirNamesMemoryAndTime) {
  test::TempDir d;
  // The stat line gives resident memory in pages, so the expected bytes are scaled by this
  // machine's page size and hold where pages aren't 4096 bytes.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The explicit length keeps the NUL bytes that separate arguments: 10 + 1 + 6 + 1 = 18. Without
  // it the string would end after /sbin/init. The expected name is "init", the last part of
  // argv[0], not the "systemd" in stat.
  canned::process(d.path(), 1, 0, "systemd", 5, 6, 100, std::string("/sbin/init\0splash\0", 18));
  canned::process(d.path(), 200, 1, "tessoray", 300, 50, 2000, std::string("/opt/t/current/tessoray\0", 24));
  // Wine keeps the Windows path in argv[0]; the kernel's name is cut to 15 bytes.
  canned::process(d.path(), 201, 200, "CS2.EXE", 7, 8, 10, std::string("C:\\Games\\CS2.EXE\0-novid\0", 24));
  // The stat line becomes "202 (a (b) c) S 200 ...", so the name ends at the last closing bracket.
  // Ending it at the first would shift the fields after it, and the parent and times would come
  // out wrong. With an empty command line the stat name is used.
  canned::process(d.path(), 202, 200, "a (b) c", 1, 1, 1, "");  // a name with brackets, no command line
  canned::put(d / "proc" / "self" / "stat", "not a process folder");
  // A process can end between the listing of /proc and the reading of its files. A folder without
  // stat is skipped and doesn't fail the whole list.
  canned::put(d / "proc" / "300" / "cmdline", "gone before its stat was read");
  sys::Facts f(d.path());
  auto ps = f.processes();
  ASSERT_TRUE(ps);
  std::map<std::uint32_t, sys::ProcessInfo> by;
  for (auto& p : *ps) by[p.pid] = p;
  // Checked before the lookups below, because operator[] would add an empty entry for a missing
  // pid.
  ASSERT_EQ(by.size(), 4u);
  struct Case {
    std::uint32_t pid, ppid;
    const char* name;
    std::uint64_t ticks, rss;
  } cases[] = {
      {1, 0, "init", 11, 100 * page},
      {200, 1, "tessoray", 350, 2000 * page},
      {201, 200, "CS2.EXE", 15, 10 * page},
      {202, 200, "a (b) c", 2, 1 * page},
  };
  // Ticks are user plus system time, such as 300 + 50 = 350 for pid 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(by[c.pid].ppid, c.ppid);
    EXPECT_EQ(by[c.pid].name, c.name);
    EXPECT_EQ(by[c.pid].cpu_ticks, c.ticks);
    EXPECT_EQ(by[c.pid].rss_bytes, c.rss);
  }
  // A root without /proc gives no value, which callers can tell apart from an empty list.
  EXPECT_FALSE(sys::Facts(d / "nowhere").processes());
}

TEST(Facts, MachineFiguresFromProcAndSys) {
  test::TempDir d;
  canned::put(d / "proc" / "meminfo", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    8192000 kB\n");
  canned::put(d / "proc" / "stat", "cpu  100 10 50 800 40 5 5 0 7 0\ncpu0 50 5 25 400 20 2 2 0 0 0\nintr 1\n");
  // Two heading lines come before the interfaces. Received bytes are the first figure after the
  // colon and sent bytes the ninth, so eth0 gives 123456 and 654321.
  canned::put(d / "proc" / "net" / "dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
              "    lo: 5000      50    0    0    0     0          0         0     5000      50    0    0    0     0       0          0\n"
              "  eth0: 123456    1000    0    0    0     0          0         0    654321    900    0    0    0     0       0          0\n");
  canned::put(d / "proc" / "uptime", "12345.67 45678.90\n");
  canned::put(d / "proc" / "cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM)   i7-9700K \t CPU @ 3.60GHz  \ncpu MHz\t\t: 3600.123\n\n"
              "processor\t: 1\nmodel name\t: Intel(R) Core(TM)   i7-9700K \t CPU @ 3.60GHz  \ncpu MHz\t\t: 800.000\n\n");
  // Two logical processors on one core (hyper-threading), and a second core.
  for (auto [cpu, core] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}}) {
    auto t = d / "sys" / "devices" / "system" / "cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    // A core id is unique only within its package, so a core is told by both files. The pairs here
    // are 0/0, 0/0 and 0/1, which makes two cores from three logical processors.
    canned::put(t / "physical_package_id", "0\n");
    canned::put(t / "core_id", std::to_string(core) + "\n");
  }
  canned::put(d / "sys" / "devices" / "system" / "cpu" / "cpufreq" / "boost", "1\n");  // not a processor
  canned::put(d / "etc" / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");

  sys::Facts f(d.path());
  auto m = f.memory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_bytes, 16384000ull * 1024);
  EXPECT_EQ(m->available_bytes, 8192000ull * 1024);
  auto c = f.cpu_times();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->total, 100u + 10 + 50 + 800 + 40 + 5 + 5 + 0);  // guest time is inside user time already
  // Idle counts the time spent waiting for I/O too: 800 + 40.
  EXPECT_EQ(c->idle, 840u);
  auto n = f.network();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ((*n)[1].name, "eth0");
  EXPECT_EQ((*n)[1].received, 123456u);
  EXPECT_EQ((*n)[1].sent, 654321u);
  EXPECT_EQ(f.uptime_seconds(), 12345.67);
  auto cpus = f.processors();
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(hardware::tidy_text(cpus[0].model), "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");
  EXPECT_DOUBLE_EQ(cpus[0].mhz, 3600.123);
  EXPECT_EQ(f.physical_cores(), 2u);
  EXPECT_EQ(f.os_name(), "Debian GNU/Linux 12 (bookworm)");

  // An old kernel without MemAvailable: free, buffers and cache.
  canned::put(d / "proc" / "meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n");
  // 100 + 20 + 300 kB. The same reader sees the rewritten file, so memory figures must be read
  // afresh on every call.
  EXPECT_EQ(f.memory()->available_bytes, 420u * 1024);
  // What a bare tree has not.
  sys::Facts empty(d / "empty");
  // This folder was not created. Single facts come back without a value, while the processor list
  // comes back empty.
  EXPECT_FALSE(empty.memory());
  EXPECT_FALSE(empty.cpu_times());
  EXPECT_FALSE(empty.physical_cores());
  EXPECT_TRUE(empty.processors().empty());
  EXPECT_FALSE(empty.os_name());
}

// One tree grows through the test, so the order of steps matters: cards are listed first, specs
// are collected without and then with memory figures, and the clients of a process come last.
TEST(Facts, GraphicsAdaptersAndTheirClients) {
  test::TempDir d;
  // Lays out a card as sysfs does: class/drm/<name>/device links to the device's folder, and the
  // driver's name is the last part of what its driver link points to.
  auto card = [&](const std::string& name, const std::string& driver, const char* vendor, const char* device,
                  std::optional<std::uint64_t> vram) {
    auto dev = d / "devices" / name;
    canned::put(dev / "vendor", std::string(vendor) + "\n");
    canned::put(dev / "device", std::string(device) + "\n");
    if (vram) canned::put(dev / "mem_info_vram_total", std::to_string(*vram) + "\n");
    fs::create_directories(d / "drivers" / driver);
    fs::create_directory_symlink(d / "drivers" / driver, dev / "driver");
    fs::create_directories(d / "sys" / "class" / "drm" / name);
    fs::create_directory_symlink(dev, d / "sys" / "class" / "drm" / name / "device");
  };
  card("card0", "i915", "0x8086", "0x3e92", std::nullopt);
  card("card1", "amdgpu", "0x1002", "0x73bf", 16ull << 30);
  card("card2", "vkms", "0x0000", "0x0000", std::nullopt);  // a virtual display, not an adapter
  // Its name starts like a card's, but it must not be counted: the list below stays at three.
  fs::create_directories(d / "sys" / "class" / "drm" / "card1-DP-1");  // a connector
  // Vendors start at the margin, devices after one tab and subsystems after two. Intel's list has
  // 3e90 but not 3e92, so card0 keeps the vendor's name and gets "device 3e92" in place of a
  // model.
  canned::put(d / "usr" / "share" / "misc" / "pci.ids",
              "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
              "\t\t1002 0e3a  Radeon RX 6900 XT\n8086  Intel Corporation\n\t3e90  UHD Graphics 610\n");
  sys::Facts f(d.path());
  auto cards = f.drm_cards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].driver, "i915");
  EXPECT_EQ(cards[0].vendor, 0x8086u);
  EXPECT_EQ(cards[0].name, "Intel Corporation device 3e92");
  EXPECT_FALSE(cards[0].software);
  EXPECT_EQ(cards[1].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(cards[1].vram_bytes, 16ull << 30);
  EXPECT_TRUE(cards[2].software);

  auto prof = hardware::collect_specs(f, std::chrono::milliseconds(0));
  ASSERT_FALSE(prof);  // no memory figures in this tree: a failure, not a record of zeros
  canned::put(d / "proc" / "meminfo", "MemTotal: 2000 kB\nMemAvailable: 3000 kB\n");
  prof = hardware::collect_specs(f, std::chrono::milliseconds(0));
  ASSERT_TRUE(prof) << prof.error();
  ASSERT_EQ(prof->gpus.size(), 2u);  // the software device is left out
  EXPECT_EQ(prof->gpus[1].vendorId, 0x1002u);
  EXPECT_EQ(prof->gpus[1].dedicatedBytes, 16ull << 30);
  // The tree claims 3000 kB available of 2000 kB, and the free figure is cut to the total.
  EXPECT_EQ(prof->memoryFreeBytes, prof->memoryBytes);  // never more than the total
  // Missing processor facts don't fail the collection as missing memory does: the name stays empty
  // and the figures have no value.
  EXPECT_EQ(prof->cpuName, "");
  EXPECT_FALSE(prof->cpuMhz);
  EXPECT_FALSE(prof->cpuLoadPercent);
  EXPECT_FALSE(prof->physicalCores);

  // Nine adapters: the first eight.
  for (int i = 3; i < 10; ++i) card("card" + std::to_string(i), "amdgpu", "0x1002", "0x73bf", std::uint64_t(i));
  prof = hardware::collect_specs(f, std::chrono::milliseconds(0));
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->gpus.size(), 8u);
  // Each added card has its own number as its memory size, which shows which were kept. Without
  // the software card2 the list is card0, card1, card3 to card8, so the last has 8 bytes and card9
  // is dropped.
  EXPECT_EQ(prof->gpus[7].dedicatedBytes, 8u);

  // A process's clients: engine busy time and memory, one client seen through two handles.
  auto fdinfo = d / "proc" / "42" / "fdinfo";
  const std::string client = "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\n"
                             "drm-engine-gfx:\t1500000 ns\ndrm-engine-dec:\t200 ns\ndrm-memory-vram:\t2048 KiB\n"
                             "drm-memory-gtt:\t512 KiB\n";
  canned::put(fdinfo / "5", client);
  // Same device and client id as handle 5, as after a dup. Counting both would double the client's
  // engine time and memory.
  canned::put(fdinfo / "6", client);
  canned::put(fdinfo / "7", "pos:\t0\nflags:\t0100002\n");  // not a graphics handle
  canned::put(fdinfo / "8", "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t9\n"
                            "drm-engine-render:\t100 ns\ndrm-engine-capacity-render:\t2\ndrm-total-system:\t4 MiB\n"
                            "drm-resident-system:\t3 MiB\n");
  auto cs = f.drm_clients(42);
  ASSERT_EQ(cs.size(), 2u);
  // The order of clients isn't relied on; the amdgpu one has two engines and so comes first.
  std::sort(cs.begin(), cs.end(), [](auto& a, auto& b) { return a.engine_ns.size() > b.engine_ns.size(); });
  EXPECT_EQ(cs[0].key, "0000:03:00.0#7");
  EXPECT_EQ(cs[0].engine_ns, (std::map<std::string, std::uint64_t>{{"gfx", 1500000}, {"dec", 200}}));
  EXPECT_EQ(cs[0].vram_bytes, 2048u * 1024);
  EXPECT_EQ(cs[0].shared_bytes, 512u * 1024);
  // The drm-engine-capacity-render line shares the prefix of the busy times but is a count of
  // engines, so it must not show up as an engine.
  EXPECT_EQ(cs[1].engine_ns, (std::map<std::string, std::uint64_t>{{"render", 100}}));
  // Resident memory, 3 MiB, is what counts here, not the total of 4 MiB.
  EXPECT_EQ(cs[1].shared_bytes, 3u << 20);
}

// Controls and white space become spaces, runs shrink to one and the ends are trimmed. Text is
// handled as UTF-8 characters, so the two bytes of U+0085 give one space and accented letters stay
// whole. Literals are split after \x7f and the like because a following b or c would be read as
// part of the hex escape.
TEST(Facts, TidyText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  AMD Ryzen 7   5800X \t8-Core\nProcessor   ", "AMD Ryzen 7 5800X 8-Core Processor"},
      {std::string("a\0b", 3), "a b"},
      {"a\x7f" "b", "a b"},
      {"a\xc2\x85" "b\xc2\x9f" "c", "a b c"},  // controls from U+0080 to U+009F
      {"a\xc2\xa0\xc2\xa0" "b", "a b"},        // no-break spaces are white space too
      {"Ünïcödé  stays", "Ünïcödé stays"},
      {"", ""},
      {" \t\r\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware::tidy_text(c.in), c.out) << c.in;
}

TEST(Facts, ProcessorLoadBetweenTwoReadings) {
  struct Case {
    // The figures are total, then idle. In the first case 1000 ticks passed and 750 were idle, so
    // the load is 25 percent.
    sys::CpuTimes a, b;
    std::optional<double> load;
  } cases[] = {
      {{1000, 800}, {2000, 1550}, 25.0},
      {{1000, 800}, {2000, 800}, 100.0},
      {{1000, 800}, {1000, 800}, std::nullopt},  // no time passed
      {{1000, 800}, {900, 700}, std::nullopt},   // counters went back
  };
  for (const auto& c : cases) EXPECT_EQ(hardware::load_between(c.a, c.b), c.load);
}
