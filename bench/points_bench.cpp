// The points books at the size a long-running channel reaches: 100,000 regular viewers and
// 100,000 wallets read from their files (ids, names and picture addresses of real length),
// earning on. Chat batches of eight streams at once (also with 20 plugins listening to
// "points.change"), one save of the registry against Boost.JSON writing the same records, a
// plugin's name lookup, and the memory of the books counted through the allocator.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <barrier>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "fake_platform.hpp"
#include "plugins/runtime/host.hpp"
#include "points/books.hpp"
#include "points/change.hpp"
#include "points/chat.hpp"
#include "points/lookup.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tessoray;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBook = 100'000;
constexpr std::uint64_t kStart = 1'700'000'000'000;

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/points-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A channel id: "UC" and 22 characters of the id alphabet.
std::string channel_id(std::size_t i) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937_64 r(i * 7919 + 17);
  std::string s = "UC";
  for (int k = 0; k < 22; ++k) s += kAlphabet[r() % 64];
  return s;
}
std::string display_name(std::size_t i) { return "@StreamFan" + std::to_string(i) + "-live"; }
std::string picture(std::size_t i) {
  return "https://yt4.ggpht.com/ytc/AIdro_k" + std::to_string(i * 2654435761u % 1000000007u) +
         "Xq7mZb0dQvT1sYwLrE3hUoNfKpGcJaDiSlVnWxHy4eRtBz8gMuI=s64-c-k-c0x00ffffff-no-rj";
}

// The two files, written once for the whole run.
struct Files {
  Folder dir;
  fs::path points, viewers;
  Files() {
    points::PointsFile p;
    points::ViewersFile v;
    for (std::size_t i = 0; i < kBook; ++i) {
      auto id = channel_id(i);
      auto key = points::lower(id);
      v.viewers[key] = {id, display_name(i), picture(i), kStart - 86'400'000 + i, kStart + i, 10 + i % 500,
                        static_cast<std::uint32_t>(1 + i % 40), "liveStream" + std::to_string(i % 8), i % 7 == 0,
                        i % 50 == 0, static_cast<std::uint32_t>(i % 3)};
      p.accounts[key] = {display_name(i), static_cast<std::int64_t>(i % 10'000), static_cast<std::int64_t>(i % 20'000),
                         static_cast<std::int64_t>(i % 10'000), kStart + i};
    }
    p.rules.enabled = true;
    points = dir.path / "points.json";
    viewers = dir.path / "viewers.json";
    std::ofstream(points) << points::points_text(p);
    std::ofstream(viewers) << points::viewers_text(v);
  }
};
Files& files() {
  static Files f;
  return f;
}

struct Books {
  std::shared_ptr<points::PointsStore> points;
  std::shared_ptr<points::ViewerStore> viewers;
  Books() {
    auto& f = files();
    // No runtime: a change only marks the book as owing a save.
    points = std::make_shared<points::PointsStore>(points::read_points_file(f.points), f.points, nullptr, nullptr);
    viewers = std::make_shared<points::ViewerStore>(points::read_viewers_file(f.viewers), f.viewers, nullptr, nullptr);
  }
};

// One stream's 100 lines at `ts`: known authors past their cool-down, newcomers, Super Chats,
// gifts and memberships.
live::ChatBatch batch_of(int stream, std::uint64_t ts, std::size_t round) {
  live::ChatBatch b;
  b.videoId = "liveStream" + std::to_string(stream);
  for (int i = 0; i < 100; ++i) {
    live::ChatMessage m;
    m.streamId = b.videoId;
    m.ts = ts + static_cast<std::uint64_t>(i);
    m.id = "msg-" + std::to_string(round) + "-" + std::to_string(stream) + "-" + std::to_string(i);
    std::size_t who = (static_cast<std::size_t>(stream) * 100 + static_cast<std::size_t>(i)) * 97 % kBook;
    if (i % 10 == 9) who = kBook + round * 1000 + static_cast<std::size_t>(stream) * 100 + static_cast<std::size_t>(i);
    m.author.id = channel_id(who);
    m.author.name = display_name(who);
    m.author.avatar = picture(who);
    m.kind = i % 10 == 3 ? live::ChatKind::SuperChat
           : i % 20 == 5 ? live::ChatKind::Gift
           : i % 20 == 7 ? live::ChatKind::Member
                         : live::ChatKind::Text;
    if (m.kind == live::ChatKind::Gift) m.count = 5;
    m.parts = {live::ChatPart::of_text("hello there, how is the stream going today?")};
    b.messages.push_back(std::move(m));
  }
  return b;
}

// Eight threads file one batch each, released together; the iteration's time is from the
// release until the last is done.
void run_eight(benchmark::State& state, Books& books, std::vector<Books>* own = nullptr) {
  constexpr int kStreams = 8;
  std::vector<live::ChatBatch> batches(kStreams);
  std::vector<std::int64_t> took(kStreams);
  std::atomic<bool> stop{false};
  Clock::time_point released;
  std::barrier start(kStreams + 1), done(kStreams + 1);
  std::vector<std::thread> workers;
  for (int s = 0; s < kStreams; ++s)
    workers.emplace_back([&, s] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        auto t0 = Clock::now();
        auto& bk = own ? (*own)[static_cast<std::size_t>(s)] : books;
        points::file_chat(*bk.viewers, *bk.points, batches[static_cast<std::size_t>(s)]);
        took[static_cast<std::size_t>(s)] = (Clock::now() - t0).count();
        done.arrive_and_wait();
      }
    });
  std::size_t round = 0;
  double batch_sum = 0, batch_max = 0, all_sum = 0, all_max = 0;
  for (auto _ : state) {
    // Every round is past the cool-down of the round before.
    std::uint64_t ts = kStart + 86'400'000 + round * 61'000;
    for (int s = 0; s < kStreams; ++s) batches[static_cast<std::size_t>(s)] = batch_of(s, ts, round);
    ++round;
    released = Clock::now();
    start.arrive_and_wait();
    done.arrive_and_wait();
    double all = std::chrono::duration<double>(Clock::now() - released).count();
    state.SetIterationTime(all);
    all_sum += all;
    all_max = std::max(all_max, all);
    for (auto t : took) {
      batch_sum += static_cast<double>(t) / 1e9;
      batch_max = std::max(batch_max, static_cast<double>(t) / 1e9);
    }
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  double n = static_cast<double>(round);
  state.counters["batch_us"] = batch_sum / (n * kStreams) * 1e6;
  state.counters["batch_max_us"] = batch_max * 1e6;
  state.counters["all8_us"] = all_sum / n * 1e6;
  state.counters["all8_max_us"] = all_max * 1e6;
}

void BM_ChatEightStreams(benchmark::State& state) {
  Books books;
  run_eight(state, books);
}
// The same eight batches, each on books of its own: nothing shared, no lock waited for. What
// the machine gives eight threads released at once, as a yardstick for the shared books.
void BM_ChatEightSeparate(benchmark::State& state) {
  Books books;
  std::vector<Books> own(8);
  run_eight(state, books, &own);
}
BENCHMARK(BM_ChatEightSeparate)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatEightStreams)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One batch on one thread, with nothing else running: the work itself, without waiting for
// the locks the other streams hold.
void BM_ChatOneBatch(benchmark::State& state) {
  Books books;
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = batch_of(0, kStart + 86'400'000 + round * 61'000, round);
    ++round;
    state.ResumeTiming();
    points::file_chat(*books.viewers, *books.points, b);
  }
}
BENCHMARK(BM_ChatOneBatch)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The same with 20 plugins listening to "points.change", delivered as the manager's broadcast
// does: a batch's awards go to each plugin as one message, made once and shared.
void BM_ChatEightStreamsTo20Plugins(benchmark::State& state) {
  Books books;
  Folder root;
  util::SystemClock clock;
  auto platform = std::make_shared<plugins::FakePlatform>(root.path / "plugin-data");
  platform->set_record_emits(false);
  platform->set_books(books.points, books.viewers);
  std::vector<std::unique_ptr<plugins::PluginRun>> runs;
  for (int i = 0; i < 20; ++i) {
    auto dir = root.path / "plugins" / ("listener-" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json") << R"({"id": "listener-)" << i
                                       << R"(", "name": "Listener", "version": "1.0.0", "permissions": ["points"]})";
    std::ofstream(dir / "main.lua") << "local n = 0\npoints.on('points.change', function(c) n = n + c.delta end)\n";
    auto r = plugins::PluginRun::start(dir, platform, clock);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    while (!(*r)->shared().loaded && (*r)->running()) std::this_thread::yield();
    runs.push_back(std::move(*r));
  }
  std::atomic<std::uint64_t> sent{0}, messages{0};
  points::set_change_listener(*books.points, [&](std::vector<json::value> changes) {
    std::vector<std::shared_ptr<plugins::PluginQueue>> to;
    for (auto& r : runs)
      if (r->shared().loaded && r->shared().subscribed("points.change")) to.push_back(r->queue_ptr());
    sent += changes.size() * to.size();
    messages += to.size();
    plugins::PluginQueue::send_events(to, "points.change", std::move(changes));
  });
  run_eight(state, books);
  state.counters["events_per_round"] = static_cast<double>(sent.load()) / static_cast<double>(state.iterations());
  state.counters["messages_per_round"] = static_cast<double>(messages.load()) / static_cast<double>(state.iterations());
  points::set_change_listener(*books.points, nullptr);
  for (auto& r : runs) r->stop();
}
BENCHMARK(BM_ChatEightStreamsTo20Plugins)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::string reference_text(points::ViewerStore& s) {
  json::object viewers;
  {
    auto l = s.change_hold();
    viewers.reserve(s.registry.size());
    for (const auto& [key, v] : s.registry)
      viewers.emplace(key, json::object{{"avatar", v.avatar ? json::value(*v.avatar) : json::value(nullptr)},
                                        {"first_seen", v.first_seen},
                                        {"id", v.id},
                                        {"last_seen", v.last_seen},
                                        {"last_stream", v.last_stream},
                                        {"member", v.member},
                                        {"messages", v.messages},
                                        {"moderator", v.moderator},
                                        {"name", v.name},
                                        {"streams", v.streams},
                                        {"super_chats", v.super_chats}});
  }
  return json::serialize(json::object{{"viewers", std::move(viewers)}});
}

// One save of the 100,000-viewer registry: how long it holds the registry's lock, and the whole
// save against Boost.JSON building a value of the same records and writing it the same way.
void BM_SaveRegistry(benchmark::State& state) {
  Books books;
  Folder out;
  auto target = out.path / "viewers.json";
  auto reference = out.path / "reference.json";
  auto owned = std::make_shared<points::ViewerStore>(points::read_viewers_file(files().viewers), target, nullptr, nullptr);
  auto& store = *owned;
  double ours = 0, theirs = 0, hold = 0, hold_max = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    points::spawn_save_viewers(store);  // marks the save as owed
    store.saver.flush();
    auto t1 = Clock::now();
    auto text = reference_text(store);
    if (!points::write_through_tmp(reference, text)) state.SkipWithError("the reference write failed");
    auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    double h = static_cast<double>(store.saver.last_hold_ns()) / 1e6;
    hold += h;
    hold_max = std::max(hold_max, h);
    ++n;
  }
  std::ifstream a(target, std::ios::binary), b(reference, std::ios::binary);
  std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
  state.counters["save_ms"] = ours / static_cast<double>(n) * 1e3;
  state.counters["boost_json_ms"] = theirs / static_cast<double>(n) * 1e3;
  state.counters["lock_hold_ms"] = hold / static_cast<double>(n);
  state.counters["lock_hold_max_ms"] = hold_max;
  state.counters["files_equal"] = x == y && !x.empty() ? 1 : 0;
  state.counters["file_mb"] = static_cast<double>(x.size()) / 1e6;
}
BENCHMARK(BM_SaveRegistry)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A plugin's `points.get("@name")` on the full books: a wallet's name, a name only the registry
// knows (both books looked in), and a name nobody has. Timed inside Lua.
void BM_PluginNameLookup(benchmark::State& state) {
  Books books;
  Folder root;
  util::SystemClock clock;
  auto platform = std::make_shared<plugins::FakePlatform>(root.path / "plugin-data");
  platform->set_books(books.points, books.viewers);
  // A registry viewer without a wallet, filed as chat files one (so the books' name index
  // knows it): the lookup finds no wallet of that name, then the viewer.
  {
    live::ChatBatch b;
    b.videoId = "liveStream0";
    live::ChatMessage m;
    m.streamId = b.videoId;
    m.ts = kStart;
    m.author.name = "OnlyInTheRegistry";
    b.messages.push_back(std::move(m));
    points::registry_pass(*books.viewers, b);
  }
  auto dir = root.path / "plugins" / "lookup";
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json") << R"({"id": "lookup", "name": "Lookup", "version": "1.0.0", "permissions": ["points"]})";
  std::ofstream(dir / "main.lua") << "";
  auto r = plugins::PluginRun::start(dir, platform, clock);
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  auto& run = **r;
  while (!run.shared().loaded && run.running()) std::this_thread::yield();
  const std::string who = state.range(0) == 0 ? "@StreamFan54321-live" : state.range(0) == 1 ? "onlyintheregistry" : "@nobody-at-all";
  const std::string code = "(function() local c = os.clock local t0 = c() for i = 1, 20 do points.get('" + who +
                           "') end return (c() - t0) / 20 end)()";
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto p = std::make_shared<std::promise<std::pair<std::string, bool>>>();
    auto f = p->get_future();
    run.send(plugins::msg::Repl{code, [p](std::string t, bool ok) { p->set_value({std::move(t), ok}); }});
    auto [text, ok] = f.get();
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    double s = std::stod(text);
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  state.counters["lookup_ms"] = n ? total / n * 1e3 : 0;
  run.stop();
}
BENCHMARK(BM_PluginNameLookup)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The books' memory as the allocator counts it (bytes in use, its own overhead included),
// after reading each file, per entry.
void BM_BooksMemory(benchmark::State& state) {
  auto& f = files();
  double per_viewer = 0, per_wallet = 0;
  for (auto _ : state) {
    malloc_trim(0);
    auto before = mallinfo2().uordblks;
    auto viewers = std::make_shared<points::ViewerStore>(points::read_viewers_file(f.viewers), f.viewers, nullptr, nullptr);
    auto mid = mallinfo2().uordblks;
    auto points = std::make_shared<points::PointsStore>(points::read_points_file(f.points), f.points, nullptr, nullptr);
    auto after = mallinfo2().uordblks;
    per_viewer = static_cast<double>(mid - before) / static_cast<double>(points::viewer_count(*viewers));
    per_wallet = static_cast<double>(after - mid) / static_cast<double>(points::wallet_count(*points));
  }
  state.counters["bytes_per_viewer"] = per_viewer;
  state.counters["bytes_per_wallet"] = per_wallet;
}
BENCHMARK(BM_BooksMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
