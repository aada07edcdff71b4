/*
 * Builds one snapshot of the machine from sys::Facts and writes it as JSON. When a load is wanted,
 * collect_specs reads the processor counters on both sides of a sleep and hands the pair to
 * load_between. A failed memory reading fails the whole call, while a missing processor list or
 * load only leaves its fields unset.
 */
#include "sys/hardware.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <thread>

namespace tessoray::hardware {
namespace json = boost::json;

namespace {

json::value opt_u64(const std::optional<std::uint64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

// White space is owed rather than written: one space goes out just before the next kept character,
// and only if something was written earlier. So "  A\t\nB " gives "A B".
std::string tidy_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = util::decode_utf8_loose(text, i);
    // A stray byte is kept as it is: it is neither a control nor white space.
    char32_t c = d.stray ? char32_t(0xFFFD) : d.value;
    auto n = d.length;
    if (util::is_control(c) || util::is_white_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// A boost::json::object keeps insertion order, so the order of these assignments is the order of
// the keys.
json::value SystemProfile::to_json() const {
  json::object o;
  o["cpuName"] = cpuName;
  o["physicalCores"] = opt_u64(physicalCores);
  o["logicalCores"] = logicalCores;
  o["cpuMhz"] = opt_u64(cpuMhz);
  o["memoryBytes"] = memoryBytes;
  o["memoryFreeBytes"] = memoryFreeBytes;
  // Narrowed to float and widened again, so 33.3 is written as about 33.2999992; NaN and infinity
  // have no JSON form and become null.
  o["cpuLoadPercent"] = cpuLoadPercent && std::isfinite(*cpuLoadPercent)
                            ? json::value(static_cast<double>(static_cast<float>(*cpuLoadPercent)))
                            : json::value(nullptr);
  json::array gs;
  for (const auto& g : gpus) {
    json::object e;
    e["name"] = g.name;
    e["vendorId"] = g.vendorId;
    e["dedicatedBytes"] = g.dedicatedBytes;
    e["sharedBytes"] = g.sharedBytes;
    gs.push_back(std::move(e));
  }
  o["gpus"] = std::move(gs);
  return o;
}

std::optional<double> load_between(const sys::CpuTimes& a, const sys::CpuTimes& b) {
  // The counters only grow, so equal totals or a falling idle count give no usable interval, and
  // the unsigned subtractions below would wrap. From total 1000, idle 800 to total 1200, idle 850,
  // 150 of 200 ticks were busy: 75.
  if (b.total <= a.total || b.idle < a.idle) return std::nullopt;
  double total = static_cast<double>(b.total - a.total);
  double idle = static_cast<double>(b.idle - a.idle);
  double load = (total - idle) / total * 100.0;
  if (!std::isfinite(load)) return std::nullopt;
  return std::clamp(load, 0.0, 100.0);
}

std::expected<SystemProfile, std::string> collect_specs(const sys::Facts& facts, std::chrono::milliseconds load_window) {
  SystemProfile p;
  std::optional<sys::CpuTimes> first;
  if (load_window.count() > 0) {
    first = facts.cpu_times();
    std::this_thread::sleep_for(load_window);
  }
  auto mem = facts.memory();
  if (!mem) return std::unexpected(std::string("the memory figures can't be read"));
  if (first)
    if (auto second = facts.cpu_times()) p.cpuLoadPercent = load_between(*first, *second);
  auto cpus = facts.processors();
  if (!cpus.empty()) {
    p.cpuName = tidy_text(cpus.front().model);
    if (cpus.front().mhz > 0) p.cpuMhz = static_cast<std::uint64_t>(cpus.front().mhz);
  }
  p.physicalCores = facts.physical_cores();
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The larger of the two counts, and at least 1 when the list is empty and sysconf fails.
  p.logicalCores = std::max<std::uint64_t>(cpus.size(), online > 0 ? static_cast<std::uint64_t>(online) : 1);
  p.memoryBytes = mem->total_bytes;
  p.memoryFreeBytes = std::min(mem->available_bytes, mem->total_bytes);
  // Software adapters are skipped before the limit is tested, so they take up none of its places.
  for (const auto& c : facts.drm_cards()) {
    if (c.software) continue;
    p.gpus.push_back({tidy_text(c.name), c.vendor, c.vram_bytes, c.gtt_bytes});
    if (p.gpus.size() == kMaxAdapters) break;
  }
  return p;
}

}  // namespace tessoray::hardware
