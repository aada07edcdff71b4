/*
 * Answers named questions about the PC with JSON, for callers that come in through pc_info, and
 * passes keep-awake requests on. PcInfo gets machine figures from sys::Facts and the rest from the
 * Services callbacks that Pc wires to the app. Rates need two readings, so PcInfo keeps the
 * previous counters and their times, filled first by its constructor and replaced by usage(). The
 * game scan and the usage record are cached for a few seconds at most, under one mutex that
 * callers share. What can't be found out mostly becomes null, but some usage figures fall back to
 * 0.
 */
#include "sys/pc.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "core/lib.hpp"
#include "core/state.hpp"
#include "sys/desktop.hpp"
#include "sys/hardware.hpp"
#include "sys/stats.hpp"

namespace tessoray::pc {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Integer division by this drops the remainder: 8,000,000,000 bytes come out as 7629.
constexpr std::uint64_t kMiB = 1024 * 1024;

// 12.34 becomes 123.4, then 123, then 12.3. A missing or non-finite value becomes null, since JSON
// can't hold NaN or infinity.
json::value one_decimal(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return std::round(*v * 10.0) / 10.0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// exe must be written in lower case, because known_game lowers only the process name. The size of
// the table below has to match its entries: a left-over element would have a null exe, which
// known_game would compare with.
struct Game {
  const char* exe;
  const char* name;
};
// In the order they are searched; the programs keep their Windows names under Wine and Proton.
constexpr std::array<Game, 60> kKnownGames{{
    {"valorant-win64-shipping.exe", "Valorant"},
    {"cs2.exe", "Counter-Strike 2"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"},
    {"minecraft.windows.exe", "Minecraft"},
    {"gta5.exe", "Grand Theft Auto V"},
    {"gta5_enhanced.exe", "Grand Theft Auto V"},
    {"rdr2.exe", "Red Dead Redemption 2"},
    {"league of legends.exe", "League of Legends"},
    {"dota2.exe", "Dota 2"},
    {"r5apex.exe", "Apex Legends"},
    {"r5apex_dx12.exe", "Apex Legends"},
    {"overwatch.exe", "Overwatch 2"},
    {"robloxplayerbeta.exe", "Roblox"},
    {"rocketleague.exe", "Rocket League"},
    {"eldenring.exe", "Elden Ring"},
    {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"bg3.exe", "Baldur's Gate 3"},
    {"bg3_dx11.exe", "Baldur's Gate 3"},
    {"cod.exe", "Call of Duty"},
    {"modernwarfare.exe", "Call of Duty"},
    {"tslgame.exe", "PUBG: Battlegrounds"},
    {"pubg.exe", "PUBG: Battlegrounds"},
    {"fifa23.exe", "EA SPORTS FC"},
    {"fc24.exe", "EA SPORTS FC 24"},
    {"fc25.exe", "EA SPORTS FC 25"},
    {"rainbowsix.exe", "Rainbow Six Siege"},
    {"rainbowsix_be.exe", "Rainbow Six Siege"},
    {"destiny2.exe", "Destiny 2"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"amtrucks.exe", "American Truck Simulator"},
    {"stardew valley.exe", "Stardew Valley"},
    {"terraria.exe", "Terraria"},
    {"among us.exe", "Among Us"},
    {"phasmophobia.exe", "Phasmophobia"},
    {"lethal company.exe", "Lethal Company"},
    {"palworld-win64-shipping.exe", "Palworld"},
    {"helldivers2.exe", "Helldivers 2"},
    {"deadbydaylight-win64-shipping.exe", "Dead by Daylight"},
    {"rust.exe", "Rust"},
    {"ark survival ascended.exe", "ARK: Survival Ascended"},
    {"valheim.exe", "Valheim"},
    {"sekiro.exe", "Sekiro"},
    {"hogwartslegacy.exe", "Hogwarts Legacy"},
    {"starfield.exe", "Starfield"},
    {"witcher3.exe", "The Witcher 3"},
    {"re4.exe", "Resident Evil 4"},
    {"ffxiv_dx11.exe", "Final Fantasy XIV"},
    {"wow.exe", "World of Warcraft"},
    {"hearthstone.exe", "Hearthstone"},
    {"genshinimpact.exe", "Genshin Impact"},
    {"zenlesszonezero.exe", "Zenless Zone Zero"},
    {"starrail.exe", "Honkai: Star Rail"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"},
    {"thefinals.exe", "THE FINALS"},
    {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"forzahorizon5.exe", "Forza Horizon 5"},
    {"f1_24.exe", "F1 24"},
    {"bf2042.exe", "Battlefield 2042"},
    {"osu!.exe", "osu!"},
    {"chess.com.exe", "Chess"},
}};

}  // namespace

// The whole name has to match, extension included: "CS2.exe" gives "Counter-Strike 2", while "cs2"
// gives nothing.
std::optional<std::string> known_game(std::string_view process_name) {
  std::string key = lower(process_name);
  for (const auto& g : kKnownGames)
    if (key == g.exe) return std::string(g.name);
  return std::nullopt;
}

PcInfo::PcInfo(sys::Facts facts, util::Clock& clock, Services services)
    : facts_(std::move(facts)), clock_(clock), services_(std::move(services)) {
  // The first readings, so the first "usage" has an interval to measure.
  cpu_ = facts_.cpu_times();
  if (auto n = facts_.network())
    for (auto& i : *n) net_[i.name] = {i.sent, i.received};
  // Set together with net_, because usage() divides the growth of those byte counts by the time
  // since this point.
  net_at_ = clock_.now();
}

// Names are matched exactly, and an unknown one gives null, just as a callback that isn't set
// does.
json::value PcInfo::section(std::string_view name) {
  if (name == "app") return services_.app ? services_.app() : json::value(nullptr);
  if (name == "idle") {
    auto ms = services_.idle_ms ? services_.idle_ms() : std::nullopt;
    return ms ? json::value(*ms) : json::value(nullptr);
  }
  if (name == "game") return game();
  if (name == "specs") return specs();
  if (name == "usage") return usage();
  if (name == "temps") return temps();
  if (name == "media") return services_.media ? services_.media() : json::value(nullptr);
  if (name == "battery") return battery();
  return nullptr;
}

json::value PcInfo::game() {
  std::lock_guard l(mu_);
  auto now = clock_.now();
  if (!scanned_at_ || now - *scanned_at_ >= 5s) {
    // Noted before the scan and whatever it finds, so "no game" is also kept for 5 s and the
    // process list isn't walked at each question.
    scanned_at_ = now;
    game_.reset();
    // 0 stands for an unknown foreground process; then no process can match it and the first known
    // game in the list is taken.
    std::uint32_t front = 0;
    if (services_.foreground_pid) front = services_.foreground_pid().value_or(0);
    std::optional<std::pair<std::string, std::string>> first;
    if (auto ps = facts_.processes()) {
      for (const auto& p : *ps) {
        auto g = known_game(p.name);
        if (!g) continue;
        // A game in the foreground wins at once, even over one found earlier. Otherwise the loop
        // has to run to its end, as the foreground one may still come.
        if (front != 0 && p.pid == front) {
          game_ = std::pair{*g, p.name};
          break;
        }
        if (!first) first = std::pair{*g, p.name};
      }
    }
    if (!game_) game_ = first;
  }
  if (!game_) return nullptr;
  return json::object{{"name", game_->first}, {"exe", game_->second}};
}

// Touches none of the cached members, so it runs without the mutex.
json::value PcInfo::specs() {
  // No processor load here: measuring one would hold the plugin's thread past its limit.
  auto p = hardware::collect_specs(facts_, 0ms);
  if (!p) return nullptr;
  json::object o;
  o["os"] = facts_.os_name().value_or("Linux");
  json::object cpu;
  cpu["name"] = p->cpuName;
  cpu["cores"] = p->physicalCores ? json::value(*p->physicalCores) : json::value(nullptr);
  cpu["threads"] = p->logicalCores;
  cpu["mhz"] = p->cpuMhz ? json::value(*p->cpuMhz) : json::value(nullptr);
  o["cpu"] = std::move(cpu);
  o["ram_mb"] = p->memoryBytes / kMiB;
  json::array gpus;
  for (const auto& g : p->gpus) gpus.push_back(json::object{{"name", g.name}, {"vram_mb", g.dedicatedBytes / kMiB}});
  o["gpus"] = std::move(gpus);
  json::array displays;
  if (services_.displays)
    for (const auto& d : services_.displays()) {
      json::object e;
      e["width"] = d.width;
      e["height"] = d.height;
      e["scale"] = d.scale && std::isfinite(*d.scale) ? json::value(*d.scale) : json::value(nullptr);
      displays.push_back(std::move(e));
    }
  o["displays"] = std::move(displays);
  return o;
}

json::value PcInfo::usage() {
  std::lock_guard l(mu_);
  auto now = clock_.now();
  // Callers share one set of previous counters, so without this limit two questions in quick
  // succession would measure a tiny interval. The record of the last reading is returned instead.
  if (usage_at_ && now - *usage_at_ < 1s) return usage_;
  json::object o;
  // Processor: the share busy since the previous reading.
  std::optional<double> cpu;
  auto times = facts_.cpu_times();
  if (times && cpu_) cpu = hardware::load_between(*cpu_, *times);
  // A failed reading leaves the old counters in place, so the next successful one measures across
  // the longer interval.
  if (times) cpu_ = times;
  auto mem = facts_.memory();
  // Network: every interface but the loopback one, whose traffic never leaves the PC.
  double dt = std::max(0.001, std::chrono::duration<double>(now - net_at_).count());
  std::uint64_t up = 0, down = 0;
  if (auto n = facts_.network()) {
    // Built anew and swapped in whole, so interfaces that have gone away are forgotten.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> fresh;
    for (auto& i : *n) {
      fresh[i.name] = {i.sent, i.received};
      if (i.name == "lo") continue;
      auto old = net_.find(i.name);
      // An interface without an earlier reading is only recorded: its total since it came up would
      // otherwise count as traffic of this interval.
      if (old == net_.end()) continue;
      // A counter that went backwards, as after a reset, adds nothing; the unsigned subtraction
      // would wrap to a huge number.
      if (i.sent >= old->second.first) up += i.sent - old->second.first;
      if (i.received >= old->second.second) down += i.received - old->second.second;
    }
    net_ = std::move(fresh);
  }
  net_at_ = now;
  // Graphics: engine use of every process, from the second reading on.
  json::value gpu = nullptr;
  // Decided at the first usage reading and kept, so counters that don't open then are not tried
  // again by this object.
  if (!gpu_open_) gpu_open_ = stats::open_gpu_counters(facts_).state == stats::GpuCounters::State::Open;
  if (*gpu_open_) {
    std::map<std::uint32_t, std::vector<sys::DrmClient>> clients;
    if (auto ps = facts_.processes())
      for (auto& p : *ps)
        if (auto c = facts_.drm_clients(p.pid); !c.empty()) clients[p.pid] = std::move(c);
    // Taken after the walk over the processes, which can be slow, and used for both ends of the
    // interval, so the time fits the counters it divides.
    auto steady = std::chrono::steady_clock::now();
    // The first pass has nothing to compare with, so it only stores its counters and gpu_percent
    // stays null.
    if (gpu_primed_)
      gpu = one_decimal(stats::gpu_use_by_process(gpu_, clients, std::chrono::duration<double>(steady - gpu_at_).count()));
    gpu_primed_ = true;
    gpu_ = std::move(clients);
    gpu_at_ = steady;
  }
  // No measurable interval gives 0 here, not null.
  o["cpu_percent"] = one_decimal(cpu.value_or(0.0));
  // Capping the available figure at the total keeps the unsigned subtraction from wrapping.
  o["ram_used_mb"] = mem ? (mem->total_bytes - std::min(mem->available_bytes, mem->total_bytes)) / kMiB : 0;
  o["ram_total_mb"] = mem ? mem->total_bytes / kMiB : 0;
  o["gpu_percent"] = gpu;
  auto free = facts_.disk_free_bytes();
  o["disk_free_mb"] = free ? json::value(*free / kMiB) : json::value(nullptr);
  // Bytes to kilobits per second: 1,250,000 bytes in 2 s are 10,000 kilobits, so 5000.
  o["net_up_kbps"] = std::round(static_cast<double>(up) * 8.0 / 1000.0 / dt);
  o["net_down_kbps"] = std::round(static_cast<double>(down) * 8.0 / 1000.0 / dt);
  o["uptime_sec"] = static_cast<std::uint64_t>(facts_.uptime_seconds().value_or(0.0));
  usage_ = std::move(o);
  usage_at_ = now;
  return usage_;
}

json::value PcInfo::temps() {
  std::lock_guard l(mu_);
  // The highest plausible reading is reported as the processor's; the graphics entry is always
  // null.
  std::optional<double> hottest;
  for (const auto& t : facts_.temperatures()) {
    // Readings outside what a working sensor gives (below -73 °C, above 127 °C) are noise.
    if (!(t.celsius > -73.15 && t.celsius < 126.85)) continue;
    if (!hottest || t.celsius > *hottest) hottest = t.celsius;
  }
  return json::object{{"cpu", one_decimal(hottest)}, {"gpu", nullptr}};
}

json::value PcInfo::battery() {
  auto supplies = facts_.power_supplies();
  if (!supplies) return nullptr;
  // Points into supplies, which has to stay alive until the record is filled.
  const sys::PowerSupply* battery = nullptr;
  bool mains_listed = false, mains_online = false;
  for (const auto& s : *supplies) {
    // Scope "Device" marks the battery of a peripheral such as a mouse, which says nothing about
    // the PC's own power. Of several system batteries only the first is reported.
    if (s.type == "Battery" && s.scope != "Device") {
      if (!battery) battery = &s;
    } else if (s.type == "Mains" || s.type.starts_with("USB")) {
      // Remembered even when offline: a listed supply that is unplugged must not be taken for a
      // machine without supply data.
      mains_listed = true;
      if (s.online.value_or(false)) mains_online = true;
    }
  }
  json::object o;
  o["has_battery"] = battery != nullptr;
  // A capacity above 100 can't be a percentage and becomes null, while has_battery stays true.
  o["percent"] = battery && battery->capacity && *battery->capacity <= 100 ? json::value(*battery->capacity)
                                                                           : json::value(nullptr);
  // A machine that lists neither a battery nor a mains supply runs on mains.
  o["plugged_in"] = mains_online || (!battery && !mains_listed);
  return o;
}

// The callbacks keep a reference to app, so it must outlive this object. They look the state up
// when called, because s.pc is assigned only after this constructor has returned. The designated
// initializers have to follow the order in which Services declares its members.
Pc::Pc(App& app, sys::Facts facts)
    : info(std::move(facts), app.clock,
           Services{
               .idle_ms = [] { return desk::idle_ms(); },
               .foreground_pid = [] { return desk::foreground_pid(); },
               .displays =
                   [&app] {
                     std::vector<DisplayInfo> out;
                     for (const auto& d : app.shell.displays()) out.push_back({d.width, d.height, d.scale});
                     return out;
                   },
               .app =
                   [&app]() -> json::value {
                     auto* st = app_state_lookup(app);
                     if (!st || !st->stats) return nullptr;
                     // Samples this process alone, by its own pid.
                     auto s = st->stats->sample(app.clock, static_cast<std::uint32_t>(::getpid()), {}, 0, 0);
                     if (!s) return nullptr;
                     return json::object{{"memory_mb", s->memory.totalBytes / kMiB},
                                         {"cpu_percent", one_decimal(s->cpuPercent)},
                                         {"gpu_percent", s->gpu.utilizationPercent
                                                             ? json::value(*s->gpu.utilizationPercent)
                                                             : json::value(nullptr)}};
                   },
               .media = [&app]() -> json::value {
                 auto* st = app_state_lookup(app);
                 return st && st->pc ? st->pc->playing.get() : json::value(nullptr);
               },
           }),
      playing(app.clock) {}

// Gives null while the state or its Pc doesn't exist, so callers can't tell that from a section
// without data.
json::value pc_info(App& app, std::string_view section) {
  auto* st = app_state_lookup(app);
  if (!st || !st->pc) return nullptr;
  return st->pc->info.section(section);
}

// Without a Pc the request is dropped silently; it isn't stored for later.
void keep_awake(App& app, const std::string& requester, bool on) {
  auto* st = app_state_lookup(app);
  if (st && st->pc) st->pc->awake.set(requester, on);
}

// Registers the builder that creates the Pc, reading the machine's facts from the root directory.
TESSORAY_STATE_BUILDER([](App& app, AppState& s) { s.pc = std::make_shared<Pc>(app, sys::Facts("/")); });

}  // namespace tessoray::pc
