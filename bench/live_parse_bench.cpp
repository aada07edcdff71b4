// Chat parsing speed: a recorded 100-item "get_live_chat" answer read into ChatMessage
// records, beside simdjson's and Boost.JSON's bare parses of the same bytes and youtubei.js's
// reading of it; and the CPU of one whole poll of 8 followed streams (parse, dedupe, store,
// and the page event's text).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <simdjson.h>

#include "live/chat_reader.hpp"
#include "live/mod.hpp"
#include "live/parse.hpp"
#include "live/session.hpp"
#include "peer.hpp"
#include "util/clock.hpp"

namespace json = boost::json;
using namespace tessoray;

namespace {

std::filesystem::path fixture_path() {
  return std::filesystem::path(TESSORAY_SOURCE_DIR) / "tests" / "fixtures" / "youtube" / "get_live_chat_100.json";
}

const std::string& answer_text() {
  static const std::string text = [] {
    std::ifstream in(fixture_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    auto p = s.find("{{NEXT}}");
    if (p != std::string::npos) s.replace(p, 8, "chat.bench.1");
    return s;
  }();
  return text;
}

void BM_BoostJsonBareParse(benchmark::State& state) {
  const auto& text = answer_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonBareParse);

// The same bare parse into one arena, the fairest yardstick for the full read below.
void BM_BoostJsonBareParseArena(benchmark::State& state) {
  const auto& text = answer_text();
  for (auto _ : state) {
    json::monotonic_resource mr;
    auto v = json::parse(text, &mr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonBareParseArena);

// simdjson's bare parse of the same bytes (a full, validating parse), the yardstick of the
// chat reader, which does this and then reads the records.
void BM_SimdjsonBareParse(benchmark::State& state) {
  const simdjson::padded_string text(answer_text());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    auto err = parser.parse(text).get(root);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonBareParse);

// The answer text as the HTTP client hands it over, read as a session reads each poll: into
// the one read it keeps, over the records of the poll before.
void BM_ParseChatAnswer(benchmark::State& state) {
  const auto& text = answer_text();
  std::size_t items = 0;
  std::string body = text;  // grown once by the reader for its padding, never changed
  live::chat_reader::Read r;
  for (auto _ : state) {
    live::chat_reader::read(body, "bench", 1767225600000, r);
    items = r.answer.batch.messages.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseChatAnswer);

// The same into fresh records each time (every string allocated, and freed with the read).
void BM_ParseChatAnswerFresh(benchmark::State& state) {
  std::string body = answer_text();
  for (auto _ : state) {
    auto r = live::chat_reader::read(body, "bench", 1767225600000);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseChatAnswerFresh);

// The same answer through Boost.JSON and the same rules: the reader before, and the fallback.
void BM_ParseChatAnswerBoost(benchmark::State& state) {
  const auto& text = answer_text();
  for (auto _ : state) {
    auto r = live::chat_reader::read_with_boost(text, "bench", 1767225600000);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseChatAnswerBoost);

// The same answer read by youtubei.js under node (installed with `npm ci` in
// bench/live_youtubei); its time per answer is reported beside ours.
void BM_YoutubeiJsReference(benchmark::State& state) {
  static const std::optional<double> ns = []() -> std::optional<double> {
    auto dir = std::filesystem::path(TESSORAY_SOURCE_DIR) / "bench" / "live_youtubei";
    if (!std::filesystem::exists(dir / "node_modules" / "youtubei.js")) return std::nullopt;
    std::string cmd = "node '" + (dir / "parse_chat.mjs").string() + "' '" + fixture_path().string() + "' 300";
    auto out = bench::command_output(cmd);
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("ns_per_answer")) return std::nullopt;
    return v.at("ns_per_answer").to_number<double>();
  }();
  if (!ns) {
    state.SkipWithError("youtubei.js is not installed (npm ci in bench/live_youtubei)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(*ns / 1e9);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_YoutubeiJsReference)->UseManualTime()->Iterations(1);

class NullSink final : public live::LiveSink {
 public:
  void state(const live::LiveState& s) override { benchmark::DoNotOptimize(live::to_json(s)); }
  void chat(const live::ChatBatch& b) override {
    // What the page event costs: the batch's JSON text.
    auto text = live::chat_batch_text(b);
    benchmark::DoNotOptimize(text);
  }
};

// The recorded answer cut to its first `n` actions: a quiet chat's poll.
std::string answer_with(std::size_t n) {
  auto v = json::parse(answer_text());
  auto& actions = v.at_pointer("/continuationContents/liveChatContinuation/actions").as_array();
  if (actions.size() > n) actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(n), actions.end());
  return json::serialize(v);
}

// One poll of 8 streams as the sessions do it, without the network: each answer parsed,
// its items read, repeats dropped, the batch stored (newest 300) and its event written.
// The argument is the number of chat actions in each stream's answer.
void BM_PollEightStreams(benchmark::State& state) {
  const std::string text = answer_with(static_cast<std::size_t>(state.range(0)));
  util::VirtualClock clock;
  auto reg = std::make_shared<live::LiveStreams>(nullptr, clock);
  NullSink sink;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("benchStrm0" + std::to_string(i));
    live::StreamEntry e;
    e.owner = static_cast<std::uint64_t>(i + 1);
    std::lock_guard l(reg->mu);
    reg->entries.emplace(ids.back(), std::move(e));
    reg->order.push_back(ids.back());
  }
  std::vector<std::unordered_set<std::string>> seen(8);
  std::vector<std::string> bodies(8, text);  // each stream's answer as the HTTP client gives it
  std::vector<live::chat_reader::Read> reads(8);  // each session's read, kept from poll to poll
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      live::chat_reader::read(bodies[i], ids[i], 1767225600000, reads[i]);
      auto& a = reads[i].answer;
      seen[i].clear();  // every poll brings new items
      std::erase_if(a.batch.messages, [&](const live::ChatMessage& m) { return !seen[i].insert(m.id).second; });
      for (auto& m : a.batch.messages) m.streamId = ids[i];
      live::push_chat(*reg, sink, ids[i], static_cast<std::uint64_t>(i + 1), a.batch);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 8));
}
BENCHMARK(BM_PollEightStreams)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
