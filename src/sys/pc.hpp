// What plugins may read about the streaming PC, section by section, and keeping it awake.
// Every section answers on the calling plugin's thread within a plugin call's time limit;
// what can't be read is null.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/facts.hpp"
#include "sys/keep_awake.hpp"
#include "sys/media.hpp"
#include "util/clock.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::pc {

struct DisplayInfo {
  std::uint32_t width = 0, height = 0;  // physical pixels
  std::optional<double> scale;
};

// What the sections ask of the world beyond the system's files.
struct Services {
  std::function<std::optional<std::uint64_t>()> idle_ms;
  std::function<std::optional<std::uint32_t>()> foreground_pid;
  std::function<std::vector<DisplayInfo>()> displays;
  std::function<boost::json::value()> app;    // the "app" section
  std::function<boost::json::value()> media;  // the "media" section
};

// The game a process name belongs to (compared in lower case with the known programs,
// which keep their Windows names under Wine and Proton).
std::optional<std::string> known_game(std::string_view process_name);

class PcInfo {
 public:
  PcInfo(sys::Facts facts, util::Clock& clock, Services services);
  // One section by name; null for a name that isn't a section.
  boost::json::value section(std::string_view name);

 private:
  boost::json::value game();
  boost::json::value specs();
  boost::json::value usage();
  boost::json::value temps();
  boost::json::value battery();

  sys::Facts facts_;
  util::Clock& clock_;
  Services services_;
  std::mutex mu_;  // "game", "usage" and "temps"
  // Game scans, at most one per 5 s.
  std::optional<util::Clock::TimePoint> scanned_at_;
  std::optional<std::pair<std::string, std::string>> game_;
  // Usage figures, at most once a second, against the previous readings.
  std::optional<util::Clock::TimePoint> usage_at_;
  boost::json::value usage_;
  std::optional<sys::CpuTimes> cpu_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> net_;
  util::Clock::TimePoint net_at_;
  std::map<std::uint32_t, std::vector<sys::DrmClient>> gpu_;
  std::chrono::steady_clock::time_point gpu_at_{};
  bool gpu_primed_ = false;
  std::optional<bool> gpu_open_;
};

// The process-wide parts for one application: the sections, the keep-awake holder and the
// media watcher.
struct Pc {
  Pc(App& app, sys::Facts facts);
  PcInfo info;
  awake::KeepAwake awake;
  media::NowPlaying playing;
};

// The platform's two operations for plugins.
boost::json::value pc_info(App& app, std::string_view section);
void keep_awake(App& app, const std::string& requester, bool on);

}  // namespace tessoray::pc
