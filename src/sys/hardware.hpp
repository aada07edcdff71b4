// What machine the app runs on: processor, cores, memory and graphics adapters.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/facts.hpp"

namespace tessoray::hardware {

struct GpuAdapter {
  std::string name;
  std::uint32_t vendorId = 0;
  std::uint64_t dedicatedBytes = 0;
  std::uint64_t sharedBytes = 0;
};

struct SystemProfile {
  std::string cpuName;
  std::optional<std::uint64_t> physicalCores;
  std::uint64_t logicalCores = 1;
  std::optional<std::uint64_t> cpuMhz;
  std::uint64_t memoryBytes = 0;
  std::uint64_t memoryFreeBytes = 0;
  std::optional<double> cpuLoadPercent;
  std::vector<GpuAdapter> gpus;
  boost::json::value to_json() const;  // keys in the record's order
};

inline constexpr const char* kProfileFailed = "Couldn't read this computer's details right now.";
inline constexpr std::size_t kMaxAdapters = 8;

// Control characters become spaces, then runs of white space one space, none at the ends.
std::string tidy_text(std::string_view text);

// The machine's figures. With a load window, the processor load is measured across it (the
// call takes that long); without one it is left out.
std::expected<SystemProfile, std::string> collect_specs(const sys::Facts& facts,
                                                        std::chrono::milliseconds load_window);
// The share of processor time that was busy between two readings, 0 to 100; none when the
// readings don't allow one.
std::optional<double> load_between(const sys::CpuTimes& a, const sys::CpuTimes& b);

}  // namespace tessoray::hardware
