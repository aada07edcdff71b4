// The round trip of obs_set_scene: the command through the dispatcher, the request frame
// over loopback to a fake obs-websocket 5 server, its answer, the state update and the
// command's reply.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <random>

#include "fake_obs.hpp"
#include "lib.hpp"
#include "setup.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::bench {
namespace {

struct ObsCore {
  std::filesystem::path dir;
  util::SystemClock clock;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<util::Runtime> runtime;
  std::unique_ptr<App> app;
  fakes::FakeObs obs;

  ObsCore() {
    dir = std::filesystem::temp_directory_path() / ("tessoray-obs-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    shell = std::make_unique<shell::HeadlessShell>(dir);
    runtime = std::make_unique<util::Runtime>(4, 2);
    app = std::make_unique<App>(*shell, *runtime, clock, dir);
    if (!lib::setup(*app)) throw std::runtime_error("setup failed");
    obs.set_scenes({"A", "B"}, "A");
    auto r = call("obs_connect", boost::json::object{{"host", "127.0.0.1"}, {"port", obs.port()}});
    if (r.kind != CommandReply::Kind::Json || r.data.find("\"connected\"") == std::string::npos)
      throw std::runtime_error("could not connect to the fake OBS: " + r.data);
  }
  ~ObsCore() {
    runtime->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  CommandReply call(const std::string& name, boost::json::value args) {
    auto p = std::make_shared<std::promise<CommandReply>>();
    auto f = p->get_future();
    CommandCall c;
    c.name = name;
    c.payload = std::move(args);
    c.window = "main";
    c.responder = Responder([p](CommandReply r) { p->set_value(std::move(r)); });
    lib::invoke_handler(*app, std::move(c));
    return f.get();
  }
};

void BM_ObsSetSceneRoundTrip(benchmark::State& state) {
  ObsCore core;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto r = core.call("obs_set_scene", boost::json::object{{"name", flip ? "B" : "A"}});
    if (r.kind != CommandReply::Kind::Json) {
      state.SkipWithError(r.data.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObsSetSceneRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessoray::bench

BENCHMARK_MAIN();
