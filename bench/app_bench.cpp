// The whole program as a user runs it: the real program with the real pages under Xvfb,
// signed in through the cloud stand-in. Reports exec to splash shown and exec to main window
// shown (median of 5 starts), the memory (RSS and PSS from smaps_rollup) of the core and of
// every web-view process it started, idle on the dashboard and after a load run (8 followed
// streams with busy chat on the fake YouTube server and 20 running plugins, the Dashboard
// shown), the CPU of all of them over 60 s of that load, and beside them the memory of
// Debian's chromium showing a minimal page in an app window.
//
// The load run lasts TESSORAY_BENCH_LOAD_MINUTES minutes (3 unless set; 60 for the full run)
// with TESSORAY_BENCH_PLUGINS plugins (20 unless set), on the Dashboard, or on Home when
// TESSORAY_BENCH_LOAD_PAGE is "home" (the page the program opens on). During it the core's anonymous memory
// is read every 30 s; the slope of a straight line through the readings after the first
// minute is its growth per minute.
// Each process's breakdown is printed to the error output for finding where memory goes.
//
// For looking into the program rather than measuring it: TESSORAY_BENCH_PARTS lists the parts
// to run ("starts,idle,load,chromium", all unless set); TESSORAY_BENCH_WRAP is a command (words
// split at spaces, the program's path in full, e.g. "/usr/bin/heaptrack -o /tmp/core") the
// load run's program is started through, whose figures then count the wrapper's processes too;
// TESSORAY_BENCH_PROGRAM is another build of the program to measure in this one's place after
// the sign-in (a before-and-after pair run side by side sees the same machine load).
// TESSORAY_BENCH_SHOTS names a folder for screenshots of the busy pages taken after the load run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "plugins/manager/saved_state.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using tessoray::test::Program;
using Clock = std::chrono::steady_clock;

// ---- processes ---------------------------------------------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int parent_of(int pid) {
  auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// `root` and every process below it.
std::vector<int> tree(int root) {
  std::map<int, int> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<int> out{root};
  std::set<int> in{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parents)
      if (in.contains(ppid) && !in.contains(pid)) out.push_back(pid), in.insert(pid), grew = true;
  }
  return out;
}

std::string comm(int pid) {
  auto s = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The kB figures of smaps_rollup ("Rss", "Pss", "Pss_Anon", ...).
std::map<std::string, double> rollup(int pid) {
  std::map<std::string, double> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1);
  }
  return out;
}

struct Memory {
  // Private anonymous memory does not move with the machine's page cache the way file-backed
  // pages do, so it is the steadiest of the three.
  double rss_mib = 0, pss_mib = 0, anon_mib = 0, core_rss_mib = 0, core_pss_mib = 0;
};

Memory memory_of(int root, const std::string& what) {
  Memory m;
  std::fprintf(stderr, "memory of %s:\n", what.c_str());
  for (int pid : tree(root)) {
    auto r = rollup(pid);
    if (r.empty()) continue;
    double rss = r["Rss"] / 1024, pss = r["Pss"] / 1024;
    m.rss_mib += rss;
    m.pss_mib += pss;
    m.anon_mib += r["Pss_Anon"] / 1024;
    if (pid == root) m.core_rss_mib = rss, m.core_pss_mib = pss;
    std::fprintf(stderr, "  %-22s pid %-7d rss %7.1f MiB  pss %7.1f (anon %6.1f, file %6.1f, shmem %6.1f)\n",
                 comm(pid).c_str(), pid, rss, pss, r["Pss_Anon"] / 1024, r["Pss_File"] / 1024, r["Pss_Shmem"] / 1024);
  }
  std::fprintf(stderr, "  total rss %.1f MiB, pss %.1f MiB, anon %.1f MiB\n", m.rss_mib, m.pss_mib, m.anon_mib);
  return m;
}

// Clock ticks (user and system) of one /proc stat file.
double stat_ticks(const fs::path& stat_file) {
  auto stat = slurp(stat_file);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  return f.size() > 12 ? std::stod(f[11]) + std::stod(f[12]) : 0;  // utime, stime
}

// CPU seconds used so far by each thread of the tree's processes, keyed by "process/thread
// name", so that the load run can say which thread costs; the total is under "".
std::map<std::string, double> cpu_by_thread(int root) {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int pid : tree(root)) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      double s = stat_ticks(t.path() / "stat") / tick;
      auto name = slurp(t.path() / "comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      out[comm(pid) + "/" + name] += s;
      out[""] += s;
    }
  }
  return out;
}

// CPU seconds (user and system) used so far by the processes of the tree.
double cpu_seconds(int root) {
  double ticks = 0;
  for (int pid : tree(root)) ticks += stat_ticks("/proc/" + std::to_string(pid) + "/stat");
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void wait_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A line on the error output with the seconds since the bench began.
void phase(const char* what) {
  static const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "[%6.1f s] %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               what);
}

// ---- the program ---------------------------------------------------------------------------

bool visible(Program& app, const std::string& label) {
  auto w = app.window_info(label);
  return w.is_object() && w.at("visible") == json::value(true);
}

// Seconds from `t0` until `label` is visible with its page loaded; negative when it never is.
double until_shown(Program& app, const std::string& label, Clock::time_point t0) {
  auto limit = t0 + std::chrono::seconds(60);
  while (Clock::now() < limit && !visible(app, label)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!visible(app, label)) return -1;
  if (app.request({{"op", "wait_loaded"}, {"window", label}}).at("ok") != json::value(true)) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Least-squares slope of y over x.
double slope(const std::vector<std::pair<double, double>>& xy) {
  if (xy.size() < 2) return 0;
  double mx = 0, my = 0;
  for (auto [x, y] : xy) mx += x, my += y;
  mx /= xy.size(), my /= xy.size();
  double num = 0, den = 0;
  for (auto [x, y] : xy) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
  return den > 0 ? num / den : 0;
}

bool part_wanted(const char* part) {
  const char* parts = std::getenv("TESSORAY_BENCH_PARTS");
  if (!parts || !*parts) return true;
  std::string list = std::string(",") + parts + ",";
  return list.find(std::string(",") + part + ",") != std::string::npos;
}

// The program file beside the bench's build folder: <build>/bench/app_bench -> <build>/src/tessoray.
std::string program_file() {
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "src" / "tessoray").string();
}

// The program as the bench starts it after the sign-in: TESSORAY_BENCH_PROGRAM names another
// build of it (an earlier one, measured side by side with this one on the same machine load),
// and for the load run TESSORAY_BENCH_WRAP puts a command before it.
std::unique_ptr<Program> start_program(const std::string& log, bool wrapped) {
  const char* other = std::getenv("TESSORAY_BENCH_PROGRAM");
  const char* wrap = wrapped ? std::getenv("TESSORAY_BENCH_WRAP") : nullptr;
  if ((!other || !*other) && (!wrap || !*wrap)) return std::make_unique<Program>(std::vector<std::string>{}, log);
  Program::Through how;
  std::istringstream words(wrap ? wrap : "");
  for (std::string w; words >> w;) how.command.push_back(w);
  how.command.push_back(other && *other ? std::string(other) : program_file());
  how.log = log;
  return std::make_unique<Program>(std::move(how));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Setup {
  tessoray::fakes::CloudFake cloud;
  tessoray::fakes::FakeYoutube youtube;
  tessoray::test::TempDir dir;
  fs::path data() { return dir.path() / "data"; }
  fs::path opened() { return dir.path() / "opened.txt"; }
  fs::path log() { return dir.path() / "program.log"; }

  Setup() {
    tessoray::secrets::remove("refresh-token");
    tessoray::secrets::remove("pending-sign-in");
    setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    setenv("TESSORAY_YOUTUBE_ORIGIN", youtube.origin().c_str(), 1);
    setenv("TESSORAY_OPENER", ("record:" + opened().string()).c_str(), 1);
    setenv("TESSORAY_APP_DATA", data().c_str(), 1);
    setenv("TESSORAY_WEBVIEW_DATA", (dir.path() / "webview").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  ~Setup() {
    tessoray::secrets::remove("refresh-token");
    tessoray::secrets::remove("pending-sign-in");
  }

  // Plugins that each count every chat line, enabled with their permission granted.
  void write_plugins(int count) {
    tessoray::plugins::manager::SavedPlugins saved;
    for (int i = 0; i < count; ++i) {
      std::string id = "bench-listener-" + std::to_string(i);
      auto folder = data() / "plugins" / id;
      fs::create_directories(folder);
      std::ofstream(folder / "plugin.json")
          << R"({"id": ")" << id << R"(", "name": "Bench listener )" << i
          << R"(", "version": "1.0.0", "permissions": ["chat.read"]})";
      std::ofstream(folder / "main.lua") << "local lines = 0\nchats.on(\"chat\", function(m) lines = lines + 1 end)\n";
      tessoray::plugins::manager::SavedPlugin s;
      s.enabled = true;
      s.granted = {"chat.read"};
      saved[id] = s;
    }
    std::ofstream(data() / "plugins-state.json") << tessoray::plugins::manager::saved_plugins_text(saved);
  }

  // Busy chat for a stream: answers of 25 new lines each, one a second, for `minutes`.
  void busy_chat(const std::string& id, int minutes) {
    youtube.set_watch(id, "live");
    for (int n = 0; n < minutes * 60 + 120; ++n) {
      std::vector<std::string> items;
      for (int k = 0; k < 25; ++k) {
        auto mid = id + "-" + std::to_string(n) + "-" + std::to_string(k);
        items.push_back(tessoray::fakes::FakeYoutube::text_item(mid, "message " + mid + " with a few words of chat"));
      }
      youtube.queue_chat(id, tessoray::fakes::Response::json(
                                 tessoray::fakes::FakeYoutube::chat_answer(id, items, n + 1, 1000)));
    }
  }
};

// Closes the windows as a user would and waits up to `limit_s` for the program to end; a
// program still running then is killed, and the bench says so.
void close_within(Program& app, double limit_s) {
  auto list = app.request({{"op", "windows"}}, 5000);
  if (auto* v = list.as_object().if_contains("value"); v && v->is_array())
    for (const auto& w : v->as_array())
      app.request({{"op", "close"}, {"window", w.at("label")}}, 5000);
  // Ended means a zombie waiting to be reaped by the driver.
  auto ended = [&] {
    auto stat = slurp("/proc/" + std::to_string(app.pid()) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  auto end = Clock::now() + std::chrono::duration<double>(limit_s);
  while (Clock::now() < end && !ended()) wait_seconds(0.1);
  if (!ended()) {
    std::fprintf(stderr, "the program had not ended %.0f s after its windows were closed: killed\n", limit_s);
    ::kill(app.pid(), SIGKILL);
  }
  app.wait_exit();
}

bool signed_in_frame(Program& app) {
  if (app.request({{"op", "wait_loaded"}, {"window", "main"}}).at("ok") != json::value(true)) return false;
  return app.wait_true("main", tessoray::test::kFrame);
}

// Chromium showing a minimal page in an app window on the same screen: its memory after it
// settled.
std::optional<Memory> chromium_peer(const fs::path& dir, double settle_s) {
  const char* browser = nullptr;
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(c, X_OK) == 0) browser = c;
  if (!browser) return std::nullopt;
  auto profile = dir / "chromium-profile";
  fs::create_directories(profile);
  std::string data_arg = "--user-data-dir=" + profile.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // As root it needs --no-sandbox; nothing else is changed from a default start.
    ::execl(browser, browser, "--no-sandbox", "--no-first-run", "--password-store=basic", data_arg.c_str(),
            "--app=data:text/html,<!doctype html><title>peer</title><p>Hello</p>", (char*)nullptr);
    ::_exit(127);
  }
  wait_seconds(settle_s);
  auto m = memory_of(pid, "chromium with a minimal page in an app window");
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) wait_seconds(0.05);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return m;
}

// The core among the processes of `root`: the root itself, or under a wrapper the first
// process with the program's name.
int core_of(int root) {
  for (int pid : tree(root))
    if (comm(pid) == "tessoray") return pid;
  return root;
}

// The core's anonymous memory (MiB) read every 30 s of a wait.
struct GrowthProbe {
  int core;
  Clock::time_point start = Clock::now();
  std::vector<std::pair<double, double>> readings;  // minutes since the load began, MiB

  void read() {
    double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    double anon = rollup(core)["Anonymous"] / 1024;
    readings.emplace_back(minutes, anon);
    std::fprintf(stderr, "  core anonymous at %5.1f min: %7.1f MiB\n", minutes, anon);
  }
  void wait(double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      wait_seconds(std::min(30.0, std::chrono::duration<double>(end - Clock::now()).count()));
      read();
    }
  }
  // MiB a minute over the readings after the first minute.
  double growth_per_minute() const {
    std::vector<std::pair<double, double>> late;
    for (auto r : readings)
      if (r.first >= 0.99) late.push_back(r);
    return slope(late);
  }
};

// After the measured minute: the Dashboard (following the newest, then scrolled up) and Home
// with the busy chat, at the window's default and smallest sizes, as PNGs in `folder`.
void screenshots(Program& app, const fs::path& folder) {
  phase("screenshots");
  fs::create_directories(folder);
  for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (!tessoray::test::resize_main(app, w, h)) std::fprintf(stderr, "the window did not take %s\n", size.c_str());
    app.eval("main", tessoray::test::follow_sidebar("/dashboard/"));
    app.wait_true("main", "document.querySelectorAll('ol.chat li[data-id]').length > 0");
    // The chat card's end in view: its newest lines and the way back to them.
    const std::string chat_end = "document.querySelector('ol.chat').closest('.pane').scrollIntoView({block: 'end'}); return true";
    app.eval("main", chat_end);
    app.snapshot("main", (folder / ("busy-dashboard-" + size + ".png")).string());
    app.eval("main", "const c = document.querySelector('ol.chat'); c.scrollTop = c.scrollHeight - c.clientHeight - 600; "
                     "c.dispatchEvent(new Event('scroll')); return true");
    app.wait_true("main", "!!document.querySelector('.jump-latest')");
    app.eval("main", chat_end);
    app.snapshot("main", (folder / ("busy-dashboard-scrolled-" + size + ".png")).string());
    app.eval("main", tessoray::test::follow_sidebar("/"));
    app.wait_true("main", "/\\d+ chat messages?/.test(document.body.innerText)");
    app.snapshot("main", (folder / ("busy-home-" + size + ".png")).string());
  }
}

// 20 plugins, 8 followed streams with 25 new lines a second each, for `minutes`.
void load_run(benchmark::State& state, Setup& s, int minutes) {
  phase("the load run");
  const char* plugins_env = std::getenv("TESSORAY_BENCH_PLUGINS");
  s.write_plugins(plugins_env ? std::max(0, std::atoi(plugins_env)) : 20);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("benchLiv0" + std::to_string(i) + "x");  // 11 characters, as video ids are
    s.busy_chat(ids.back(), minutes);
  }
  auto started = start_program(s.log().string(), true);
  Program& app = *started;
  if (!signed_in_frame(app)) {
    auto log = slurp(s.log());
    std::fprintf(stderr, "the program's log ends:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    state.SkipWithError("the frame did not appear for the load run");
    return;
  }
  for (const auto& id : ids) {
    auto r = app.eval("main", "return await window.tessoray.invoke('live_add', {input: 'https://www.youtube.com/watch?v=" +
                                  id + "'}).then(() => true, (e) => String(e))");
    if (r != json::value(true)) std::fprintf(stderr, "following %s: %s\n", id.c_str(), json::serialize(r).c_str());
  }
  // A streamer watches the show on the Dashboard: its chat, highlights and stream cards are
  // drawn for every batch and state, so they are part of the load. Home shows the counts.
  const char* page_env = std::getenv("TESSORAY_BENCH_LOAD_PAGE");
  const bool home = page_env && std::string(page_env) == "home";
  std::fprintf(stderr, "the load run on %s\n", home ? "Home" : "the Dashboard");
  if (home) {
    if (app.eval("main", tessoray::test::follow_sidebar("/")) != json::value(true) ||
        !app.wait_true("main", "/\\d+ chat messages?/.test(document.body.innerText)"))
      std::fprintf(stderr, "Home did not show the chat's count for the load run\n");
  } else if (app.eval("main", tessoray::test::follow_sidebar("/dashboard/")) != json::value(true) ||
             !app.wait_true("main", "document.querySelectorAll('ol.chat li[data-id]').length > 0")) {
    std::fprintf(stderr, "the Dashboard did not show the chat for the load run\n");
  }
  GrowthProbe probe{core_of(app.pid())};
  probe.wait(60);
  auto early = memory_of(app.pid(), "the program after 1 minute of load");
  probe.wait(60.0 * (minutes - 2));
  double cpu0 = cpu_seconds(app.pid());
  auto threads0 = cpu_by_thread(app.pid());
  auto t0 = Clock::now();
  probe.wait(60);
  double cpu = cpu_seconds(app.pid()) - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "CPU over the last %.0f s by thread (%% of one core; threads that ended are not listed):\n", wall);
  for (auto& [name, sec] : cpu_by_thread(app.pid()))
    if (!name.empty() && sec - threads0[name] > 0.005)
      std::fprintf(stderr, "  %-40s %5.2f%%\n", name.c_str(), 100.0 * (sec - threads0[name]) / wall);
  auto late = memory_of(app.pid(), "the program after " + std::to_string(minutes) + " minutes of load");
  state.counters["load_rss_mib"] = late.rss_mib;
  state.counters["load_pss_mib"] = late.pss_mib;
  state.counters["load_anon_mib"] = late.anon_mib;
  state.counters["load_growth_mib"] = std::max(0.0, late.pss_mib - early.pss_mib);
  // A process's share of the libraries it maps moves whenever other programs on the
  // machine map or drop the same ones; its anonymous memory moves only with its own work.
  state.counters["load_growth_anon_mib"] = std::max(0.0, late.anon_mib - early.anon_mib);
  state.counters["core_growth_mib_per_min"] = probe.growth_per_minute();
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["load_minutes"] = minutes;
  std::fprintf(stderr, "core anonymous growth after the first minute: %.2f MiB a minute\n", probe.growth_per_minute());
  std::fprintf(stderr, "chat polls answered: %zu\n", s.youtube.count("/youtubei/v1/live_chat/get_live_chat"));
  if (const char* shots = std::getenv("TESSORAY_BENCH_SHOTS"); shots && *shots) screenshots(app, shots);
  phase("closing");
  close_within(app, 30);
}

void BM_WholeProgram(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run inside tests/support/isolate.sh --display)");
    return;
  }
  const char* minutes_env = std::getenv("TESSORAY_BENCH_LOAD_MINUTES");
  const int minutes = std::max(2, minutes_env ? std::atoi(minutes_env) : 3);
  for (auto _ : state) {
    phase("signing in");
    Setup s;
    // Signed in once; later starts restore the session straight into the frame.
    {
      Program app({}, s.log().string());
      tessoray::test::sign_in(app, s.opened());
      if (!app.wait_true("main", tessoray::test::kFrame)) {
        state.SkipWithError(("sign-in failed: " + slurp(s.log())).c_str());
        return;
      }
      app.close_and_wait();
    }
    phase("five starts");
    std::vector<double> splash, shown;
    for (int i = 0; i < (part_wanted("starts") ? 5 : 0); ++i) {
      auto t0 = Clock::now();
      auto started = start_program(s.log().string(), false);
      Program& app = *started;
      splash.push_back(until_shown(app, "splash", t0));
      shown.push_back(until_shown(app, "main", t0));
      signed_in_frame(app);
      app.close_and_wait();
    }
    std::fprintf(stderr, "starts: splash");
    for (double x : splash) std::fprintf(stderr, " %.3f", x);
    std::fprintf(stderr, " s; main");
    for (double x : shown) std::fprintf(stderr, " %.3f", x);
    std::fprintf(stderr, " s\n");
    if (!splash.empty()) {
      state.counters["splash_s"] = median(splash);
      state.counters["main_s"] = median(shown);
    }

    phase("idle on the dashboard");
    Memory idle;
    if (part_wanted("idle")) {
      auto started = start_program(s.log().string(), false);
      Program& app = *started;
      if (!signed_in_frame(app)) {
        state.SkipWithError("the frame did not appear");
        return;
      }
      wait_seconds(20);  // idle: the pages settle, caches and collections run
      idle = memory_of(app.pid(), "the program idle on the dashboard");
      app.close_and_wait();
      state.counters["idle_rss_mib"] = idle.rss_mib;
      state.counters["idle_pss_mib"] = idle.pss_mib;
      state.counters["idle_anon_mib"] = idle.anon_mib;
      state.counters["core_rss_mib"] = idle.core_rss_mib;
      state.counters["core_pss_mib"] = idle.core_pss_mib;
    }

    if (part_wanted("load")) load_run(state, s, minutes);
    if (part_wanted("chromium")) {
      phase("chromium");
      if (auto peer = chromium_peer(s.dir.path(), 20)) {
        state.counters["chromium_rss_mib"] = peer->rss_mib;
        state.counters["chromium_pss_mib"] = peer->pss_mib;
      }
    }
  }
}
BENCHMARK(BM_WholeProgram)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
