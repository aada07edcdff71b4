// The app's own statistics: its process tree's memory and processor share, its share of the
// graphics processor, its traffic, its plugins and streams.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/facts.hpp"
#include "sys/traffic.hpp"
#include "util/clock.hpp"

namespace tessoray::stats {

struct ProcessStat {
  std::uint32_t pid = 0;
  std::string name;
  std::string kind;  // "app", "window" or "other"
  // Its proportional set size (its share of the pages it shares), the resident set size
  // where the system doesn't give that; and its resident set size.
  std::uint64_t memoryBytes = 0;
  std::uint64_t residentBytes = 0;
  double cpuPercent = 0;  // share of the whole machine
};

struct GpuStat {
  bool available = false;
  std::optional<std::string> name;
  std::optional<double> utilizationPercent;
  std::optional<std::uint64_t> dedicatedBytes, sharedBytes, totalDedicatedBytes;
  std::optional<std::string> note;
};

struct PluginStat {
  std::string id;
  std::string name;
  bool running = false;
  std::uint64_t memoryBytes = 0;
};

struct AppStats {
  std::uint32_t pid = 0;
  std::uint64_t uptimeSec = 0;
  std::uint64_t cores = 1;
  double cpuPercent = 0;
  struct Memory {
    // The proportional sums (by kind and in all), the resident sum, and the machine's.
    std::uint64_t appBytes = 0, windowsBytes = 0, otherBytes = 0, totalBytes = 0, residentBytes = 0,
                  systemTotalBytes = 0, systemUsedBytes = 0;
  } memory;
  std::vector<ProcessStat> processes;
  GpuStat gpu;
  struct Network {
    std::uint64_t sentBytes = 0, receivedBytes = 0;
    double sentPerSec = 0, receivedPerSec = 0;
    std::uint64_t requests = 0, obsSentBytes = 0, obsReceivedBytes = 0;
  } network;
  std::vector<PluginStat> plugins;
  std::uint64_t streams = 0;
  std::uint64_t youtubeRequests = 0;
  std::uint64_t at = 0;

  boost::json::value to_json() const;  // keys in the record's order; numbers that aren't finite as null
};

inline constexpr const char* kNoGpuNote = "This computer doesn't report graphics use per program.";
inline constexpr const char* kGpuSilentNote = "The graphics counters didn't answer.";
inline constexpr const char* kStatsFailed = "Couldn't read the app's figures from the system right now.";
inline constexpr std::size_t kMaxProcesses = 12;

// Per-process graphics engine use from the kernel's DRM client records: busy time of each
// engine since the previous reading, summed per engine over the given processes; the
// largest engine total as a share of the time passed, capped at 100.
double gpu_use_by_process(const std::map<std::uint32_t, std::vector<sys::DrmClient>>& before,
                          const std::map<std::uint32_t, std::vector<sys::DrmClient>>& now, double seconds);

// The graphics side of a sampler: opened at the first sample, never again after that.
struct GpuCounters {
  enum class State { NotOpened, Unavailable, Open } state = State::NotOpened;
  std::optional<sys::DrmCard> adapter;  // the card with the most dedicated memory (the first of equals)
  bool primed = false;
  std::map<std::uint32_t, std::vector<sys::DrmClient>> last;
  std::chrono::steady_clock::time_point last_at{};
};
GpuCounters open_gpu_counters(const sys::Facts& facts);

// Bytes per second from readings of the two traffic counters: a reading at least half a
// second after the stored one gives new rates and becomes the baseline; a closer one repeats
// the last rates. A counter lower than its baseline gives 0, never a negative rate.
class TrafficRates {
 public:
  struct Rates {
    double sent = 0, received = 0;
  };
  Rates update(util::Clock::TimePoint now, std::uint64_t sent, std::uint64_t received);

 private:
  struct Baseline {
    util::Clock::TimePoint at;
    std::uint64_t sent = 0, received = 0;
  };
  std::optional<Baseline> base_;
  Rates rates_;
};

class StatsSampler {
 public:
  // The traffic figures are read from `traffic` (the app's counters); none reads them as zero.
  StatsSampler(sys::Facts facts, util::Clock::TimePoint started,
               std::shared_ptr<const TrafficCounters> traffic = nullptr)
      : facts_(std::move(facts)), started_(started), traffic_(std::move(traffic)) {}

  // One sample of the tree under `own_pid`; fails with a reason when the system's figures
  // can't be read. Holds the sampler's lock throughout, so samples never interleave.
  std::expected<AppStats, std::string> sample(util::Clock& clock, std::uint32_t own_pid,
                                              std::vector<PluginStat> plugins, std::uint64_t streams,
                                              std::uint64_t youtube_requests);
  const sys::Facts& facts() const { return facts_; }

 private:
  std::mutex mu_;
  sys::Facts facts_;
  util::Clock::TimePoint started_;
  std::shared_ptr<const TrafficCounters> traffic_;
  // Processor time of each process at the previous refresh, and when that was.
  std::map<std::uint32_t, std::uint64_t> ticks_;
  std::optional<std::chrono::steady_clock::time_point> ticks_at_;
  GpuCounters gpu_;
  TrafficRates rates_;
};

}  // namespace tessoray::stats
