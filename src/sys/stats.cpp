/*
 * Builds one snapshot of the app's resource use and turns it into JSON. A sample reads the process
 * table, walks the tree below the app's own process, and adds up memory and processor time before
 * it turns to graphics and traffic. Percentages and rates are differences from readings that the
 * sampler keeps between calls, so the first sample has nothing to compare with. The sampler's lock
 * guards those stored readings, and the helpers that work on them take no lock of their own.
 */
#include "sys/stats.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <functional>
#include <set>

namespace tessoray::stats {
namespace json = boost::json;

namespace {

// JSON has no form for infinity or NaN, so such a value becomes null.
json::value number(double v) { return std::isfinite(v) ? json::value(v) : json::value(nullptr); }
// Rounds to single precision first, so the written number is the nearest float: 0.1 becomes
// 0.10000000149011612.
json::value f32(double v) { return number(static_cast<double>(static_cast<float>(v))); }
template <class T>
json::value opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return number(*v);
  else return json::value(*v);
}

std::uint64_t logical_processors() {
  // sysconf gives -1 on failure; falling back to 1 keeps the processor share, which divides by
  // this count, from dividing by zero.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

}  // namespace

json::value AppStats::to_json() const {
  json::object o;
  o["pid"] = pid;
  o["uptimeSec"] = uptimeSec;
  o["cores"] = cores;
  o["cpuPercent"] = f32(cpuPercent);
  // No thread count is gathered, so the key is present but null.
  o["threads"] = nullptr;
  json::object m;
  m["appBytes"] = memory.appBytes;
  m["windowsBytes"] = memory.windowsBytes;
  m["otherBytes"] = memory.otherBytes;
  m["totalBytes"] = memory.totalBytes;
  m["residentBytes"] = memory.residentBytes;
  m["systemTotalBytes"] = memory.systemTotalBytes;
  m["systemUsedBytes"] = memory.systemUsedBytes;
  o["memory"] = std::move(m);
  json::array ps;
  for (const auto& p : processes) {
    json::object e;
    e["pid"] = p.pid;
    e["name"] = p.name;
    e["kind"] = p.kind;
    e["memoryBytes"] = p.memoryBytes;
    e["residentBytes"] = p.residentBytes;
    e["cpuPercent"] = f32(p.cpuPercent);
    ps.push_back(std::move(e));
  }
  o["processes"] = std::move(ps);
  json::object g;
  g["available"] = gpu.available;
  g["name"] = opt(gpu.name);
  g["utilizationPercent"] = opt(gpu.utilizationPercent);
  g["dedicatedBytes"] = opt(gpu.dedicatedBytes);
  g["sharedBytes"] = opt(gpu.sharedBytes);
  g["totalDedicatedBytes"] = opt(gpu.totalDedicatedBytes);
  g["note"] = opt(gpu.note);
  o["gpu"] = std::move(g);
  json::object n;
  n["sentBytes"] = network.sentBytes;
  n["receivedBytes"] = network.receivedBytes;
  n["sentPerSec"] = number(network.sentPerSec);
  n["receivedPerSec"] = number(network.receivedPerSec);
  n["requests"] = network.requests;
  n["obsSentBytes"] = network.obsSentBytes;
  n["obsReceivedBytes"] = network.obsReceivedBytes;
  o["network"] = std::move(n);
  json::array pl;
  for (const auto& p : plugins) {
    json::object e;
    e["id"] = p.id;
    e["name"] = p.name;
    e["running"] = p.running;
    e["memoryBytes"] = p.memoryBytes;
    pl.push_back(std::move(e));
  }
  o["plugins"] = std::move(pl);
  o["streams"] = streams;
  o["youtubeRequests"] = youtubeRequests;
  o["at"] = at;
  return o;
}

// The first call only stores a baseline and returns zero rates. After that, a counter going from
// 1000 to 4000 over 2 s gives 1500 bytes per second, and a call 0.2 s later repeats 1500 and
// leaves the baseline where it is, so the interval keeps growing until it is long enough.
TrafficRates::Rates TrafficRates::update(util::Clock::TimePoint now, std::uint64_t sent, std::uint64_t received) {
  if (!base_) {
    base_ = Baseline{now, sent, received};
    return rates_;
  }
  double dt = std::chrono::duration<double>(now - base_->at).count();
  if (dt >= 0.5) {
    // The counters are unsigned, so subtracting without the comparison would wrap to a huge rate
    // after a counter went down.
    auto rate = [dt](std::uint64_t cur, std::uint64_t old) { return cur > old ? static_cast<double>(cur - old) / dt : 0.0; };
    rates_ = {rate(sent, base_->sent), rate(received, base_->received)};
    base_ = Baseline{now, sent, received};
  }
  return rates_;
}

// Matches clients by key across the two readings and adds up busy nanoseconds per engine. Over 1
// s, two clients busy 300 ms and 200 ms on one engine make 50%; another engine at 100 ms makes
// 10%, and the result is 50, not 60.
double gpu_use_by_process(const std::map<std::uint32_t, std::vector<sys::DrmClient>>& before,
                          const std::map<std::uint32_t, std::vector<sys::DrmClient>>& now, double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative intervals.
  if (!(seconds > 0)) return 0;
  // A client open in several processes of the tree (a handle passed on) counts once.
  std::map<std::string, const sys::DrmClient*> was, is;
  for (const auto& [pid, cs] : before)
    for (const auto& c : cs) was.emplace(c.key, &c);
  for (const auto& [pid, cs] : now)
    for (const auto& c : cs) is.emplace(c.key, &c);
  std::map<std::string, double> per_engine;
  for (const auto& [key, c] : is) {
    auto w = was.find(key);
    if (w == was.end()) continue;  // new since the last reading: no interval yet
    for (const auto& [engine, ns] : c->engine_ns) {
      auto old = w->second->engine_ns.find(engine);
      // An engine with no earlier figure, or one whose counter went down, has no usable
      // difference; the unsigned subtraction below would wrap.
      if (old == w->second->engine_ns.end() || ns < old->second) continue;
      per_engine[engine] += static_cast<double>(ns - old->second);
    }
  }
  double best = 0;
  for (const auto& [engine, ns] : per_engine) best = std::max(best, ns / (seconds * 1e9) * 100.0);
  return std::min(best, 100.0);
}

// Any card that isn't software makes the state Open. The strict comparison keeps the earlier card
// when two have equal memory.
GpuCounters open_gpu_counters(const sys::Facts& facts) {
  GpuCounters g;
  g.state = GpuCounters::State::Unavailable;
  for (auto& c : facts.drm_cards()) {
    if (c.software) continue;
    g.state = GpuCounters::State::Open;
    if (!g.adapter || c.vram_bytes > g.adapter->vram_bytes) g.adapter = c;
  }
  return g;
}

std::expected<AppStats, std::string> StatsSampler::sample(util::Clock& clock, std::uint32_t own_pid,
                                                          std::vector<PluginStat> plugins, std::uint64_t streams,
                                                          std::uint64_t youtube_requests) {
  std::lock_guard lock(mu_);
  AppStats s;
  s.pid = own_pid;
  auto table = facts_.processes(false);  // names only for the tree, below
  if (!table) return std::unexpected(std::string("the process table can't be read"));
  auto mem = facts_.memory();
  if (!mem) return std::unexpected(std::string("the memory figures can't be read"));
  // Processor and graphics shares use this steady time, while traffic rates and uptime use the
  // clock passed in. The failure returns come before any stored reading changes, so a failed
  // sample leaves the previous baselines intact.
  const auto steady_now = std::chrono::steady_clock::now();
  const double elapsed =
      ticks_at_ ? std::chrono::duration<double>(steady_now - *ticks_at_).count() : 0.0;
  s.cores = logical_processors();

  // These pointers lead into table, which must stay alive and unchanged until the entries are
  // built.
  std::map<std::uint32_t, const sys::ProcessInfo*> by_pid;
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& p : *table) {
    by_pid[p.pid] = &p;
    if (p.ppid != 0) children.emplace(p.ppid, p.pid);
  }
  if (!by_pid.contains(own_pid)) return std::unexpected(std::string("the app's own process isn't in the process table"));
  std::vector<std::uint32_t> tree{own_pid};
  std::set<std::uint32_t> seen{own_pid};
  // Collects descendants depth first, parents before children. The seen set stops the recursion if
  // parent links form a loop.
  std::function<void(std::uint32_t)> walk = [&](std::uint32_t pid) {
    auto [a, b] = children.equal_range(pid);
    for (auto it = a; it != b; ++it)
      if (seen.insert(it->second).second) {
        tree.push_back(it->second);
        walk(it->second);
      }
  };
  walk(own_pid);

  const double tps = static_cast<double>(sys::Facts::clock_ticks_per_second());
  std::map<std::uint32_t, std::uint64_t> ticks;
  std::vector<ProcessStat> entries;
  for (auto pid : tree) {
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) continue;
    const auto& p = *it->second;
    ProcessStat e;
    e.pid = pid;
    e.name = facts_.argv0_name(pid).value_or(p.name);
    e.kind = std::string(sys::process_kind(pid, own_pid, e.name));
    auto use = facts_.memory_use(pid);
    // A missing or zero reading falls back to the resident size from the process table, and the
    // proportional size in turn falls back to the resident one.
    e.residentBytes = use && use->resident_bytes > 0 ? use->resident_bytes : p.rss_bytes;
    e.memoryBytes = use && use->proportional_bytes > 0 ? use->proportional_bytes : e.residentBytes;
    ticks[pid] = p.cpu_ticks;
    // A process without an earlier reading stays at 0, as does one whose ticks went down, which
    // can happen when a pid is reused. With 100 ticks per second and 4 cores, 50 ticks over 2 s
    // are 0.5 s of work: 25% of one core, 6.25% of the machine.
    if (auto old = ticks_.find(pid); old != ticks_.end() && elapsed > 0 && p.cpu_ticks >= old->second)
      e.cpuPercent = static_cast<double>(p.cpu_ticks - old->second) / tps / elapsed * 100.0 / static_cast<double>(s.cores);
    entries.push_back(std::move(e));
  }
  // Replaces the whole map, so processes that have ended drop out.
  ticks_ = std::move(ticks);
  ticks_at_ = steady_now;

  std::stable_sort(entries.begin(), entries.end(),
                   [](const ProcessStat& a, const ProcessStat& b) { return a.memoryBytes > b.memoryBytes; });
  double cpu = 0;
  for (const auto& e : entries) {
    // Each entry falls into exactly one of the three kinds, so their sums add up to totalBytes.
    if (e.kind == "app") s.memory.appBytes += e.memoryBytes;
    else if (e.kind == "window") s.memory.windowsBytes += e.memoryBytes;
    else s.memory.otherBytes += e.memoryBytes;
    s.memory.totalBytes += e.memoryBytes;
    s.memory.residentBytes += e.residentBytes;
    cpu += e.cpuPercent;
  }
  s.cpuPercent = std::clamp(cpu, 0.0, 100.0);
  s.memory.systemTotalBytes = mem->total_bytes;
  // The min keeps the unsigned result from wrapping if more memory is reported available than
  // exists.
  s.memory.systemUsedBytes = mem->total_bytes - std::min(mem->available_bytes, mem->total_bytes);
  // Cut only after sorting and summing: the list keeps the largest entries, while the totals still
  // cover the whole tree.
  if (entries.size() > kMaxProcesses) entries.resize(kMaxProcesses);
  s.processes = std::move(entries);

  // Graphics: opened once, at the first sample.
  if (gpu_.state == GpuCounters::State::NotOpened) gpu_ = open_gpu_counters(facts_);
  if (gpu_.state == GpuCounters::State::Unavailable) {
    s.gpu.note = kNoGpuNote;
  } else {
    std::map<std::uint32_t, std::vector<sys::DrmClient>> now_clients;
    std::error_code ec;
    // The app's own fdinfo folder serves as the test for readable counters. With the error code, a
    // failed check counts as unreadable instead of throwing.
    bool readable = std::filesystem::exists(facts_.root() / "proc" / std::to_string(own_pid) / "fdinfo", ec);
    bool primed = gpu_.primed;
    gpu_.primed = true;
    if (!readable) {
      s.gpu.note = kGpuSilentNote;
    } else {
      for (auto pid : tree) now_clients[pid] = facts_.drm_clients(pid);
      s.gpu.available = true;
      if (gpu_.adapter) {
        s.gpu.name = gpu_.adapter->name;
        s.gpu.totalDedicatedBytes = gpu_.adapter->vram_bytes;
      }
      double seconds = std::chrono::duration<double>(steady_now - gpu_.last_at).count();
      if (primed) s.gpu.utilizationPercent = gpu_use_by_process(gpu_.last, now_clients, seconds);
      // Counts the memory of a client once by its key, even when several processes hold it.
      std::set<std::string> counted;
      std::uint64_t dedicated = 0, shared = 0;
      for (const auto& [pid, cs] : now_clients)
        for (const auto& c : cs)
          if (counted.insert(c.key).second) {
            dedicated += c.vram_bytes;
            shared += c.shared_bytes;
          }
      s.gpu.dedicatedBytes = dedicated;
      s.gpu.sharedBytes = shared;
      // Must follow the comparison and the sums above, since the move empties now_clients and
      // overwrites the previous reading.
      gpu_.last = std::move(now_clients);
      gpu_.last_at = steady_now;
    }
  }

  // Traffic rates against a baseline at least half a second old.
  if (traffic_) {
    const auto& t = *traffic_;
    s.network.sentBytes = t.sentBytes.load();
    s.network.receivedBytes = t.receivedBytes.load();
    s.network.requests = t.requests.load();
    s.network.obsSentBytes = t.obsSentBytes.load();
    s.network.obsReceivedBytes = t.obsReceivedBytes.load();
  }
  const auto now = clock.now();
  // Needs the byte counts copied just above; without a traffic source they stay 0, and so do the
  // rates.
  auto rates = rates_.update(now, s.network.sentBytes, s.network.receivedBytes);
  s.network.sentPerSec = rates.sent;
  s.network.receivedPerSec = rates.received;

  s.plugins = std::move(plugins);
  s.streams = streams;
  s.youtubeRequests = youtube_requests;
  // Clamped before the cast, because a negative time would turn into a huge unsigned number.
  s.uptimeSec = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()));
  s.at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.wall_ms()));
  return s;
}

}  // namespace tessoray::stats
