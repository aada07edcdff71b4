// The plugin side of one chat batch: a recorded 100-item YouTube chat answer, parsed as the
// session parses it, then through the chat middleware of 5 plugins, published to the pages
// as "live://chat" and queued for the chat handlers of 20 plugins that return at once.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "live/parse.hpp"
#include "live/session.hpp"
#include "fake_platform.hpp"
#include "plugins/manager/livehook.hpp"
#include "plugins/manager/manager.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace tessoray;
using namespace std::chrono_literals;

namespace {

live::ChatBatch recorded_batch() {
  auto path = fs::path(TESSORAY_SOURCE_DIR) / "tests" / "fixtures" / "youtube" / "get_live_chat_100.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (auto p = s.find("{{NEXT}}"); p != std::string::npos) s.replace(p, 8, "chat.bench.1");
  auto v = json::parse(s);
  const auto* lcc = live::parse::at(&v, "/continuationContents/liveChatContinuation");
  auto batch = live::session::read_chat_answer(*lcc, "benchStream", 1767225600000).batch;
  for (auto& m : batch.messages) m.streamId = "benchStream";
  return batch;
}

struct Pipeline {
  fs::path root;
  util::SystemClock clock;
  std::shared_ptr<plugins::FakePlatform> platform;
  std::shared_ptr<plugins::manager::PluginManager> manager;
  std::shared_ptr<plugins::PluginLiveHook> hook;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;

  Pipeline(int middleware_plugins, int handler_plugins) {
    char tmpl[] = "/tmp/plugin-pipeline-XXXXXX";
    root = mkdtemp(tmpl);
    platform = std::make_shared<plugins::FakePlatform>(root / "plugin-data");
    platform->set_record_emits(false);
    json::object saved;
    for (int i = 0; i < handler_plugins; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p%02d", i);
      auto dir = root / "plugins" / id;
      fs::create_directories(dir);
      std::ofstream(dir / "plugin.json") << R"({"id": ")" << id
                                         << R"(", "name": "Bench", "version": "1.0.0", "permissions": ["chat.read", "chat.middleware"]})";
      std::string main = "local n = 0\nchats.on('chat', function(m) n = n + 1 end)\n";
      if (i < middleware_plugins) main += "chats.use(function(m) end)\n";
      std::ofstream(dir / "main.lua") << main;
      saved[id] = json::object{{"enabled", true}, {"granted", json::array{"chat.read", "chat.middleware"}}};
    }
    std::ofstream(root / "plugins-state.json") << json::serialize(json::object{{"plugins", saved}});
    plugins::manager::PluginManager::Options o;
    o.app_data = root;
    o.platform = platform;
    o.clock = &clock;
    manager = plugins::manager::PluginManager::create(std::move(o));
    manager->rescan_plugins();
    manager->start_enabled_plugins();
    for (auto& id : manager->plugin_ids())
      if (!manager->wait_loaded(id, 10s)) throw std::runtime_error("plugin " + id + " did not load");
    hook = std::make_shared<plugins::PluginLiveHook>(manager, clock);
    io_thread = std::thread([this] { io.run(); });
  }
  ~Pipeline() {
    manager.reset();
    work.reset();
    io.stop();
    io_thread.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // One batch from the parsed answer to the emitted page event and the queued handlers.
  double middleware_s = 0;
  std::size_t run(const live::ChatBatch& parsed) {
    auto messages = parsed.messages;
    auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(io, hook->middleware(parsed.videoId, std::move(messages), false), asio::use_future);
    live::ChatBatch batch;
    batch.videoId = parsed.videoId;
    batch.messages = fut.get();
    middleware_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto text = util::write_json(live::to_json(batch, json::make_shared_resource<json::monotonic_resource>()),
                                 util::Layout::Compact, util::KeyOrder::AsBuilt);
    platform->emit("live://chat", json::value(nullptr));
    hook->chat(batch);
    return text.size();
  }
  // Lets every plugin finish its handlers, outside the measured time.
  void drain() {
    for (auto& t : manager->loaded_runs([](plugins::PluginShared&) { return true; })) t.queue->wait_idle(5s);
  }
};

void BM_ChatBatchThroughPlugins(benchmark::State& state) {
  const auto batch = recorded_batch();
  Pipeline p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = p.run(batch);
    state.PauseTiming();
    p.drain();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(batch.messages.size());
  // The middleware pass's share of the time, from its start to its answer.
  state.counters["middleware_us"] = static_cast<double>(p.middleware_s) * 1e6 / static_cast<double>(state.iterations());
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
// Arguments: plugins with middleware, plugins with chat handlers (the first ones have both).
BENCHMARK(BM_ChatBatchThroughPlugins)->Args({5, 20})->Args({0, 20})->Args({1, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same batch with no plugin installed: the cost the plugins add is the difference.
void BM_ChatBatchWithoutPlugins(benchmark::State& state) {
  const auto batch = recorded_batch();
  Pipeline p(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(p.run(batch));
}
BENCHMARK(BM_ChatBatchWithoutPlugins)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
