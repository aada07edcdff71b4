// What a save costs on this disk: a settings-sized JSON record put in place, a small value of
// the pages' key-value store (one file per key, the store that writes the most files), a
// burst of 100 such keys, and one value written through the command layer. Every save is a
// temporary written and renamed over its target, so these are real-time figures: most of
// the time is spent waiting for the disk, not on the CPU.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <random>
#include <string>

#include "bench_core.hpp"
#include "core/appdata.hpp"
#include "data/kv_store.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tessoray;

namespace {

// A fresh folder of its own under the temporary folder, removed afterwards.
struct Folder {
  fs::path path;
  Folder() {
    path = fs::temp_directory_path() / ("tessoray-saves-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// About the size of what the pages keep under one key.
const std::string kValue = [] {
  std::string v = R"({"theme":"dark","layout":[)";
  for (int i = 0; i < 12; ++i) v += (i ? "," : "") + std::to_string(i * 37);
  v += R"(],"note":")" + std::string(120, 'n') + R"("})";
  return v;
}();

void BM_SaveSettingsRecord(benchmark::State& state) {
  Folder f;
  const auto target = f.path / "settings.json";
  json::object rec{{"autoUpdate", true}, {"channel", "stable"}, {"gpu", true}, {"captureHidden", false}};
  bool flip = false;
  for (auto _ : state) {
    rec["gpu"] = flip = !flip;
    if (!safe_save_json(target, rec, util::Layout::Pretty)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveSettingsRecord)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One key written again and again, as a page that saves its state on every change does.
void BM_KvWriteOneValue(benchmark::State& state) {
  Folder f;
  for (auto _ : state)
    if (!appdata::write_value(f.path, "tyx.dashboard", kValue)) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValue.size()));
}
BENCHMARK(BM_KvWriteOneValue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 100 keys one after another (a restore or a first start of a page that keeps many keys).
void BM_KvWriteHundredKeys(benchmark::State& state) {
  Folder f;
  for (auto _ : state)
    for (int k = 0; k < 100; ++k)
      if (!appdata::write_value(f.path, "tyx.key" + std::to_string(k), kValue)) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_KvWriteHundredKeys)->UseRealTime()->Unit(benchmark::kMillisecond);

// The pages' own path: "data_write" through the dispatcher onto the blocking pool.
void BM_KvWriteThroughCommand(benchmark::State& state) {
  bench::BenchCore core("tessoray-saves-core-");
  json::object args{{"key", "tyx.dashboard"}, {"value", kValue}};
  for (auto _ : state) {
    auto r = core.call("data_write", args);
    if (r.kind == CommandReply::Kind::Failure) state.SkipWithError("data_write failed");
  }
}
BENCHMARK(BM_KvWriteThroughCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
