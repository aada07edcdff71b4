// Through the runner program: channel lookups and follows against the fake YouTube server,
// and the chat batches a page receives, in order and without repeats.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <set>

#include "fake_youtube.hpp"
#include "test_support.hpp"

namespace tessoray::live {
namespace json = boost::json;
using fakes::FakeYoutube;
using fakes::Response;

// Runs one scripted session of the runner program against the fake server, then checks the answers
// and events it recorded. The script looks up one channel in two ways, follows two streams, steps
// a virtual clock so chat is polled again, takes a snapshot and stops. The checks run after the
// program has exited, so they read the whole event log rather than waiting on it.
TEST(LiveRunner, FollowByLinkAndFindByHandleAndChannel) {
  FakeYoutube fake;
  // Set before the runner starts, because it has to find the fake server's address in its
  // environment.
  setenv("TESSORAY_YOUTUBE_ORIGIN", fake.origin().c_str(), 1);
  const std::string a = "runnerLive1", b = "liveStream1";
  fake.set_watch(a, "live");
  fake.set_watch(b, "live");
  fake.queue_chat(a, Response::json(FakeYoutube::chat_answer(
                         a, {FakeYoutube::text_item("a1", "one"), FakeYoutube::text_item("a2", "two")}, 1, 1000)));
  // Repeats a2 on purpose, so the run has a duplicate to drop.
  fake.queue_chat(a, Response::json(FakeYoutube::chat_answer(
                         a, {FakeYoutube::text_item("a2", "two"), FakeYoutube::text_item("a3", "three")}, 2, 1000)));
  fake.queue_chat(a, Response::json(FakeYoutube::chat_answer(a, {FakeYoutube::text_item("a4", "four")}, 3, 1000)));
  test::TempDir dir;
  // wait_ms lets network work finish in real time, while advance_ms moves only the virtual clock.
  // Each 1500 ms step outlasts the 1000 ms the chat answers ask for, so the two steps bring the
  // second and third answers. The snapshot comes before the stop, while the stream is still live.
  auto r = test::run_runner(
      {"--app-data", (dir / "data").string(), "--virtual-clock"},
      {R"({"id":1,"cmd":"live_channel","args":{"input":"@riversynths"}})",
       R"({"id":2,"cmd":"live_channel","args":{"input":"https://www.youtube.com/channel/UCa1b2c3d4e5f6g7h8i9j0kL"}})",
       R"({"id":3,"cmd":"live_add","args":{"input":"https://www.youtube.com/watch?v=runnerLive1"}})",
       R"({"id":4,"cmd":"live_add","args":{"input":"https://youtu.be/liveStream1"}})",
       R"({"wait_ms":1500})", R"({"advance_ms":1500})", R"({"wait_ms":800})", R"({"advance_ms":1500})",
       R"({"wait_ms":800})", R"({"id":5,"cmd":"live_snapshot"})", R"({"id":6,"cmd":"live_stop"})",
       R"({"advance_ms":200000})", R"({"wait_ms":500})"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  for (int id : {1, 2}) {
    auto ans = r.answer(id);
    ASSERT_TRUE(ans) << id;
    ASSERT_EQ(ans->at("ok"), true) << json::serialize(*ans);
    EXPECT_EQ(ans->at("result").at("channel").at("id"), "UCa1b2c3d4e5f6g7h8i9j0kL");
    EXPECT_EQ(ans->at("result").at("streams").as_array().at(0).at("videoId"), "liveStream1");
  }
  for (int id : {3, 4}) {
    auto ans = r.answer(id);
    ASSERT_TRUE(ans) << id;
    ASSERT_EQ(ans->at("ok"), true) << json::serialize(*ans);
    EXPECT_EQ(ans->at("result").at("phase"), "connecting");
  }
  std::vector<std::string> order;
  std::set<std::string> seen;
  bool first = true;
  for (const auto& e : r.events("live://chat")) {
    const auto& p = e.at("payload").as_object();
    // Skipping the other stream before touching the flag keeps "first" about this stream's batches
    // alone.
    if (p.at("videoId") != json::value(a)) continue;
    EXPECT_EQ(p.at("backlog").as_bool(), first);
    first = false;
    for (const auto& m : p.at("messages").as_array()) {
      std::string id(m.at("id").as_string());
      EXPECT_TRUE(seen.insert(id).second) << "delivered twice: " << id;
      order.push_back(id);
      EXPECT_EQ(m.at("streamId"), json::value(a));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  auto snap = r.answer(5);
  ASSERT_TRUE(snap);
  const auto& states = snap->at("result").at("states").as_array();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].at("phase"), "live");
  EXPECT_EQ(states[0].at("title"), "Building a synth live \xE2\x80\x94 part 3 (soldering)");
  // Five messages were queued and one was a repeat, which leaves four.
  EXPECT_EQ(snap->at("result").at("messages").as_array().size(), 4u);
  bool idle = false;
  for (const auto& e : r.events("live://state"))
    if (e.at("payload").at("phase") == "idle" && e.at("payload").at("videoId") == json::value(a)) idle = true;
  EXPECT_TRUE(idle);
}

}  // namespace tessoray::live
