// Plugin interfaces: ui.render of a 2000-element tree, from the Lua call to the "plugin://ui"
// event handed to the platform, beside lua-cjson encoding the same tree in a plain Lua 5.4 state
// of this process; and a click, from plugin_ui_event through the dispatcher and the plugin's
// thread to the handler's redraw reaching the shell (p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fake_platform.hpp"
#include "cjson_peer.hpp"
#include "harness.hpp"
#include "plugins/runtime/host.hpp"
#include "plugins/runtime/lua_util.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tessoray;
using namespace tessoray::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRendersPerCall = 20;

// The same tree in both interpreters, 2000 elements as the tree reader counts them (every
// node and every value in it): a column with a gap and 999 texts.
constexpr const char* kBuildTree = R"LUA(
local kids = { gap = 8 }
for i = 1, 999 do kids[i] = ui.text("item " .. i) end
BIG = ui.column(kids)
)LUA";

constexpr const char* kPlainTree = R"LUA(
local kids = { type = "column", gap = 8 }
for i = 1, 999 do kids[i] = { type = "text", text = "item " .. i } end
BIG = kids
)LUA";

fs::path temp_root(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

void write_plugin(const fs::path& plugins, const std::string& id, const std::string& main) {
  auto dir = plugins / id;
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json") << R"({"id": ")" << id
                                     << R"(", "name": "Bench", "version": "1.0.0", "permissions": ["ui.dashboard"]})";
  std::ofstream(dir / "main.lua") << main;
}

void BM_UiRender2000(benchmark::State& state) {
  auto root = temp_root("plugin-ui-bench");
  auto platform = std::make_shared<FakePlatform>(root / "plugin-data");
  platform->set_record_emits(false);
  util::SystemClock clock;
  write_plugin(root / "plugins", "ui-bench",
               std::string(kBuildTree) + "dashboard.section({ id = \"big\", content = ui.text(\"start\") })\n");
  auto started = PluginRun::start(root / "plugins" / "ui-bench", platform, clock);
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
  auto repl = [&](const std::string& code) {
    auto p = std::make_shared<std::promise<std::pair<std::string, bool>>>();
    auto f = p->get_future();
    run.send(msg::Repl{code, [p](std::string t, bool ok) { p->set_value({std::move(t), ok}); }});
    return f.get();
  };
  const std::string loop =
      "for i = 1, " + std::to_string(kRendersPerCall) + " do ui.render(\"panel:big\", BIG) end return 'done'";
  if (auto first = repl(loop); !first.second) {
    state.SkipWithError(first.first.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = repl(loop);
    if (!r.second) state.SkipWithError(r.first.c_str());
  }
  // An iteration is 20 renders (the repl's round trip is shared by them), as the peer's is 20 encodes.
  state.SetItemsProcessed(state.iterations() * kRendersPerCall);
  run.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_UiRender2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: Debian's lua-cjson in a plain Lua 5.4 state, the same tree without functions.
void BM_CjsonEncode2000(benchmark::State& state) {
  std::string error;
  lua_State* L = bench::cjson_state(kPlainTree, error);
  if (!L) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string loop = "for i = 1, " + std::to_string(kRendersPerCall) + " do CJSON.encode(BIG) end";
  if (luaL_loadstring(L, loop.c_str()) != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRendersPerCall);
  lua_close(L);
}
BENCHMARK(BM_CjsonEncode2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A click on a Dashboard button: the page's plugin_ui_event through the app's dispatcher, the
// plugin's thread running the handler, and its redraw handed to the shell.
void BM_ClickToRedraw(benchmark::State& state) {
  auto root = temp_root("plugin-ui-click");
  auto data = root / "data";
  write_plugin(data / "plugins", "clicker", R"LUA(
local n = 0
local function draw()
  return ui.column({ ui.text("clicked " .. n), ui.button("again", function() n = n + 1; ui.render("panel:c", draw()) end) })
end
dashboard.section({ id = "c", content = draw() })
)LUA");
  std::ofstream(data / "plugins-state.json") << json::serialize(json::object{
      {"plugins", json::object{{"clicker", json::object{{"enabled", true}, {"granted", json::array{"ui.dashboard"}}}}}}});

  std::mutex mu;
  std::condition_variable cv;
  std::string handler;   // the button's handler key, from the first drawing
  long long redraws = 0;
  Clock::time_point last_redraw{};

  test::Harness h(test::HarnessOptions{data, false});
  h.shell().set_event_sink([&](const shell::EmitTarget&, std::string_view event, const json::value& payload) {
    if (event != "plugin://ui") return;
    auto now = Clock::now();
    const auto* o = payload.if_object();
    if (!o || !o->contains("target") || o->at("target") != "panel:c") return;
    std::lock_guard l(mu);
    if (handler.empty()) {
      // Find the button's handler reference {"$h": "..."} in the tree.
      std::function<void(const json::value&)> find = [&](const json::value& v) {
        if (auto* obj = v.if_object()) {
          if (auto* h = obj->if_contains("$h"); h && h->is_string() && handler.empty()) handler = h->as_string();
          for (auto& kv : *obj) find(kv.value());
        } else if (auto* arr = v.if_array()) {
          for (auto& e : *arr) find(e);
        }
      };
      find(payload);
    }
    ++redraws;
    last_redraw = now;
    cv.notify_all();
  });
  if (auto ok = h.setup(); !ok) {
    state.SkipWithError(ok.error().text().c_str());
    return;
  }
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return !handler.empty(); })) {
      state.SkipWithError("the plugin's section never arrived");
      return;
    }
  }
  std::vector<double> micros;
  for (auto _ : state) {
    long long before;
    {
      std::lock_guard l(mu);
      before = redraws;
    }
    auto t0 = Clock::now();
    auto reply = h.call_blocking("plugin_ui_event",
                                 json::object{{"plugin", "clicker"}, {"target", "panel:c"}, {"handler", handler}});
    if (reply.kind != tessoray::CommandReply::Kind::Json) {
      state.SkipWithError("plugin_ui_event failed");
      break;
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return redraws > before; })) {
      state.SkipWithError("no redraw after a click");
      break;
    }
    auto us = std::chrono::duration<double, std::micro>(last_redraw - t0).count();
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
  h.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ClickToRedraw)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
