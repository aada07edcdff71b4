// Through the runner program, against the fake YouTube server: a followed stream's chat files
// its authors and, once earning is on, pays them; a restart reads the same books back.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "fake_youtube.hpp"
#include "test_support.hpp"

namespace tessoray::points {
namespace {
namespace json = boost::json;
using fakes::FakeYoutube;
using fakes::Response;

std::string item(const char* renderer, const std::string& id, const std::string& channel, const std::string& name,
                 std::uint64_t ts_ms, json::object extra = {}) {
  return FakeYoutube::viewer_item(renderer, id, channel, name, ts_ms, "hi", extra);
}
std::string text(const std::string& id, const std::string& channel, const std::string& name, std::uint64_t ts) {
  return item("liveChatTextMessageRenderer", id, channel, name, ts);
}

const std::string kAnn = "UCannannannannannannann1";
const std::string kBob = "UCbobbobbobbobbobbobbob1";
// Also the channel of the backlog line, there under the name "@Old". If the backlog were counted,
// Cy would show three messages and a first_seen of t0, so the checks on Cy would fail.
const std::string kCy = "UCcycycycycycycycycycy01";

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lets the checks find entries by id, whatever the order of the list. Two entries with the same id
// would collapse into one, the later replacing the earlier, so a size taken from the map counts
// distinct ids.
std::map<std::string, json::value> by_id(const json::value& list, const char* key) {
  std::map<std::string, json::value> out;
  for (const auto& e : list.as_array()) out[std::string(e.at(key).as_string())] = e;
  return out;
}

TEST(PointsRunner, ChatFilesViewersPaysThemOnceEarningIsOnAndARestartReadsTheBooksBack) {
  FakeYoutube fake;
  // Set before run_runner, so that the runner program inherits it and talks to the fake server.
  setenv("TESSORAY_YOUTUBE_ORIGIN", fake.origin().c_str(), 1);
  const std::string v = "pointsLive1";
  const std::uint64_t t0 = 1'700'000'000'000;
  fake.set_watch(v, "live");
  // The first answer is the backlog: it is shown, but nobody is filed or paid for it.
  fake.queue_chat(v, Response::json(FakeYoutube::chat_answer(v, {text("b1", kCy, "@Old", t0)}, 1, 1000)));
  fake.queue_chat(v, Response::json(FakeYoutube::chat_answer(
                         v, {text("c1", kAnn, "@Ann", t0 + 1000), text("c2", kBob, "@Bob", t0 + 2000)}, 2, 1000)));
  // This answer is meant for after earning is on: each of the three channels has a line here, so
  // each ends with a wallet.
  fake.queue_chat(
      v, Response::json(FakeYoutube::chat_answer(
             v,
             {text("c3", kAnn, "@Ann", t0 + 3000),
              item("liveChatPaidMessageRenderer", "c4", kBob, "@Bob", t0 + 4000,
                   {{"purchaseAmountText", json::object{{"simpleText", "$5.00"}}}}),
              text("c5", kCy, "@Cy", t0 + 5000), text("c6", kCy, "@Cy", t0 + 6000)},
             3, 1000)));
  test::TempDir dir;
  auto data = (dir / "data").string();
  // The steps run in order. The first advance brings in the unpaid chat, and awaiting answer 2
  // makes sure the rules are set before the second advance brings in the chat that pays. Both
  // lists are asked for before live_stop, and the last await keeps the runner going until the stop
  // is answered.
  auto r = test::run_runner(
      {"--app-data", data, "--virtual-clock"},
      {R"({"id":1,"cmd":"live_add","args":{"input":"https://www.youtube.com/watch?v=pointsLive1"}})",
       R"({"wait_ms":1500})", R"({"advance_ms":1500})", R"({"wait_ms":800})",
       R"({"id":2,"cmd":"points_set_rules","args":{"rules":{"enabled":true,"name":"Gems"}}})", R"({"await":2})",
       R"({"advance_ms":1500})", R"({"wait_ms":800})",
       R"({"id":3,"cmd":"viewers_list","args":{}})", R"({"id":4,"cmd":"points_list","args":{}})",
       R"({"id":5,"cmd":"live_stop"})", R"({"await":5})"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Checks that an answer exists before looking into it, so a missing one fails with its id.
  for (int id : {1, 2, 3, 4, 5}) ASSERT_TRUE(r.answer(id) && r.answer(id)->at("ok").as_bool()) << id;

  auto viewers = r.answer(3)->at("result");
  EXPECT_EQ(viewers.at("count"), 3);
  auto regulars = by_id(viewers.at("viewers"), "id");
  EXPECT_EQ(regulars.at(kAnn).at("messages"), 2);
  EXPECT_EQ(regulars.at(kAnn).at("name"), "@Ann");
  EXPECT_EQ(regulars.at(kAnn).at("last_stream"), json::value(v));
  // The time comes from the chat line itself, not from the runner's virtual clock.
  EXPECT_EQ(regulars.at(kAnn).at("first_seen"), t0 + 1000);
  EXPECT_EQ(regulars.at(kBob).at("super_chats"), 1);
  EXPECT_EQ(regulars.at(kCy).at("messages"), 2);  // the backlog line of @Old never counted
  EXPECT_EQ(regulars.at(kCy).at("first_seen"), t0 + 5000);

  auto points = r.answer(4)->at("result");
  EXPECT_EQ(points.at("rules").at("name"), "Gems");
  auto wallets = by_id(points.at("accounts"), "id");
  ASSERT_EQ(wallets.size(), 3u) << json::serialize(points);
  // Lines before earning was on paid nothing; Cy's second line was inside the cool-down.
  EXPECT_EQ(wallets.at(lower(kAnn)).at("points"), 5);
  // All of it is from the $5.00 Super Chat in the third answer; Bob's earlier text line came
  // before earning was on. At 200 against 5 and 5, Bob ranks first.
  EXPECT_EQ(wallets.at(lower(kBob)).at("points"), 200);
  EXPECT_EQ(wallets.at(lower(kBob)).at("rank"), 1);
  EXPECT_EQ(wallets.at(lower(kCy)).at("points"), 5);

  // What was written before the runner ended is what the next start reads.
  auto again = test::run_runner({"--app-data", data, "--virtual-clock"},
                                {R"({"id":1,"cmd":"viewers_list","args":{}})", R"({"id":2,"cmd":"points_list","args":{}})",
                                 R"({"await":2})"});
  ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
  // Compares the whole results, so counts, ranks and the "Gems" rules must survive as well as the
  // balances. This run follows no stream, so what it lists comes from the data folder.
  EXPECT_EQ(again.answer(1)->at("result"), viewers);
  EXPECT_EQ(again.answer(2)->at("result"), points);
}

}  // namespace
}  // namespace tessoray::points
