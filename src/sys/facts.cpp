/*
 * Turns the text files of /proc and /sys into plain structs, with file paths taken below root_.
 * The helpers work in layers: read_text fetches a file, lines and words cut it into views, and
 * to_u64 or sized_value make numbers of those. The Facts methods build on them and keep no
 * readings between calls, so a rate has to come from the difference of two calls. What can't be
 * read shows up as an empty optional, a zero or a left-out entry, depending on how much the result
 * needs it.
 */
#include "sys/facts.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "util/numbers.hpp"

namespace tessoray::sys {
namespace fs = std::filesystem;

namespace {

// Files under /proc and /sys are read in one go with plain system calls: a sample reads
// hundreds of them, and a stream per file would cost more than the reading.
std::optional<std::string> read_text(const fs::path& p, std::size_t limit = 1u << 20) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[4096];
  for (;;) {
    // Never asks past the limit: with a limit of 64 the first read asks for 64 bytes, not 4096,
    // and the loop ends once they are in.
    const std::size_t asked = std::min(sizeof buf, limit - s.size());
    ssize_t n = ::read(fd, buf, asked);
    // A signal can interrupt a read before any data arrives; that is retried, not taken for the
    // end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    // These files hand over what they hold in one read; a short one is the end.
    if (s.size() >= limit || static_cast<std::size_t>(n) < asked) break;
  }
  ::close(fd);
  // Only a failed open gives none. A read that fails later returns what was gathered so far,
  // possibly an empty string, so callers must cope with empty text.
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Parses the number at the start and ignores what follows it: "85 kB" gives 85. Empty text, "abc",
// "-1" and values beyond 64 bits give none.
std::optional<std::uint64_t> to_u64(std::string_view s, int base = 10) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // from_chars does not know the 0x prefix: without this, "0x1002" would stop at the x and give 0.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> to_i64(std::string_view s) {
  std::string t = trim(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p == t.data()) return std::nullopt;
  return v;
}

// The words are views into the caller's text, which must outlive them. Runs of white space count
// as one separator, so no word is empty.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Views again, not copies. A final newline adds no empty last line: "a\nb\n" gives two lines,
// while blank lines in between are kept.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Empty text is refused, so a bare "cpu" or "card" with its prefix cut off does not pass for a
// numbered entry.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Key: 123 kB" and the like: the value with its unit applied, in bytes.
std::optional<std::uint64_t> sized_value(std::string_view rest) {
  auto w = words(rest);
  if (w.empty()) return std::nullopt;
  auto n = to_u64(w[0]);
  if (!n) return std::nullopt;
  // A missing or unknown unit leaves the number as bytes; "2 kB" gives 2048, since the kernel's kB
  // means 1024.
  std::uint64_t unit = 1;
  if (w.size() > 1) {
    std::string u = lower(w[1]);
    if (u == "kb" || u == "kib") unit = 1024;
    else if (u == "mb" || u == "mib") unit = 1024 * 1024;
    else if (u == "gb" || u == "gib") unit = 1024ull * 1024 * 1024;
  }
  return *n * unit;
}

// A folder that is missing or can't be opened gives an empty list, so callers can loop over
// optional parts of /sys without checking first.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    // Numbered names in their number order (card2 before card10).
    auto na = a.filename().string(), nb = b.filename().string();
    // Splits off the trailing digits: "card10" becomes ("card", 10) and sorts after ("card", 2). A
    // name without trailing digits gets 0.
    auto split = [](const std::string& s) {
      std::size_t i = s.size();
      while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
      return std::pair(s.substr(0, i), i < s.size() ? std::stoull(s.substr(i)) : 0ull);
    };
    return split(na) < split(nb);
  });
  return out;
}

// Looks the ids up in the PCI id list, where a vendor's line starts at the margin, its devices are
// indented by one tab and their subsystems by two. Returns an empty string when no list knows the
// vendor.
std::string pci_name(const fs::path& root, std::uint32_t vendor, std::uint32_t device) {
  char vid[8], did[8];
  // Four lower-case hex digits with leading zeros, as the list writes them, so the comparison can
  // be plain text.
  std::snprintf(vid, sizeof vid, "%04x", vendor);
  std::snprintf(did, sizeof did, "%04x", device);
  for (const char* db : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    std::ifstream in(root / db);
    if (!in) continue;
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // The next line at the margin starts another vendor, so the wanted one has no more devices
        // to offer.
        if (in_vendor) break;
        if (line.starts_with(vid) && line.size() > 6) {
          in_vendor = true;
          vendor_name = trim(line.substr(4));
        }
        continue;
      }
      // A second tab marks a subsystem line, which must not be taken for a device.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == did)
        return vendor_name + " " + trim(line.substr(5));
    }
    // The first list that knows the vendor decides, even without the device; the second is then
    // not opened.
    if (in_vendor) return vendor_name + " device " + did;
  }
  return {};
}

}  // namespace

std::uint64_t Facts::clock_ticks_per_second() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<std::uint64_t>(t) : 100;
}

std::optional<std::vector<ProcessInfo>> Facts::processes(bool names) const {
  const fs::path proc = root_ / "proc";
  std::error_code ec;
  fs::directory_iterator it(proc, ec);
  if (ec) return std::nullopt;
  // Asked once per process. sysconf returns -1 on failure, and the lower bound of 1 keeps that
  // from becoming a huge factor.
  static const std::uint64_t page = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)));
  std::vector<ProcessInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the walk but keeps the processes found so far; only a table that can't
    // be opened gives none.
    if (ec) break;
    auto name = it->path().filename().string();
    if (!all_digits(name)) continue;
    auto stat = read_text(it->path() / "stat", 4096);
    if (!stat) continue;  // ended meanwhile
    // The name stands in parentheses and may itself hold spaces and parentheses, so it runs from
    // the first "(" to the last ")": in "42 (a) b) S 1" it is "a) b". Counting fields from the
    // start of the line would go wrong there.
    auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // The fields after the name, by their place: 1 ppid, 11 utime, 12 stime, 21 rss (pages).
    std::array<std::string_view, 22> f{};
    std::size_t found = 0;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    for (std::size_t i = 0; i < rest.size() && found < f.size();) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      std::size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
      if (j > i) f[found++] = rest.substr(i, j - i);
      i = j + 1;
    }
    // A line cut short is dropped whole, so no process appears with figures that were never read.
    if (found < f.size()) continue;
    ProcessInfo p;
    p.pid = static_cast<std::uint32_t>(to_u64(name).value_or(0));
    p.ppid = static_cast<std::uint32_t>(to_u64(f[1]).value_or(0));
    p.cpu_ticks = to_u64(f[11]).value_or(0) + to_u64(f[12]).value_or(0);
    p.rss_bytes = to_u64(f[21]).value_or(0) * page;
    std::string comm = stat->substr(open + 1, close - open - 1);
    // The kernel's name is the fallback, for instance for kernel threads, whose command line is
    // empty.
    p.name = names ? argv0_name(p.pid).value_or(std::move(comm)) : std::move(comm);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

std::optional<std::string> Facts::argv0_name(std::uint32_t pid) const {
  auto cmd = read_text(root_ / "proc" / std::to_string(pid) / "cmdline", 8192);
  if (!cmd || cmd->empty()) return std::nullopt;
  // The arguments are separated by NUL bytes, so the program is what stands before the first one.
  std::string first = cmd->substr(0, cmd->find('\0'));
  // Both separators count, so "Z:\games\play.exe" gives "play.exe" just as "/usr/bin/play" gives
  // "play".
  auto cut = first.find_last_of("/\\");
  if (cut != std::string::npos) first = first.substr(cut + 1);
  if (first.empty()) return std::nullopt;
  return first;
}

std::optional<Facts::MemoryUse> Facts::memory_use(std::uint32_t pid) const {
  // The kernel sums the mappings itself; reading it walks the page tables once, which for the
  // app's few processes every two seconds is well under a millisecond each.
  auto t = read_text(root_ / "proc" / std::to_string(pid) / "smaps_rollup", 16384);
  if (!t) return std::nullopt;
  std::optional<std::uint64_t> pss, rss;
  for (auto l : lines(*t)) {
    if (l.starts_with("Pss:")) pss = sized_value(l.substr(4));
    else if (l.starts_with("Rss:")) rss = sized_value(l.substr(4));
  }
  // Both figures or nothing: a caller never gets one of them as a made-up zero.
  if (!pss || !rss) return std::nullopt;
  return MemoryUse{*pss, *rss};
}

std::vector<DrmClient> Facts::drm_clients(std::uint32_t pid) const {
  std::map<std::string, DrmClient> by_key;
  for (const auto& f : entries(root_ / "proc" / std::to_string(pid) / "fdinfo")) {
    auto t = read_text(f, 16384);
    // Most open files of a process are not graphics handles; the client id line tells those that
    // are.
    if (!t || t->find("drm-client-id:") == std::string::npos) continue;
    DrmClient c;
    std::string pdev, id;
    std::uint64_t vram = 0, shared = 0, resident_vram = 0, resident_shared = 0;
    for (auto l : lines(*t)) {
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view k = l.substr(0, colon), v = l.substr(colon + 1);
      if (k == "drm-client-id") id = trim(v);
      else if (k == "drm-pdev") pdev = trim(v);
      else if (k.starts_with("drm-engine-") && !k.starts_with("drm-engine-capacity-")) {
        // The first word is the busy time and the unit after it is dropped. Cutting 11 characters
        // leaves the engine's name: "drm-engine-gfx" is stored under "gfx". The capacity lines
        // excluded above tell how many engines there are, not a time.
        if (auto ns = to_u64(words(v).empty() ? "" : words(v)[0])) c.engine_ns[std::string(k.substr(11))] += *ns;
      } else if (k == "drm-memory-vram") vram += sized_value(v).value_or(0);
      else if (k == "drm-memory-gtt" || k == "drm-memory-system") shared += sized_value(v).value_or(0);
      else if (k.starts_with("drm-resident-vram") || k.starts_with("drm-resident-local")) resident_vram += sized_value(v).value_or(0);
      else if (k.starts_with("drm-resident-system") || k.starts_with("drm-resident-gtt")) resident_shared += sized_value(v).value_or(0);
    }
    // Client ids are unique only within one device, so the device's address is part of the key.
    c.key = pdev + "#" + id;
    // The two families of keys describe the same memory, so one stands in for the other and they
    // are not added up. The resident figures serve when the drm-memory ones are absent or zero.
    c.vram_bytes = vram ? vram : resident_vram;
    c.shared_bytes = shared ? shared : resident_shared;
    by_key.emplace(c.key, std::move(c));  // a client shared by several handles counts once
  }
  std::vector<DrmClient> out;
  for (auto& [k, c] : by_key) out.push_back(std::move(c));
  return out;
}

std::optional<CpuTimes> Facts::cpu_times() const {
  auto t = read_text(root_ / "proc" / "stat", 65536);
  if (!t) return std::nullopt;
  for (auto l : lines(*t)) {
    auto w = words(l);
    // Only the summary line is exactly "cpu"; the lines "cpu0", "cpu1" and so on describe single
    // processors.
    if (w.empty() || w[0] != "cpu") continue;
    CpuTimes c;
    // Stops after the eighth column because the guest times that follow are already contained in
    // user and nice time and would count twice.
    for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
      auto v = to_u64(w[i]).value_or(0);
      c.total += v;
      // Columns 4 and 5 are idle and iowait: "cpu 10 0 5 80 5" gives a total of 100 and an idle
      // part of 85.
      if (i == 4 || i == 5) c.idle += v;
    }
    // A total that is handed out is therefore above zero.
    if (c.total == 0) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

std::optional<MemInfo> Facts::memory() const {
  auto t = read_text(root_ / "proc" / "meminfo", 65536);
  if (!t) return std::nullopt;
  MemInfo m;
  std::optional<std::uint64_t> total, available, free_, buffers, cached;
  for (auto l : lines(*t)) {
    if (l.starts_with("MemTotal:")) total = sized_value(l.substr(9));
    else if (l.starts_with("MemAvailable:")) available = sized_value(l.substr(13));
    else if (l.starts_with("MemFree:")) free_ = sized_value(l.substr(8));
    else if (l.starts_with("Buffers:")) buffers = sized_value(l.substr(8));
    else if (l.starts_with("Cached:")) cached = sized_value(l.substr(7));
  }
  // Only the total is indispensable; without it a share of memory in use would mean nothing.
  if (!total) return std::nullopt;
  m.total_bytes = *total;
  // Kernels before 3.14 have no MemAvailable: free, buffers and cache come closest.
  m.available_bytes = available ? *available : free_.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  return m;
}

std::optional<std::vector<NetCounters>> Facts::network() const {
  auto t = read_text(root_ / "proc" / "net" / "dev", 65536);
  if (!t) return std::nullopt;
  std::vector<NetCounters> out;
  for (auto l : lines(*t)) {
    auto colon = l.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    // Cut at the colon first, because the first number may follow it without a space. Of the
    // columns behind it, 0 is bytes received and 8 bytes sent, both counted since the interface
    // came up. Loopback is listed like the others.
    auto w = words(l.substr(colon + 1));
    if (w.size() < 9) continue;
    NetCounters n;
    n.name = trim(l.substr(0, colon));
    n.received = to_u64(w[0]).value_or(0);
    n.sent = to_u64(w[8]).value_or(0);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<double> Facts::uptime_seconds() const {
  auto t = read_text(root_ / "proc" / "uptime", 256);
  if (!t) return std::nullopt;
  auto w = words(*t);
  if (w.empty()) return std::nullopt;
  // The view has no terminating NUL, which a C-style parser needs, so the word is copied.
  std::string first(w[0]);
  char* end = nullptr;
  double v = util::c_strtod(first.c_str(), &end);
  if (end == first.c_str()) return std::nullopt;
  return v;
}

std::vector<CpuEntry> Facts::processors() const {
  std::vector<CpuEntry> out;
  auto t = read_text(root_ / "proc" / "cpuinfo", 4u << 20);
  if (!t) return out;
  // The entry being filled. A "processor" line closes it and opens the next, and the flush after
  // the loop stores the last one, which no further line would close.
  std::optional<CpuEntry> cur;
  std::string fallback_model;
  auto flush = [&] {
    if (cur) out.push_back(std::move(*cur));
    cur.reset();
  };
  for (auto l : lines(*t)) {
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = trim(l.substr(0, colon));
    std::string value = trim(l.substr(colon + 1));
    if (key == "processor") {
      flush();
      // GCC 12 false positive at -O3: the optional's value is read only when it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      cur.emplace();
#pragma GCC diagnostic pop
    } else if (!cur) {
      if (key == "Hardware" || key == "model name") fallback_model = value;
    } else if (key == "model name" || (key == "cpu model" && cur->model.empty())) {
      cur->model = value;
    } else if (key == "cpu MHz") {
      char* end = nullptr;
      double v = util::c_strtod(value.c_str(), &end);
      if (end != value.c_str()) cur->mhz = v;
    } else if (key == "Hardware" && cur->model.empty()) {
      fallback_model = value;
    }
  }
  flush();
  // Applied after the whole file is read, because a "Hardware" line can stand below the processors
  // it describes.
  for (auto& c : out)
    if (c.model.empty()) c.model = fallback_model;
  return out;
}

// Counts distinct pairs of package and core, since the threads of a core share its id and core ids
// repeat from package to package. Two packages with four cores of two threads each show 16 folders
// but give 8.
std::optional<std::uint64_t> Facts::physical_cores() const {
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& p : entries(root_ / "sys" / "devices" / "system" / "cpu")) {
    auto n = p.filename().string();
    // Leaves out neighbours such as "cpufreq" and "cpuidle".
    if (!n.starts_with("cpu") || !all_digits(n.substr(3))) continue;
    auto pkg = read_text(p / "topology" / "physical_package_id", 64);
    auto core = read_text(p / "topology" / "core_id", 64);
    // A processor that is switched off may show no topology; it is passed over, not counted as a
    // core.
    if (!pkg || !core) continue;
    cores.emplace(trim(*pkg), trim(*core));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::vector<DrmCard> Facts::drm_cards() const {
  std::vector<DrmCard> out;
  for (const auto& p : entries(root_ / "sys" / "class" / "drm")) {
    auto n = p.filename().string();
    if (!n.starts_with("card") || !all_digits(n.substr(4))) continue;  // not a connector
    DrmCard c;
    c.card = n;
    std::error_code ec;
    // The driver is a symbolic link into the driver's folder, and the last part of its target is
    // the name.
    auto driver = fs::read_symlink(p / "device" / "driver", ec);
    if (!ec) c.driver = driver.filename().string();
    // The file holds text such as "0x1002"; a missing file ends as 0, which the software test
    // below relies on.
    c.vendor = static_cast<std::uint32_t>(to_u64(read_text(p / "device" / "vendor", 64).value_or(""), 16).value_or(0));
    c.device = static_cast<std::uint32_t>(to_u64(read_text(p / "device" / "device", 64).value_or(""), 16).value_or(0));
    // Not every driver publishes these sizes; 0 means that nothing was told.
    c.vram_bytes = to_u64(read_text(p / "device" / "mem_info_vram_total", 64).value_or("")).value_or(0);
    c.gtt_bytes = to_u64(read_text(p / "device" / "mem_info_gtt_total", 64).value_or("")).value_or(0);
    static const std::set<std::string> software = {"vgem", "vkms", "simpledrm", "efidrm", "vesadrm", "ofdrm"};
    // Known virtual and firmware drivers, and also a card without any ids, as it has no hardware
    // identity to show.
    c.software = software.contains(c.driver) || (c.vendor == 0 && c.device == 0);
    // The name comes from the best source there is: the card's own product name, then the PCI id
    // list, then the driver with the ids, such as "xe (8086:0042)". It is never left empty.
    if (auto product = read_text(p / "device" / "product_name", 256); product && !trim(*product).empty())
      c.name = trim(*product);
    else
      c.name = pci_name(root_, c.vendor, c.device);
    if (c.name.empty()) {
      char ids[32];
      std::snprintf(ids, sizeof ids, " (%04x:%04x)", c.vendor, c.device);
      c.name = (c.driver.empty() ? std::string("Graphics adapter") : c.driver) + ids;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Temperature> Facts::temperatures() const {
  std::vector<Temperature> out;
  for (const auto& p : entries(root_ / "sys" / "class" / "thermal")) {
    auto n = p.filename().string();
    if (!n.starts_with("thermal_zone")) continue;
    // Signed, since a sensor can read below zero. The kernel gives thousandths of a degree: 45500
    // becomes 45.5. A zone that can't be read is left out, not shown as 0.
    auto v = to_i64(read_text(p / "temp", 64).value_or(""));
    if (!v) continue;
    out.push_back({n + " " + trim(read_text(p / "type", 128).value_or("")), static_cast<double>(*v) / 1000.0});
  }
  // Processor sensors that are not thermal zones (common on desktops).
  static const std::set<std::string> cpu_sensors = {"coretemp", "k10temp", "zenpower", "cpu_thermal", "k8temp"};
  for (const auto& p : entries(root_ / "sys" / "class" / "hwmon")) {
    std::string name = trim(read_text(p / "name", 128).value_or(""));
    if (!cpu_sensors.contains(name)) continue;
    for (const auto& f : entries(p)) {
      auto fn = f.filename().string();
      // Keeps the readings and skips the limits and labels beside them, such as "temp1_max" and
      // "temp1_label".
      if (!fn.starts_with("temp") || !fn.ends_with("_input")) continue;
      auto v = to_i64(read_text(f, 64).value_or(""));
      if (v) out.push_back({p.filename().string() + " " + name + " " + fn, static_cast<double>(*v) / 1000.0});
    }
  }
  return out;
}

std::optional<std::vector<PowerSupply>> Facts::power_supplies() const {
  const fs::path dir = root_ / "sys" / "class" / "power_supply";
  std::error_code ec;
  // Tells "unknown" from "no supplies": without sys/class the answer is none, while a missing
  // power_supply folder below it gives an empty list.
  if (!fs::exists(root_ / "sys" / "class", ec)) return std::nullopt;
  std::vector<PowerSupply> out;
  for (const auto& p : entries(dir)) {
    PowerSupply s;
    s.name = p.filename().string();
    s.type = trim(read_text(p / "type", 64).value_or(""));
    s.scope = trim(read_text(p / "scope", 64).value_or(""));
    s.capacity = to_u64(read_text(p / "capacity", 64).value_or(""));
    // Stays empty when there is no such file, which is not the same as offline.
    if (auto o = to_u64(read_text(p / "online", 64).value_or(""))) s.online = *o != 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> Facts::os_name() const {
  for (const char* f : {"etc/os-release", "usr/lib/os-release"}) {
    auto t = read_text(root_ / f, 65536);
    if (!t) continue;
    for (auto l : lines(*t)) {
      if (!l.starts_with("PRETTY_NAME=")) continue;
      std::string v = trim(l.substr(12));
      // Quotes are removed only as a matching pair; the length check keeps a lone quote from
      // counting as both ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      // An empty name does not end the search, which goes on to the second file.
      if (!v.empty()) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Facts::disk_free_bytes() const {
  struct statvfs s{};
  if (::statvfs(root_.c_str(), &s) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize. Both are
  // widened before multiplying so the product is made in 64 bits.
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

std::string_view process_kind(std::uint32_t pid, std::uint32_t own_pid, std::string_view name) {
  // The process id is compared first, so the app stays "app" whatever its name contains.
  if (pid == own_pid) return "app";
  // Case is ignored: "WebKitWebProcess" counts as "window", and so does its form cut to the
  // kernel's 15 characters.
  std::string l = lower(name);
  if (l.find("webkit") != std::string::npos || l.find("webview2") != std::string::npos) return "window";
  return "other";
}

}  // namespace tessoray::sys
