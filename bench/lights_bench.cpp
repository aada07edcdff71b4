// A plugin's lights.set to one fake light of each HTTP kind (Elgato, Hue, Nanoleaf): from the
// Lua call to the last fake having its request, beside bare libcurl PUTs of the same bodies to
// the same fakes in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "bench_core.hpp"
#include "core/state.hpp"
#include "devices/devices.hpp"
#include "devices/lights/lights.hpp"
#include "lights/fake_lights.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::bench {
namespace {
namespace json = boost::json;
using clk = std::chrono::steady_clock;

// The fakes are declared before `core`, so they are built first, when their addresses are needed
// for the saved lights, and destroyed last, after the core that sends to them.
struct LightsCore {
  fakes::FakeElgato elgato{"127.0.0.101"};
  fakes::FakeHue hue{"127.0.0.102"};
  fakes::FakeNanoleaf nanoleaf{"127.0.0.103"};
  std::unique_ptr<BenchCore> core;

  LightsCore() {
    hue.set_user("benchuser");
    nanoleaf.set_token("benchtoken");
    core = std::make_unique<BenchCore>("tessoray-lights-bench-", [&](const std::filesystem::path& d) {
      std::filesystem::create_directories(d / "devices");
      std::filesystem::create_directories(d / "plugins" / "bench");
      // Written before the core's setup reads the folder. The ids matter: the key lookup below
      // asks for "light:" followed by the same id.
      std::ofstream(d / "devices" / "lights.json")
          << devices::lights::saved_text(
                 {{"elgato-00000001", devices::lights::LightKind::Elgato, "E", elgato.address_text(), true},
                  {"hue-00000002", devices::lights::LightKind::Hue, "H", hue.address_text(), true},
                  {"nanoleaf-00000003", devices::lights::LightKind::Nanoleaf, "N", nanoleaf.address_text(), true}});
      std::ofstream(d / "plugins" / "bench" / "plugin.json")
          << R"({"id":"bench","name":"Bench","version":"1.0.0","permissions":["lights"]})";
      std::ofstream(d / "plugins" / "bench" / "main.lua") << "";
      std::ofstream(d / "plugins-state.json") << R"({"plugins":{"bench":{"enabled":true,"granted":["lights"]}}})";
    });
    // The keys from memory: a bench machine need not have a keyring.
    auto keys = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"light:hue-00000002", "benchuser"}, {"light:nanoleaf-00000003", "benchtoken"}});
    // The lambda holds its own share of the map, so the keys outlive this constructor. The
    // operation is ignored and each call is answered as a lookup; a name not in the map, such as
    // the Elgato light's, gives nullopt.
    devices::devices_state_lookup(core->app())->lights->secrets = [keys](std::string_view user, const devices::SecretOp&) {
      auto it = keys->find(std::string(user));
      return it == keys->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (!manager().wait_loaded("bench", std::chrono::seconds(10))) throw std::runtime_error("the plugin didn't start");
  }
  // The plugin stops while its manager can still be reached through the core, and the core stops
  // while the fakes still answer.
  ~LightsCore() {
    manager().stop_plugin("bench");
    core->stop();
  }
  plugins::manager::PluginManager& manager() { return *app_state_lookup(core->app())->plugins; }
  void run(const std::string& code) {
    auto runs = manager().loaded_runs([](plugins::PluginShared& s) { return s.id == "bench"; });
    plugins::manager::PluginManager::send_to_run(runs.at(0), plugins::msg::Repl{code, [](std::string, bool) {}});
  }
  std::size_t writes() const { return elgato.writes().size() + hue.writes().size() + nanoleaf.writes().size(); }
};

// Yields instead of sleeping so that the measured end isn't rounded up to a sleep's length. It
// also returns quietly after 10 s, so the caller has to check the count itself.
void wait_writes(LightsCore& c, std::size_t n) {
  auto until = clk::now() + std::chrono::seconds(10);
  while (c.writes() < n && clk::now() < until) std::this_thread::yield();
}

// At most ten light changes a second for one plugin: each round waits out its share.
constexpr auto kPace = std::chrono::milliseconds(110);

void BM_LightsSetThreeKinds(benchmark::State& state) {
  LightsCore c;
  for (auto _ : state) {
    auto before = c.writes();
    auto t0 = clk::now();
    c.run("lights.set({color = '#ff8800', brightness = 60})");
    // The counts are never reset, so each round waits for three more than it found: from 0 to 3,
    // then from 3 to 6.
    wait_writes(c, before + 3);
    state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
    if (c.writes() < before + 3) {
      state.SkipWithError("the lights didn't all get the change");
      break;
    }
    // Comes after the time is set, so the pause isn't in the figure. At 110 ms a round there are
    // at most about nine changes a second, under the limit of ten.
    std::this_thread::sleep_for(kPace);
  }
}
BENCHMARK(BM_LightsSetThreeKinds)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareCurlPutsThreeKinds(benchmark::State& state) {
  LightsCore c;
  // The same change as the plugin's: #ff8800 is hue 60 × 136 / 255 = 32 at full saturation, and
  // 60% of Hue's top brightness of 254 is 152.
  std::vector<std::pair<std::string, std::string>> puts = {
      {"http://" + c.elgato.address_text() + "/elgato/lights",
       R"({"numberOfLights":1,"lights":[{"on":1,"brightness":60,"hue":32,"saturation":100}]})"},
      {"http://" + c.hue.address_text() + "/api/benchuser/groups/0/action",
       R"({"on":true,"bri":152,"xy":[0.5772,0.3858],"transitiontime":1})"},
      {"http://" + c.nanoleaf.address_text() + "/api/v1/benchtoken/state",
       R"({"on":{"value":true},"hue":{"value":32},"sat":{"value":100},"brightness":{"value":60}})"},
  };
  std::vector<CURL*> handles;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (auto& [url, body] : puts) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl keeps this pointer without copying the text, so `puts` must stay alive and unchanged
    // until the last request. Setting a body also selects POST, which the custom request above
    // turns into PUT.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Takes and drops the answer, which libcurl would otherwise print to the standard output;
    // returning less than `s * n` would fail the transfer. The plus makes the lambda a plain
    // function pointer, as a variadic call needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    handles.push_back(h);
  }
  for (auto _ : state) {
    // One after another on reused handles, so an iteration is the sum of three PUTs and later ones
    // can keep their connections.
    for (auto* h : handles)
      if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("a PUT failed");
  }
  // The handles go first, since they still point at the shared header list.
  for (auto* h : handles) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}
// Wall time, because most of a PUT is spent waiting on the socket, which CPU time would leave out.
BENCHMARK(BM_BareCurlPutsThreeKinds)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
