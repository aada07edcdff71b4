// What the system says about the machine and its processes, read from /proc, /sys and
// /etc below a root folder (the real one, or a canned tree in tests).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::sys {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;              // the executable's file name (argv[0]'s base, else the kernel's name)
  std::uint64_t rss_bytes = 0;   // resident memory
  std::uint64_t cpu_ticks = 0;   // user + system time, in clock ticks
};

struct CpuTimes {
  std::uint64_t total = 0;  // all ticks of every processor
  std::uint64_t idle = 0;   // idle + iowait
};

struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct NetCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct CpuEntry {
  std::string model;       // "model name" (or "Hardware"/"cpu model" where that is what there is)
  double mhz = 0;
};

struct DrmCard {
  std::string card;        // "card0"
  std::string driver;      // the kernel driver's name
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::string name;        // the product's name when the system knows it
  std::uint64_t vram_bytes = 0;
  std::uint64_t gtt_bytes = 0;
  bool software = false;   // a virtual or software device, not a graphics adapter
};

struct DrmClient {
  std::string key;  // device and client id: one client counted once across its file handles
  std::map<std::string, std::uint64_t> engine_ns;  // "drm-engine-<name>" busy time
  std::uint64_t vram_bytes = 0;                    // "drm-memory-vram" / "drm-resident-vram*"
  std::uint64_t shared_bytes = 0;                  // "drm-memory-gtt" / "drm-memory-system"
};

struct Temperature {
  std::string source;  // "thermal_zone0 x86_pkg_temp", "hwmon1 coretemp temp2"
  double celsius = 0;
};

struct PowerSupply {
  std::string name;
  std::string type;     // "Battery", "Mains", "USB", ...
  std::string scope;    // "Device" for a peripheral's battery
  std::optional<std::uint64_t> capacity;
  std::optional<bool> online;
};

class Facts {
 public:
  explicit Facts(std::filesystem::path root = "/") : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Every process, by process id; none when the process table can't be read. Without
  // `names` each keeps the kernel's short name (cheaper: one file per process).
  std::optional<std::vector<ProcessInfo>> processes(bool names = true) const;
  // A process's memory as the system's own monitors show it (/proc/<pid>/smaps_rollup): its
  // proportional set size (each shared page divided among the processes that map it, so the
  // figures of a tree add up to what the tree costs) and its resident set size; none when it
  // can't be read.
  struct MemoryUse {
    std::uint64_t proportional_bytes = 0;
    std::uint64_t resident_bytes = 0;
  };
  std::optional<MemoryUse> memory_use(std::uint32_t pid) const;
  // Its program's file name as started (argv[0]'s base), which Wine and Proton keep as the
  // Windows name.
  std::optional<std::string> argv0_name(std::uint32_t pid) const;
  std::vector<DrmClient> drm_clients(std::uint32_t pid) const;

  std::optional<CpuTimes> cpu_times() const;
  std::optional<MemInfo> memory() const;
  std::optional<std::vector<NetCounters>> network() const;
  std::optional<double> uptime_seconds() const;
  std::vector<CpuEntry> processors() const;
  // Processor cores (unique package and core pairs); none when the topology can't be read.
  std::optional<std::uint64_t> physical_cores() const;
  std::vector<DrmCard> drm_cards() const;
  std::vector<Temperature> temperatures() const;
  // None when the power-supply class can't be read at all.
  std::optional<std::vector<PowerSupply>> power_supplies() const;
  // PRETTY_NAME of os-release; none when absent.
  std::optional<std::string> os_name() const;
  // Free space for users on the file system of the root folder.
  std::optional<std::uint64_t> disk_free_bytes() const;

  static std::uint64_t clock_ticks_per_second();

 private:
  std::filesystem::path root_;
};

// The kinds of a process in the app's tree: the app itself, a web-view helper, other.
std::string_view process_kind(std::uint32_t pid, std::uint32_t own_pid, std::string_view name);

}  // namespace tessoray::sys
