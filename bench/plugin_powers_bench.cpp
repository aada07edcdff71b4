// A plugin's powers: a 500-drawing canvas commit() up to the emitted app call as the shell
// sends it (text), beside lua-cjson encoding the same drawings in a plain Lua 5.4 state; plugin
// HTTP with 8 requests in flight to a local HTTPS server, beside libcurl's multi interface with
// 8 transfers to the same server, and what an endless answer (dropped past 2 MiB) grows the
// process by.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bench_core.hpp"
#include "cjson_peer.hpp"
#include "fake_platform.hpp"
#include "http_server.hpp"
#include "plugin_network.hpp"
#include "plugins/runtime/context.hpp"
#include "plugins/runtime/host.hpp"
#include "plugins/runtime/lua_util.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tessoray;
using namespace tessoray::plugins;
using Clock = std::chrono::steady_clock;

namespace {

fs::path temp_root(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

// The drawings of one frame, the same in both interpreters: 500 rectangles.
constexpr const char* kFill = "for i = 1, 500 do C:rect(i, i * 0.5, 10, 10, '#ff0000') end";
constexpr const char* kPlainFrame = R"LUA(
OPS = {}
for i = 1, 500 do OPS[i] = {"rect", i, i * 0.5, 10, 10, "#ff0000"} end
)LUA";

// Each iteration: the frame's drawings are made (not timed), then commit() runs on the plugin's
// thread up to the app call written as text. The virtual clock moves 50 ms between frames,
// past the 45 ms spacing of frames.
void BM_CanvasCommit500(benchmark::State& state) {
  auto root = temp_root("plugin-powers-canvas");
  auto platform = std::make_shared<FakePlatform>(root / "plugin-data");
  // Each app call written out as text, as the shell sends an event to the pages.
  std::size_t event_bytes = 0;
  platform->set_record_emits(false);
  platform->set_on_emit([&](const std::string& event, const json::value& payload) {
    if (event == "plugin://call") event_bytes = json::serialize(payload).size();
  });
  util::VirtualClock clock;
  fs::create_directories(root / "plugins" / "canvas");
  std::ofstream(root / "plugins" / "canvas" / "plugin.json")
      << R"({"id": "canvas", "name": "Canvas", "version": "1.0.0", "permissions": ["overlay"]})";
  std::ofstream(root / "plugins" / "canvas" / "main.lua") << "C = overlay.canvas({width = 640, height = 360})\n";
  auto started = PluginRun::start(root / "plugins" / "canvas", platform, clock);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto& run = **started;
  while (!run.shared().loaded) {
    if (!run.running()) {
      state.SkipWithError("the plugin ended while loading");
      return;
    }
    std::this_thread::yield();
  }
  std::string error;
  for (auto _ : state) {
    std::promise<double> done;
    auto took = done.get_future();
    run.send(msg::Task{[&](PluginContext& ctx) {
      lua_State* L = ctx.L;
      clock.advance(std::chrono::milliseconds(50));
      if (luaL_dostring(L, kFill) != LUA_OK) {
        error = lua_tostring(L, -1);
        lua_settop(L, 0);
        done.set_value(0);
        return;
      }
      lua_getglobal(L, "C");
      lua_getfield(L, -1, "commit");
      lua_insert(L, -2);
      auto t0 = Clock::now();
      int rc = lua_pcall(L, 1, 1, 0);
      auto t1 = Clock::now();
      if (rc != LUA_OK || !lua_toboolean(L, -1)) error = rc != LUA_OK ? lua_tostring(L, -1) : "the frame was refused";
      lua_settop(L, 0);
      done.set_value(std::chrono::duration<double>(t1 - t0).count());
    }});
    state.SetIterationTime(took.get());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["event_bytes"] = static_cast<double>(event_bytes);
  run.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_CanvasCommit500)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The peer: Debian's lua-cjson encoding the same 500 drawings in a plain Lua 5.4 state.
void BM_CjsonEncode500(benchmark::State& state) {
  std::string error;
  lua_State* L = bench::cjson_state(kPlainFrame, error);
  if (!L) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (luaL_loadstring(L, "return CJSON.encode(OPS)") != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  std::size_t bytes = 0;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    bytes = lua_rawlen(L, -1);
    lua_pop(L, 1);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  lua_close(L);
}
BENCHMARK(BM_CjsonEncode500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- plugin HTTP ---------------------------------------------------------------------------

// Starts `n` requests at once, `rounds` times over (each next round from the last answer's
// callback of the one before, as a plugin that keeps asking would), and logs
// "burst <failures>" when the last round is answered.
constexpr const char* kBurst = R"LUA(
function burst(url, n, rounds)
  local failed = 0
  local function round(left)
    local done = 0
    for i = 1, n do
      http.request({url = url}, function(a)
        if not a.ok then failed = failed + 1 end
        done = done + 1
        if done < n then return end
        if left > 1 then round(left - 1) else log.info("burst " .. failed) end
      end)
    end
  end
  round(rounds or 1)
end
)LUA";

// The local HTTPS server both sides ask, under the test host name the plugin client is told of.
struct HttpsSite {
  fakes::HttpServer server{{.tls = true, .names = {"api.example.test"}}};
  fs::path root = temp_root("plugin-powers-http");
  fs::path ca = root / "ca.pem";
  std::string resolve = "api.example.test:" + std::to_string(server.port()) + ":127.0.0.1";
  std::string url(const std::string& path) const {
    return "https://api.example.test:" + std::to_string(server.port()) + path;
  }
  HttpsSite() {
    std::ofstream(ca) << server.cert_pem();
    server.route("GET", "/r", [](const fakes::Request&) { return fakes::Response::text(std::string(1024, 'x')); });
    server.route("GET", "/endless", [](const fakes::Request&) {
      fakes::Response r;
      r.stream = [] { return std::optional<std::string>(std::string(64 * 1024, 'e')); };
      return r;
    });
  }
  ~HttpsSite() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The whole core with one plugin allowed the network, on the test network pointing at `site`.
// The clock is virtual only so that the bench can move the plugin's 30-a-minute window on.
struct HttpCore {
  fs::path data;
  std::unique_ptr<test::Harness> h;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bursts;

  explicit HttpCore(const HttpsSite& site) : data(site.root / "data") {
    test::set_plugin_network(test::TestNetwork{site.ca.string(), {site.resolve}, "127.0.0.1"});
    fs::create_directories(data / "plugins" / "net");
    std::ofstream(data / "plugins" / "net" / "plugin.json")
        << R"({"id": "net", "name": "Net", "version": "1.0.0", "permissions": ["network"]})";
    std::ofstream(data / "plugins" / "net" / "main.lua") << kBurst;
    std::ofstream(data / "plugins-state.json") << json::serialize(json::object{
        {"plugins", json::object{{"net", json::object{{"enabled", true}, {"granted", json::array{"network"}}}}}}});
    h = std::make_unique<test::Harness>(test::HarnessOptions{data, true});
    h->shell().set_event_sink([this](const shell::EmitTarget&, std::string_view event, const json::value& payload) {
      if (event != "plugin://log") return;
      const auto* entry = payload.is_object() ? payload.as_object().if_contains("entry") : nullptr;
      const auto* msg = entry && entry->is_object() ? entry->as_object().if_contains("message") : nullptr;
      if (!msg || !msg->is_string() || !msg->as_string().starts_with("burst ")) return;
      std::lock_guard l(mu);
      bursts.emplace_back(msg->as_string());
      cv.notify_all();
    });
  }
  ~HttpCore() {
    h->stop();
    test::set_plugin_network(std::nullopt);
  }
  // `rounds` bursts of `n` requests, waited for; the log line, or an error text.
  std::string burst(const std::string& url, int n, int rounds = 1) {
    h->virtual_clock().advance(std::chrono::seconds(61));
    std::size_t before;
    {
      std::lock_guard l(mu);
      before = bursts.size();
    }
    auto r = h->call_blocking("plugin_eval", json::object{{"id", "net"}, {"code", "burst('" + url + "', " + std::to_string(n) + ", " + std::to_string(rounds) + ")"}});
    if (r.kind != tessoray::CommandReply::Kind::Json) return "error: plugin_eval failed: " + r.data;
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return bursts.size() > before; })) return "error: no answer";
    return bursts.back();
  }
};

constexpr int kInFlight = 8;
// Rounds per console call: as many as the plugin's 30-a-minute window holds. The console
// call and the clock's step are the bench's own driving, not the plugin's requests; they
// stay in the figure, shared by the rounds the window allows.
constexpr int kRounds = 30 / kInFlight;

void BM_PluginHttp8InFlight(benchmark::State& state) {
  HttpsSite site;
  HttpCore core(site);
  if (auto ok = core.h->setup(); !ok) {
    state.SkipWithError(ok.error().text().c_str());
    return;
  }
  // The plugin is running once its first burst is answered; that one warms the connections.
  std::string first;
  for (int i = 0; i < 100 && !(first = core.burst(site.url("/r"), kInFlight)).starts_with("burst"); ++i) {
  }
  if (first != "burst 0") {
    state.SkipWithError(("the first burst failed: " + first).c_str());
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = core.burst(site.url("/r"), kInFlight, kRounds);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (got != "burst 0") {
      state.SkipWithError(got.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kRounds);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kInFlight * kRounds),
                                                        benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(site.server.connections());
}
BENCHMARK(BM_PluginHttp8InFlight)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The peer: libcurl's multi interface alone, 8 transfers at once to the same server, its
// connections kept between the rounds as curl keeps them.
void BM_CurlMulti8InFlight(benchmark::State& state) {
  HttpsSite site;
  CURLM* multi = curl_multi_init();
  curl_slist* resolve = curl_slist_append(nullptr, site.resolve.c_str());
  std::vector<CURL*> easies;
  std::string sink;
  auto write = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  const std::string url = site.url("/r");
  for (int i = 0; i < kInFlight; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(e, CURLOPT_CAINFO, site.ca.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
    easies.push_back(e);
  }
  auto round = [&]() -> bool {
    for (auto* e : easies) curl_multi_add_handle(multi, e);
    int running = 0;
    do {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running);
    bool ok = true;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) ok = false;
    for (auto* e : easies) curl_multi_remove_handle(multi, e);
    return ok;
  };
  if (!round()) state.SkipWithError("the first round failed");
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("a round failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kInFlight), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(site.server.connections());
  for (auto* e : easies) curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  curl_multi_cleanup(multi);
}
BENCHMARK(BM_CurlMulti8InFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Endless answers, each dropped past the 2 MiB cap: what they grow the process by, after the
// first has made the client's buffers.
void BM_PluginHttpEndless(benchmark::State& state) {
  HttpsSite site;
  HttpCore core(site);
  if (auto ok = core.h->setup(); !ok) {
    state.SkipWithError(ok.error().text().c_str());
    return;
  }
  std::string first;
  for (int i = 0; i < 100 && !(first = core.burst(site.url("/endless"), 1)).starts_with("burst"); ++i) {
  }
  if (first != "burst 1") {
    state.SkipWithError(("the endless answer was not refused: " + first).c_str());
    return;
  }
  const long before = rss_kib();
  for (auto _ : state) {
    auto got = core.burst(site.url("/endless"), 1);
    if (got != "burst 1") {
      state.SkipWithError(("the endless answer was not refused: " + got).c_str());
      break;
    }
  }
  state.counters["rss_growth_mib"] = static_cast<double>(rss_kib() - before) / 1024.0;
  state.counters["streams_cut"] = static_cast<double>(site.server.streams_cut());
}
BENCHMARK(BM_PluginHttpEndless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
