// The toolkit's costs: a plugin's start and its idle memory with the "=toolkit" chunk and,
// side by side in the same run, without it; and a 100-line chat batch through a plugin with
// 20 chat commands.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_platform.hpp"
#include "plugin_fixture.hpp"
#include "plugins/api/chats.hpp"
#include "plugins/runtime/host.hpp"

namespace fs = std::filesystem;
using namespace tessoray;
using namespace tessoray::plugins;

namespace {

using Fixture = bench::PluginFixture;

const char* kMain = R"(
local count = 0
bus.on("tick", function(p) count = count + 1 end)
timer.every(1000, function() end)
)";

// Argument 1: with the toolkit; 0: without.
void BM_PluginStart(benchmark::State& state) {
  Fixture fx;
  auto dir = fx.plugin("bench-start", kMain, R"(["bus"])");
  for (auto _ : state) {
    auto run = fx.start(dir, state.range(0) != 0);
    state.PauseTiming();
    run->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PluginStart)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_IdlePluginMemory(benchmark::State& state) {
  Fixture fx;
  auto run = fx.start(fx.plugin("bench-idle", kMain, R"(["bus"])"), state.range(0) != 0);
  // Idle: its start's garbage collected, as a while of waiting would.
  run->send(msg::Repl{"collectgarbage()", [](std::string, bool) {}});
  run->queue().wait_idle(std::chrono::seconds(5));
  for (auto _ : state) benchmark::DoNotOptimize(run->shared().stats_snapshot().memory);
  state.counters["interpreter_bytes"] = static_cast<double>(run->shared().stats_snapshot().memory);
}
BENCHMARK(BM_IdlePluginMemory)->Arg(1)->Arg(0)->Iterations(1);

// 20 commands; the batch mixes uses of them (some on cooldown), other commands and plain chat.
void BM_CommandBatch(benchmark::State& state) {
  Fixture fx;
  std::string main = "hits = 0\n";
  for (int i = 0; i < 20; ++i)
    main += "commands.add('cmd" + std::to_string(i) + "', {cooldown = " + std::to_string(i % 3) +
            ", aliases = {'c" + std::to_string(i) + "'}}, function(ctx) hits = hits + #ctx.args end)\n";
  auto run = fx.start(fx.plugin("bench-commands", main, R"(["chat.read"])"), true);
  std::vector<live::ChatMessage> lines(100);
  for (int i = 0; i < 100; ++i) {
    auto& m = lines[i];
    m.id = "m" + std::to_string(i);
    m.streamId = "bench";
    m.author.name = "@Viewer" + std::to_string(i % 7);
    m.author.id = "UCviewer" + std::to_string(i % 7);
    std::string text = i % 4 == 0   ? "just chatting about the stream " + std::to_string(i)
                       : i % 4 == 1 ? "!unknown thing"
                       : i % 4 == 2 ? "!cmd" + std::to_string(i % 20) + " 1 2 3"
                                    : "!C" + std::to_string(i % 20) + " go";
    m.parts.push_back(live::ChatPart::of_text(text));
  }
  auto batch = std::make_shared<const std::vector<live::ChatMessage>>(std::move(lines));
  for (auto _ : state) {
    run->send(chat::deliver_lines(batch, false));
    run->queue().wait_idle(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_CommandBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
