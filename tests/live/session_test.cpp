// A followed stream on the fake YouTube server: watch page, metadata and chat polling with
// their back-off schedules, driven by a virtual clock; the registry's limit and chat store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_youtube.hpp"
#include "core/lib.hpp"
#include "live/mod.hpp"
#include "live/session.hpp"
#include "shell/headless/headless_shell.hpp"
#include "sys/traffic.hpp"
#include "test_support.hpp"

namespace tessoray::live {
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeYoutube;
using fakes::Response;

namespace {

// One fake for the whole program: the origin is read once, at the first request.
FakeYoutube& fake() {
  static FakeYoutube* f = [] {
    auto* y = new FakeYoutube();
    setenv("TESSORAY_YOUTUBE_ORIGIN", y->origin().c_str(), 1);
    return y;
  }();
  return *f;
}

class RecordingSink final : public LiveSink {
 public:
  void state(const LiveState& s) override {
    std::lock_guard l(mu);
    states.push_back(s);
  }
  void chat(const ChatBatch& b) override {
    std::lock_guard l(mu);
    batches.push_back(b);
  }
  std::optional<LiveState> last(const std::string& id) {
    std::lock_guard l(mu);
    for (auto it = states.rbegin(); it != states.rend(); ++it)
      if (it->videoId == id) return *it;
    return std::nullopt;
  }
  std::vector<ChatBatch> chats() {
    std::lock_guard l(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<LiveState> states;
  std::vector<ChatBatch> batches;
};

// The registry on its own runtime and virtual clock, so the only sleepers are the sessions.
struct Rig {
  // Held here so the client is released by the test thread, after the runtime has
  // stopped, and never by a completion that lands on the client's own thread.
  std::shared_ptr<util::HttpClient> http;
  test::TempDir dir;
  util::VirtualClock clock;
  shell::HeadlessShell shell{dir.path()};
  util::Runtime runtime{2, 1};
  App app{shell, runtime, clock, dir.path()};
  std::shared_ptr<LiveStreams> reg;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  Rig() {
    fake();
    auto made = util::HttpClient::create(youtube_http_options());
    EXPECT_TRUE(made);
    http = *made;
    reg = std::make_shared<LiveStreams>(http, clock);
  }
  ~Rig() {
    // Stop every session and let each reach its end, so no request is left in flight when
    // the runtime stops.
    std::vector<std::string> ids;
    {
      std::lock_guard l(reg->mu);
      ids = reg->order;
    }
    for (const auto& id : ids) remove_stream(*reg, sink, id);
    EXPECT_TRUE(until([&] {
      clock.advance(200s);
      return reg.use_count() == 1;
    }));
    runtime.stop();
  }
  // Waits in real time (network work runs meanwhile) for a condition.
  bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::yield();
    }
    return cond();
  }
  // Waits until `n` session loops are asleep on the clock.
  void settle(std::size_t n) { ASSERT_TRUE(until([&] { return clock.sleepers() == n; })) << "sleepers " << clock.sleepers(); }
  std::expected<LiveState, std::string> follow(const std::string& id, std::optional<std::size_t> limit = {}) {
    return start_stream(app, reg, sink, id, limit);
  }
};

std::size_t chat_polls(const std::string& id) {
  std::size_t n = 0;
  for (auto& r : fake().requests("/youtubei/v1/live_chat/get_live_chat"))
    if (r.body.find("chat." + id + ".") != std::string::npos) ++n;
  return n;
}
std::size_t watch_reads(const std::string& id) {
  std::size_t n = 0;
  for (auto& r : fake().requests("/watch"))
    if (r.query.find("v=" + id) != std::string::npos) ++n;
  return n;
}

}  // namespace

// The ids that drop a chat answer's repeats: the memory is bounded by twice the kept count
// however long the chat runs, and the newest ids are known at every moment, also right after
// the generations turn (a set emptied when full let a repeat of the last answer through).
TEST(Session, RecentChatIdsStayBoundedAndKeepTheNewest) {
  constexpr std::size_t keep = 4;
  session::RecentIds seen(keep);
  std::deque<std::string> newest;
  std::size_t largest = 0;
  for (int n = 0; n < 1000; ++n) {
    const std::string id = "m" + std::to_string(n);
    ASSERT_TRUE(seen.insert(id)) << id;
    newest.push_back(id);
    if (newest.size() > keep) newest.pop_front();
    // Each of the newest ids comes back as a repeat (and stays known for it).
    for (const auto& old : newest) ASSERT_FALSE(seen.insert(old)) << old << " after " << id;
    largest = std::max(largest, seen.size());
  }
  EXPECT_LT(largest, 2 * keep);
  // An id far older than the kept ones counts as new again.
  EXPECT_TRUE(seen.insert("m0"));
  EXPECT_GE(session::kRecentChatIds, 250u) << "at least a whole answer's worth of ids";
}

TEST(Session, WatchPageNetworkFailuresRetryAfterOneAndAHalfThreeAndFourAndAHalfSeconds) {
  Rig rig;
  const std::string id = "netFail0001";
  Response drop;
  drop.close = true;
  fake().set_watch(id, "live");
  fake().fail_next("/watch", drop, 3);
  ASSERT_TRUE(rig.follow(id));
  const int waits[] = {1500, 3000, 4500};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.until([&] { return watch_reads(id) == static_cast<std::size_t>(i + 1); }));
    rig.settle(1);
    rig.clock.advance(std::chrono::milliseconds(waits[i] - 1));
    EXPECT_EQ(watch_reads(id), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(rig.sink->last(id)->phase, LivePhase::Connecting);
    rig.clock.advance(1ms);
  }
  ASSERT_TRUE(rig.until([&] { return rig.sink->last(id)->phase == LivePhase::Error; }));
  auto s = *rig.sink->last(id);
  EXPECT_EQ(s.error, "Can't reach YouTube. Check your connection.");
  EXPECT_EQ(s.chat, ChatAvailability::Off);
  EXPECT_EQ(watch_reads(id), 3u);
}

TEST(Session, WatchPageNotFoundFailsAtOnce) {
  Rig rig;
  const std::string id = "missing0001";
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { auto s = rig.sink->last(id); return s && s->phase == LivePhase::Error; }));
  EXPECT_EQ(rig.sink->last(id)->error, "YouTube couldn't find that.");
  EXPECT_EQ(watch_reads(id), 1u);
}

TEST(Session, EndedStreamIsReportedEnded) {
  Rig rig;
  const std::string id = "ended000001";
  fake().set_watch(id, "ended");
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { auto s = rig.sink->last(id); return s && s->phase == LivePhase::Ended; }));
  auto s = *rig.sink->last(id);
  EXPECT_EQ(s.chat, ChatAvailability::Off);
  EXPECT_EQ(s.chatNote, "This stream has ended, so there is no live chat to read.");
  EXPECT_EQ(s.title, "Building a synth live \xE2\x80\x94 part 3");
  EXPECT_EQ(s.channelName, "River Synths");
  EXPECT_EQ(s.likes, 512u);
  // The session is over: nothing polls.
  EXPECT_EQ(chat_polls(id), 0u);
  EXPECT_EQ(rig.clock.sleepers(), 0u);
}

TEST(Session, LiveStreamGoesThroughItsPhasesAndDeliversChatInOrderOnce) {
  Rig rig;
  const std::string id = "phases00001";
  fake().set_watch(id, "live");
  fake().queue_chat(id, Response::json(FakeYoutube::chat_answer(
                            id, {FakeYoutube::text_item("m1", "first", 1767225000000000), FakeYoutube::text_item("m2", "second")}, 1,
                            200)));
  fake().queue_chat(id, Response::json(FakeYoutube::chat_answer(
                            id, {FakeYoutube::text_item("m2", "second"), FakeYoutube::text_item("m3", "third")}, 2, 10000,
                            {"m1"})));
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { return rig.sink->chats().size() == 1; }));
  rig.settle(2);
  auto s = *rig.sink->last(id);
  EXPECT_EQ(s.phase, LivePhase::Live);
  EXPECT_EQ(s.chat, ChatAvailability::On);
  EXPECT_EQ(s.diag.chatView, "top chat");
  EXPECT_EQ(s.diag.chatIntervalMs, 1000u);  // 200 clamped to 1000, no empty polls, no spread
  EXPECT_EQ(s.viewers, 1310u);              // the metadata poll's count
  EXPECT_EQ(s.diag.metadataIntervalMs, 10000u);
  auto first = rig.sink->chats()[0];
  EXPECT_TRUE(first.backlog);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].id, "m1");
  EXPECT_EQ(first.messages[0].streamId, id);
  EXPECT_EQ(first.messages[0].ts, 1767225000000u);

  rig.clock.advance(999ms);
  EXPECT_EQ(chat_polls(id), 1u);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.until([&] { return rig.sink->chats().size() == 2; }));
  auto second = rig.sink->chats()[1];
  EXPECT_FALSE(second.backlog);
  ASSERT_EQ(second.messages.size(), 1u);  // m2 was delivered already
  EXPECT_EQ(second.messages[0].id, "m3");
  EXPECT_EQ(second.removedIds, std::vector<std::string>{"m1"});
  auto stored = recent_chat(*rig.reg, 300);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "m2");
  EXPECT_EQ(stored[1].id, "m3");
  rig.settle(2);
  EXPECT_EQ(rig.sink->last(id)->diag.chatIntervalMs, 5000u);  // 10000 clamped to 5000

  // Two metadata answers that say "not live" end the stream; one changes nothing.
  fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, false, 10, 5, 3000)));
  fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, false, 10, 6, 3000)));
  rig.clock.advance(9000ms);  // metadata poll 2 (10 s after the first)
  ASSERT_TRUE(rig.until([&] { return fake().count("/youtubei/v1/updated_metadata") > 0 && rig.clock.sleepers() == 2; }));
  rig.settle(2);
  rig.clock.advance(1000ms);
  rig.settle(2);
  EXPECT_EQ(rig.sink->last(id)->phase, LivePhase::Live);
  rig.clock.advance(3000ms);
  ASSERT_TRUE(rig.until([&] { return rig.sink->last(id)->phase == LivePhase::Ended; }));
  EXPECT_EQ(rig.sink->last(id)->chatNote, "The stream has ended.");
  // The chat loop sees the ended phase at its next pass and turns chat off; then both
  // loops are over.
  ASSERT_TRUE(rig.until([&] {
    rig.clock.advance(1000ms);
    return rig.sink->last(id)->chat == ChatAvailability::Off && rig.clock.sleepers() == 0;
  }));
  EXPECT_EQ(rig.sink->last(id)->phase, LivePhase::Ended);
  EXPECT_EQ(rig.sink->last(id)->chatNote, "The stream has ended.");
}

// A busy chat's polls deliver every batch but tell the pages and plugins of the state only
// when something besides the request counter and the wait's random spread moved: a poll that
// changes nothing else publishes nothing (the stored state still has its figures), and one
// whose planned wait changes publishes once.
TEST(Session, ChatPollsPublishTheStateOnlyWhenItReallyChanged) {
  Rig rig;
  const std::string id = "quietPoll01";
  fake().set_watch(id, "live");
  for (int i = 0; i < 4; ++i) fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, true, 5, i, 30000)));
  // Five polls with a one-second timeout, then two with three seconds.
  const std::uint64_t timeouts[] = {1000, 1000, 1000, 1000, 1000, 3000, 3000};
  for (int n = 0; n < 7; ++n)
    fake().queue_chat(id, Response::json(FakeYoutube::chat_answer(
                              id, {FakeYoutube::text_item("q" + std::to_string(n), "line " + std::to_string(n))}, n + 1,
                              timeouts[n])));
  auto states_of = [&] {
    std::lock_guard l(rig.sink->mu);
    return std::count_if(rig.sink->states.begin(), rig.sink->states.end(),
                         [&](const LiveState& s) { return s.videoId == id; });
  };
  auto stored = [&] {
    for (auto& s : snapshot_states(*rig.reg))
      if (s.videoId == id) return s;
    return LiveState{};
  };
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { return rig.sink->chats().size() == 1; }));
  rig.settle(2);
  const auto after_first = states_of();
  ASSERT_EQ(rig.sink->last(id)->chat, ChatAvailability::On);

  struct Round {
    std::size_t batches;
    long new_states;  // since the first poll's
  };
  // Each poll comes after exactly the wait it planned, spread included, so the spread moves.
  const Round rounds[] = {{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1}, {7, 1}};
  std::uint64_t requests_before = stored().diag.requests;
  for (const auto& r : rounds) {
    auto wait = stored().diag.chatIntervalMs.value_or(0);
    ASSERT_GE(wait, 1000u);
    rig.clock.advance(std::chrono::milliseconds(wait));
    ASSERT_TRUE(rig.until([&] { return rig.sink->chats().size() == r.batches; })) << "poll " << r.batches;
    rig.settle(2);
    EXPECT_EQ(states_of() - after_first, r.new_states) << "after poll " << r.batches;
    auto now = stored();
    EXPECT_GT(now.diag.requests, requests_before) << "the stored state keeps counting";
    requests_before = now.diag.requests;
  }
  // The last published state says the longer wait, and differs from what is stored only in
  // the two figures a poll moves.
  auto shown = *rig.sink->last(id);
  ASSERT_TRUE(shown.diag.chatIntervalMs);
  EXPECT_GE(*shown.diag.chatIntervalMs, 3000u);
  EXPECT_LT(*shown.diag.chatIntervalMs, 3250u);
  auto kept = stored();
  kept.diag.requests = shown.diag.requests;
  kept.diag.chatIntervalMs = shown.diag.chatIntervalMs;
  EXPECT_TRUE(kept == shown);
  EXPECT_EQ(rig.sink->chats().back().messages.at(0).id, "q6");
}

TEST(Session, ChatFailuresBackOffTwoFourEightSixteenThirtySeconds) {
  Rig rig;
  const std::string id = "backoff0001";
  fake().set_watch(id, "live");
  // Metadata waits 30 s between polls, so its wake-ups stay out of the chat schedule's way.
  for (int i = 0; i < 20; ++i) fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, true, 5, i, 30000)));
  for (int i = 0; i < 5; ++i) fake().queue_chat(id, Response::json("{}", 500));
  ASSERT_TRUE(rig.follow(id));
  const int waits[] = {2, 4, 8, 16, 30};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.until([&] { return chat_polls(id) == static_cast<std::size_t>(i + 1); }));
    rig.settle(2);
    auto s = *rig.sink->last(id);
    EXPECT_EQ(s.chat, ChatAvailability::Limited);
    EXPECT_EQ(s.chatNote, "YouTube had a problem answering. Tessoray will try again.");
    rig.clock.advance(std::chrono::seconds(waits[i]) - 1ms);
    rig.settle(2);
    EXPECT_EQ(chat_polls(id), static_cast<std::size_t>(i + 1)) << "after failure " << i + 1;
    rig.clock.advance(1ms);
  }
  ASSERT_TRUE(rig.until([&] { return chat_polls(id) == 6u; }));
  ASSERT_TRUE(rig.until([&] { return rig.sink->last(id)->chat == ChatAvailability::On; }));
  EXPECT_FALSE(rig.sink->last(id)->chatNote);
}

TEST(Session, ChatAnswersThatCantBeReadBackOffAndSayWhy) {
  Rig rig;
  const std::string id = "badChat0001";
  fake().set_watch(id, "live");
  for (int i = 0; i < 20; ++i) fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, true, 5, i, 30000)));
  struct Step {
    Response answer;
    const char* note;
  };
  const Step steps[] = {
      {Response::text("<html>not json</html>"), kUnreadable},
      {Response::json(R"({"continuationContents":{"liveChatContinuation":{"actions":[1,]}}})"), kUnreadable},
      {Response::large(kAnswerLimit + 1, 64 * 1024, true, ' '), kLargeAnswer},
  };
  for (const auto& s : steps) fake().queue_chat(id, s.answer);
  ASSERT_TRUE(rig.follow(id));
  const int waits[] = {2, 4, 8};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.until([&] { return chat_polls(id) == static_cast<std::size_t>(i + 1); }));
    rig.settle(2);
    auto s = *rig.sink->last(id);
    EXPECT_EQ(s.chat, ChatAvailability::Limited) << i;
    EXPECT_EQ(s.chatNote, steps[i].note) << i;
    rig.clock.advance(std::chrono::seconds(waits[i]));
  }
  ASSERT_TRUE(rig.until([&] { return rig.sink->last(id)->chat == ChatAvailability::On; }));
  EXPECT_FALSE(rig.sink->last(id)->chatNote);
}

TEST(Session, RateLimitedChatBacksOffThirtyToOneHundredTwentySeconds) {
  Rig rig;
  const std::string id = "ratelim0001";
  fake().set_watch(id, "live");
  for (int i = 0; i < 20; ++i) fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, true, 5, i, 30000)));
  for (int i = 0; i < 5; ++i) fake().queue_chat(id, Response::json("{}", 429));
  ASSERT_TRUE(rig.follow(id));
  const int waits[] = {30, 60, 90, 120, 120};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.until([&] { return chat_polls(id) == static_cast<std::size_t>(i + 1); }));
    rig.settle(2);
    EXPECT_EQ(rig.sink->last(id)->chatNote,
              "YouTube is limiting requests from this network right now. Tessoray will keep trying, slower.");
    // Advance in steps below the metadata wait so each of its polls settles first.
    auto left = std::chrono::milliseconds(std::chrono::seconds(waits[i])) - 1ms;
    while (left > 0ms) {
      auto step = std::min<std::chrono::milliseconds>(left, 29000ms);
      rig.clock.advance(step);
      left -= step;
      rig.settle(2);
    }
    EXPECT_EQ(chat_polls(id), static_cast<std::size_t>(i + 1)) << "after failure " << i + 1;
    rig.clock.advance(1ms);
  }
  ASSERT_TRUE(rig.until([&] { return chat_polls(id) == 6u; }));
}

TEST(Session, RefusedContinuationTwiceRereadsTheWatchPage) {
  Rig rig;
  const std::string id = "refused0001";
  fake().set_watch(id, "live");
  for (int i = 0; i < 20; ++i) fake().queue_metadata(id, Response::json(FakeYoutube::metadata_answer(id, true, 5, i, 30000)));
  fake().queue_chat(id, Response::json("{}", 404));
  fake().queue_chat(id, Response::json("{}", 404));
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { return chat_polls(id) == 1u; }));
  rig.settle(2);
  // The first refusal counts as a failure: 2 s back-off.
  EXPECT_EQ(rig.sink->last(id)->chatNote, "YouTube couldn't find that.");
  rig.clock.advance(2s);
  // The second refusal reads the watch page again and polls its continuation at once.
  ASSERT_TRUE(rig.until([&] { return chat_polls(id) == 3u; }));
  EXPECT_EQ(watch_reads(id), 2u);
  ASSERT_TRUE(rig.until([&] { return rig.sink->last(id)->chat == ChatAvailability::On; }));
}

TEST(Session, ThirdUnreadableMetadataAnswerForgetsTheKeys) {
  Rig rig;
  const std::string id = "keysGone001";
  fake().set_watch(id, "live");
  for (int i = 0; i < 3; ++i) fake().queue_metadata(id, Response::text("<html>not json</html>"));
  for (int i = 0; i < 40; ++i) fake().queue_chat(id, Response::json(FakeYoutube::chat_answer(id, {}, i + 1, 5000)));
  const auto embeds = fake().count("/embed/");
  auto metadata_polls = [&] {
    std::size_t n = 0;
    for (auto& r : fake().requests("/youtubei/v1/updated_metadata"))
      if (r.body.find(id) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(rig.follow(id));
  ASSERT_TRUE(rig.until([&] { return metadata_polls() == 1u; }));
  rig.settle(2);
  EXPECT_EQ(rig.sink->last(id)->diag.lastError, "YouTube sent an answer Tessoray couldn't read.");
  for (auto wait : {2s, 4s}) {  // the second and third failures
    rig.clock.advance(wait);
    rig.settle(2);
  }
  ASSERT_TRUE(rig.until([&] { return metadata_polls() == 3u; }));
  rig.settle(2);
  // The watch page's keys served until now; the next call scrapes them again.
  EXPECT_EQ(fake().count("/embed/"), embeds);
  rig.clock.advance(8s);
  // (Both loops may find the cache empty at once; each then fetches the embed page.)
  ASSERT_TRUE(rig.until([&] { return fake().count("/embed/") >= embeds + 1; }));
  rig.settle(2);
  EXPECT_FALSE(rig.sink->last(id)->diag.lastError);
}

TEST(Innertube, EachExchangeReadInFullIsCountedInTheAppsTraffic) {
  fake();
  util::VirtualClock clock;
  auto http = util::HttpClient::create(youtube_http_options());
  ASSERT_TRUE(http);
  auto traffic = std::make_shared<stats::TrafficCounters>();
  InnertubeClient c(*http, clock, traffic);
  const std::string id = "trafficvid1";
  const std::string answer = FakeYoutube::metadata_answer(id, true, 7, 1, 5000);
  fake().queue_metadata(id, Response::json(answer));
  auto& t = *traffic;
  boost::asio::io_context io;
  std::optional<std::expected<json::value, YoutubeError>> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    json::object body{{"videoId", id}};
    auto op = innertube::post(c, "updated_metadata", std::move(body));
    got = co_await std::move(op);
  }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  // Two exchanges: the page the keys come from, then the call itself with its JSON body.
  auto posted = fake().requests("/youtubei/v1/updated_metadata");
  ASSERT_FALSE(posted.empty());
  const auto page = fakes::youtube_fixture("embed.html");
  EXPECT_EQ(t.requests.load(), 2u);
  EXPECT_EQ(t.sentBytes.load(), 500u + 500u + posted.back().body.size());
  EXPECT_EQ(t.receivedBytes.load(), 500u + page.size() + 500u + answer.size());
  EXPECT_EQ(c.requests(), 2u);
}

TEST(Registry, EightStreamsAtMostEvenWhenAddsRace) {
  Rig rig;
  for (int i = 0; i < 12; ++i) fake().set_watch("race0000" + std::to_string(100 + i), "upcoming");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      auto r = rig.follow("race0000" + std::to_string(100 + i), kFollowLimit);
      if (r) ++ok;
      else if (r.error() == "Tessoray follows up to 8 streams at once. Stop one to add another.") ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(snapshot_states(*rig.reg).size(), 8u);
  // A stream already followed is answered even at the limit; the simulator is not counted.
  std::string followed;
  {
    std::lock_guard l(rig.reg->mu);
    followed = rig.reg->order.front();
  }
  EXPECT_TRUE(rig.follow(followed, kFollowLimit));
  simulator_entry(*rig.reg, *rig.sink, 1);
  remove_stream(*rig.reg, rig.sink, followed);
  EXPECT_TRUE(rig.follow("fresh000001", kFollowLimit));
  auto ninth = rig.follow("fresh000002", kFollowLimit);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "Tessoray follows up to 8 streams at once. Stop one to add another.");
}

TEST(Registry, PushChatKeepsThreeHundredAndAppliesRemovalsToStoredOnly) {
  Rig rig;
  auto token = simulator_entry(*rig.reg, *rig.sink, 1);
  ChatBatch big;
  big.videoId = kSimulatorId;
  for (int i = 0; i < 400; ++i) {
    ChatMessage m;
    m.id = "s" + std::to_string(i);
    m.ts = static_cast<std::uint64_t>(i);
    big.messages.push_back(m);
  }
  ASSERT_TRUE(push_chat(*rig.reg, *rig.sink, kSimulatorId, token, big));
  EXPECT_EQ(rig.sink->chats().back().messages.size(), 400u);
  auto kept = recent_chat(*rig.reg, 1000);
  ASSERT_EQ(kept.size(), 300u);
  EXPECT_EQ(kept.front().id, "s100");
  ChatBatch rm;
  rm.videoId = kSimulatorId;
  rm.removedIds = {"s100", "new"};
  ChatMessage fresh;
  fresh.id = "new";
  fresh.ts = 1000;
  rm.messages.push_back(fresh);
  ASSERT_TRUE(push_chat(*rig.reg, *rig.sink, kSimulatorId, token, rm));
  kept = recent_chat(*rig.reg, 1000);
  EXPECT_EQ(kept.front().id, "s101");
  EXPECT_EQ(kept.back().id, "new");
  EXPECT_FALSE(push_chat(*rig.reg, *rig.sink, kSimulatorId, token + 1, rm));
  auto before = rig.sink->states.size();
  remove_stream(*rig.reg, rig.sink, kSimulatorId);
  remove_stream(*rig.reg, rig.sink, kSimulatorId);
  EXPECT_EQ(rig.sink->states.size(), before + 1);
  EXPECT_EQ(rig.sink->states.back().phase, LivePhase::Idle);
  EXPECT_FALSE(push_chat(*rig.reg, *rig.sink, kSimulatorId, token, rm));
}

}  // namespace tessoray::live

namespace tessoray::live {

// The stored chat reuses the slots of the messages it lets go (a ring once full, and the
// slots removals empty): many rounds of pushes and removals, of every size and at every
// place in the ring, must leave exactly what a plain list of the newest 300 would hold.
TEST(Registry, StoredChatMatchesAPlainListOverManyRounds) {
  Rig rig;
  auto token = simulator_entry(*rig.reg, *rig.sink, 1);
  std::deque<ChatMessage> model;
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  int made = 0;
  for (int round = 0; round < 120; ++round) {
    ChatBatch b;
    b.videoId = kSimulatorId;
    // Mostly small polls, now and then one past the store's size.
    std::uint32_t n = round % 17 == 5 ? 310 + next(40) : next(60);
    for (std::uint32_t i = 0; i < n; ++i) {
      ChatMessage m;
      m.id = "m" + std::to_string(made++);
      m.ts = static_cast<std::uint64_t>(made);
      m.author.id = "UC" + std::to_string(next(25));
      m.author.name = std::string(next(40), 'n');  // long and short names: reused capacity must not leak
      if (next(3) == 0) m.headline = "h" + std::to_string(made);
      if (next(2) == 0) m.parts.push_back(ChatPart::of_text(std::string(next(30), 't')));
      b.messages.push_back(std::move(m));
    }
    if (!model.empty() && next(3) == 0) b.removedIds.push_back(model[next(static_cast<std::uint32_t>(model.size()))].id);
    if (!model.empty() && next(4) == 0) b.removedIds.push_back(model.back().id);
    if (next(6) == 0) b.removedAuthors.push_back("UC" + std::to_string(next(25)));
    ASSERT_TRUE(push_chat(*rig.reg, *rig.sink, kSimulatorId, token, b));
    std::erase_if(model, [&](const ChatMessage& m) {
      return std::find(b.removedIds.begin(), b.removedIds.end(), m.id) != b.removedIds.end() ||
             std::find(b.removedAuthors.begin(), b.removedAuthors.end(), m.author.id) != b.removedAuthors.end();
    });
    for (const auto& m : b.messages) model.push_back(m);
    while (model.size() > kChatKeep) model.pop_front();
    auto kept = recent_chat(*rig.reg, 1000);
    ASSERT_EQ(kept.size(), model.size()) << "round " << round;
    ASSERT_TRUE(std::equal(kept.begin(), kept.end(), model.begin())) << "round " << round;
  }
}

}  // namespace tessoray::live
