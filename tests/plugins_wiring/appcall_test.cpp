// Calls into the app: the waiting limit, answers with results and errors, answers meant for
// an earlier run, and calls the pages never answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../plugins/harness.hpp"
#include "plugins/runtime/appcall.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using plugins::appcall::app_call;

struct CallHarness : PluginHarness {
  std::uint64_t token = 0;
  CallHarness() {
    start_main("function cb(...) local t = {} for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end "
               "log.info('answer ' .. table.concat(t, ' ')) end");
    wait_loaded();
    run_on_thread([&](plugins::PluginContext& ctx) { token = ctx.run_token; });
  }
  void run_on_thread(std::function<void(plugins::PluginContext&)> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    run->send(plugins::msg::Task{[fn, done, p = platform](plugins::PluginContext& ctx) {
      fn(ctx);
      done->store(true);
      p->emit("test://task", nullptr);
    }});
    platform->wait_emitted([&](auto&) { return done->load(); });
  }
  // An app call from the plugin's thread with the global `cb` as its callback.
  std::expected<std::uint64_t, std::string> call(const std::string& kind, bool with_callback = true) {
    std::expected<std::uint64_t, std::string> out = std::unexpected(std::string("not run"));
    run_on_thread([&](plugins::PluginContext& ctx) {
      plugins::LuaRef cb;
      if (with_callback) {
        lua_getglobal(ctx.L, "cb");
        cb = plugins::LuaRef::take(ctx.L);
      }
      out = app_call(ctx, kind, json::object{{"text", "hi"}}, std::move(cb));
    });
    return out;
  }
  void answer(std::uint64_t id, plugins::Outcome result, std::optional<std::uint64_t> run_no) {
    run->send(plugins::msg::Callback{std::move(result), id, run_no});
    run->queue().wait_idle(5s);
  }
};

TEST(AppCalls, TheWaitingLimitAndAnswers) {
  CallHarness h;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = h.call("tts.say", i % 2 == 0);
    ASSERT_TRUE(id) << i << ": " << id.error();
    ids.push_back(*id);
  }
  auto refused = h.call("tts.say");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), plugins::appcall::kTooMany);
  // The event carries the run, so the answer can say which run it is for.
  auto calls = h.platform->emitted();
  std::size_t sent = 0;
  for (auto& e : calls)
    if (e.event == "plugin://call") {
      ++sent;
      EXPECT_EQ(e.payload.at("run"), h.token);
      EXPECT_EQ(e.payload.at("plugin"), "test-plugin");
      EXPECT_EQ(e.payload.at("kind"), "tts.say");
    }
  EXPECT_EQ(sent, 16u);

  h.answer(ids[0], json::value(nullptr), h.token);
  EXPECT_TRUE(h.wait_message("answer nil"));
  h.answer(ids[2], std::unexpected(std::string("no voice")), std::nullopt);
  EXPECT_TRUE(h.wait_message("answer nil no voice"));
  // An answer for an earlier run with the same request id is dropped and frees nothing.
  h.answer(ids[4], json::value("stale"), h.token + 1000);
  EXPECT_FALSE(h.has_line("answer stale"));
  ASSERT_TRUE(h.call("tts.say"));
  ASSERT_TRUE(h.call("tts.say"));
  EXPECT_FALSE(h.call("tts.say"));
  // The entry of that request still waits for its own answer.
  h.answer(ids[4], json::value("fresh"), h.token);
  EXPECT_TRUE(h.wait_message("answer fresh"));
}

TEST(AppCalls, UnansweredCallsEnd) {
  CallHarness h;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(h.call("clipboard.copy"));
  EXPECT_FALSE(h.call("clipboard.copy"));
  h.advance(std::chrono::duration_cast<std::chrono::milliseconds>(plugins::appcall::kAnswerWait) - 1000ms, 1000ms);
  EXPECT_FALSE(h.has_line(std::string("answer nil ") + plugins::appcall::kNoAnswer));
  h.advance(2000ms, 1000ms);
  EXPECT_TRUE(h.wait_message(std::string("answer nil ") + plugins::appcall::kNoAnswer));
  EXPECT_TRUE(h.call("clipboard.copy"));
}

TEST(AppCalls, NotificationsTakeNoEntry) {
  CallHarness h;
  for (int i = 0; i < 20; ++i)
    h.run_on_thread([](plugins::PluginContext& ctx) { plugins::appcall::app_notify(ctx, "overlay.fx", json::object{}); });
  std::size_t zero = 0;
  for (auto& e : h.platform->emitted())
    if (e.event == "plugin://call" && e.payload.at("id") == 0) ++zero;
  EXPECT_EQ(zero, 20u);
  EXPECT_TRUE(h.call("overlay.fx"));
}

}  // namespace
}  // namespace tessoray::test
