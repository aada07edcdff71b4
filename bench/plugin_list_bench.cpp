// What the Plugins page waits for after every change: plugin_list for 50 plugins of 200 files
// each (the rescan, the records with their file walks, the answer's text), beside a bare walk
// of the same folders that reads each plugin.json.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "fake_platform.hpp"
#include "plugins/commands/record.hpp"
#include "plugins/manager/manager.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using namespace tessoray;

namespace {

struct Folders {
  fs::path root;
  util::SystemClock clock;
  std::shared_ptr<plugins::FakePlatform> platform;
  std::shared_ptr<plugins::manager::PluginManager> manager;
  Folders() {
    char tmpl[] = "/tmp/plugin-list-bench-XXXXXX";
    root = mkdtemp(tmpl);
    for (int p = 0; p < 50; ++p) {
      auto id = "plugin-" + std::to_string(p);
      auto dir = root / "plugins" / id;
      fs::create_directories(dir / "lib" / "parts");
      std::ofstream(dir / "plugin.json") << R"({"id": ")" << id
                                         << R"(", "name": "Bench plugin", "version": "1.0.0", "permissions": ["chat.read", "storage"]})";
      std::ofstream(dir / "main.lua") << "log.info('hello')\n";
      // 198 more files: half at the top, half two folders down.
      for (int f = 0; f < 198; ++f)
        std::ofstream((f % 2 ? dir / "lib" / "parts" : dir) / ("file-" + std::to_string(f) + ".lua")) << "return " << f << "\n";
    }
    platform = std::make_shared<plugins::FakePlatform>(root / "plugin-data");
    plugins::manager::PluginManager::Options o;
    o.app_data = root;
    o.platform = platform;
    o.clock = &clock;
    manager = plugins::manager::PluginManager::create(std::move(o));
  }
  ~Folders() {
    manager.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

// The command's work: the job on the blocking pool and the answer written from its records.
void BM_PluginList(benchmark::State& state) {
  auto& f = folders();
  std::size_t bytes = 0, files = 0;
  for (auto _ : state) {
    auto list = f.manager->list_plugins();
    auto text = plugins::commands::plugin_listing_json(list);
    bytes = text.size();
    files = 0;
    for (auto& p : list.plugins) files += p.files.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["files_listed"] = static_cast<double>(files);
}
BENCHMARK(BM_PluginList)->Unit(benchmark::kMillisecond);

// The floor: every folder walked (names only) and each plugin.json read.
void BM_BareWalk(benchmark::State& state) {
  auto& f = folders();
  for (auto _ : state) {
    std::size_t entries = 0, manifest_bytes = 0;
    for (auto& plugin : fs::directory_iterator(f.root / "plugins")) {
      for (auto it = fs::recursive_directory_iterator(plugin.path()); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
      std::ifstream in(plugin.path() / "plugin.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      manifest_bytes += text.size();
    }
    benchmark::DoNotOptimize(entries);
    benchmark::DoNotOptimize(manifest_bytes);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
