#include "sys/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <thread>

namespace tessoray::hardware {
namespace json = boost::json;

namespace {

// One code point of UTF-8 text and its length; invalid bytes are taken one at a time.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0 && cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)), 2};
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)), 3};
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                                  (s[i + 3] & 0x3F)),
            4};
  return {0xFFFD, 1};
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

json::value opt_u64(const std::optional<std::uint64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

std::string tidy_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = decode(text, i);
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || is_space(c)) {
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

json::value SystemProfile::to_json() const {
  json::object o;
  o["cpuName"] = cpuName;
  o["physicalCores"] = opt_u64(physicalCores);
  o["logicalCores"] = logicalCores;
  o["cpuMhz"] = opt_u64(cpuMhz);
  o["memoryBytes"] = memoryBytes;
  o["memoryFreeBytes"] = memoryFreeBytes;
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
  p.logicalCores = std::max<std::uint64_t>(cpus.size(), online > 0 ? static_cast<std::uint64_t>(online) : 1);
  p.memoryBytes = mem->total_bytes;
  p.memoryFreeBytes = std::min(mem->available_bytes, mem->total_bytes);
  for (const auto& c : facts.drm_cards()) {
    if (c.software) continue;
    p.gpus.push_back({tidy_text(c.name), c.vendor, c.vram_bytes, c.gtt_bytes});
    if (p.gpus.size() == kMaxAdapters) break;
  }
  return p;
}

}  // namespace tessoray::hardware
