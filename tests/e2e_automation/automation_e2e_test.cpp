// Chat actions at work in the real program: signed in through the cloud stand-in, following a
// stream on the fake YouTube server with the fake OBS connected, a "!hype" flow runs once and its
// cooldown holds the second "!hype", a Super Chat over the flow's minimum switches the fake OBS's
// scene, and the action log shows both; the Chat Actions, Autopilot, Beta Lab and Marketplace
// screens are photographed into the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cloud_fake.hpp"
#include "fake_obs.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using fakes::FakeYoutube;
using fakes::Response;

const std::string kVideo = "autoE2eVid1";
const std::string kAnn = "UCannannannannannannann1";
const std::string kBob = "UCbobbobbobbobbobbobbob1";
const std::uint64_t kT0 = 1'767'225'600'000;

std::string line(const char* renderer, const std::string& id, const std::string& channel, const std::string& name,
                 std::uint64_t ts_ms, const std::string& text, json::object extra = {}) {
  json::object r{{"id", id},
                 {"authorName", json::object{{"simpleText", name}}},
                 {"authorExternalChannelId", channel},
                 {"timestampUsec", std::to_string(ts_ms * 1000)},
                 {"message", json::object{{"runs", json::array{json::object{{"text", text}}}}}}};
  for (auto& kv : extra) r[kv.key()] = kv.value();
  return json::serialize(json::object{{renderer, r}});
}

// The flows as the Chat Actions page keeps them: "!hype" counts once per ten minutes, a Super Chat
// of 5 or more switches to the "Thanks" scene.
const char* kFlows = R"({"state":{"flows":[
 {"id":"hype","name":"Hype","enabled":true,"trigger":{"kind":"command","command":"!hype"},
  "conditions":{"role":"anyone","userCooldown":0,"globalCooldown":600,"pointsCost":0},
  "actions":[{"kind":"counter","name":"hypes","op":"add","value":1}]},
 {"id":"thanks","name":"Thanks","enabled":true,"trigger":{"kind":"superChat","min":5},
  "conditions":{"role":"anyone","userCooldown":0,"globalCooldown":0,"pointsCost":0},
  "actions":[{"kind":"scene","scene":"Thanks","flash":0}]}]},"version":1})";

std::string follow_sidebar(const std::string& route) {
  return "const a = document.querySelector('nav.sidebar a[href=\"" + route + "\"]'); if (!a) return false; a.click(); return true;";
}

class AutomationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSORAY_HAVE_PAGES
    GTEST_SKIP() << "web/dist was missing when the build was configured: the program carries only its built-in "
                    "pages. Build the pages (cd web && npm ci && npm run build) and configure again.";
#endif
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
    secrets::remove("obs-password");
    setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    setenv("TESSORAY_YOUTUBE_ORIGIN", youtube.origin().c_str(), 1);
    setenv("TESSORAY_OPENER", ("record:" + (dir / "opened.txt").string()).c_str(), 1);
    setenv("TESSORAY_APP_DATA", (dir / "data").c_str(), 1);
    setenv("TESSORAY_WEBVIEW_DATA", (dir / "profile").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    obs.set_scenes({"Main", "Thanks", "Ending"}, "Main");
  }
  void TearDown() override {
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
    secrets::remove("obs-password");
  }
  std::string page_text(Program& app) {
    return json::serialize(app.eval("main", "return location.pathname + ' | ' + document.body.innerText"));
  }

  fakes::CloudFake cloud;
  FakeYoutube youtube;
  fakes::FakeObs obs;
  TempDir dir;
};

TEST_F(AutomationE2e, AHypeFlowItsCooldownAndASuperChatSceneSwitch) {
  youtube.set_watch(kVideo, "live");
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(kVideo, {}, 1, 500)));

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // The flows go in as the page keeps them; the frame reads them when it starts again.
  ASSERT_EQ(app.eval("main", "localStorage.setItem('tyx.chat-actions', " + json::serialize(json::value(kFlows)) +
                                 "); localStorage.setItem('tyx.tour.v1', '{\"state\":{\"finished\":[\"sidebar\"]},\"version\":1}');"
                                 " setTimeout(() => location.reload(), 50); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('nav.sidebar a[href=\"/chat-actions/\"]') && "
                                    "!!localStorage.getItem('tyx.chat-actions')"));
  auto connected = app.eval("main", "return (await window.tessoray.invoke('obs_connect', {host: '127.0.0.1', port: " +
                                        std::to_string(obs.port()) + ", password: null})).status");
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state')).status === 'connected'"))
      << json::serialize(connected);
  ASSERT_EQ(app.eval("main", "return (await window.tessoray.invoke('live_add', {input: '" + kVideo + "'})).phase"),
            "connecting");

  // Two "!hype" lines and a Super Chat of $10.
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(
                                 kVideo,
                                 {line("liveChatTextMessageRenderer", "c1", kAnn, "@Ann", kT0 + 1000, "!hype"),
                                  line("liveChatTextMessageRenderer", "c2", kBob, "@Bob", kT0 + 2000, "!hype now"),
                                  line("liveChatPaidMessageRenderer", "c3", kBob, "@Bob", kT0 + 3000, "thanks!",
                                       {{"purchaseAmountText", json::object{{"simpleText", "$10.00"}}}})},
                                 2, 500)));

  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state')).currentScene === 'Thanks'", 600))
      << page_text(app);
  EXPECT_EQ(obs.current_scene(), "Thanks");
  ASSERT_EQ(app.eval("main", follow_sidebar("/chat-actions/")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('[aria-label=\"Action log\"] li').length === 2"))
      << page_text(app);
  auto log = std::string(app.eval("main", "return document.querySelector('[aria-label=\"Action log\"]').innerText").as_string());
  EXPECT_NE(log.find("Hype for @Ann"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hype for @Bob"), std::string::npos) << log;  // held by the cooldown
  EXPECT_NE(log.find("Thanks for @Bob"), std::string::npos) << log;
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.chat-action-counters')).state.counters.hypes"), 1);
  EXPECT_TRUE(app.snapshot("main", shot("chat-actions")));

  for (const auto& [route, name] : std::vector<std::pair<std::string, std::string>>{
           {"/autopilot/", "autopilot"}, {"/beta/", "beta-lab"}, {"/overlays/", "marketplace"}}) {
    ASSERT_EQ(app.eval("main", follow_sidebar(route)), true);
    ASSERT_TRUE(app.wait_true("main", "location.pathname === '" + route + "' && !!document.querySelector('main h1')"))
        << page_text(app);
    EXPECT_TRUE(app.snapshot("main", shot(name)));
  }
  EXPECT_EQ(app.close_and_wait(), 0);
}

std::string click_in(const std::string& scope, const std::string& text) {
  return "const b = [...document.querySelectorAll(" + json::serialize(json::value(scope + " button")) +
         ")].find(b => b.textContent === " + json::serialize(json::value(text)) + "); if (!b) return false; b.click(); return true;";
}

TEST_F(AutomationE2e, AMarketplaceItemIsAddedAndUsedAndTheCloudCopyRoundTrips) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));

  // The stand-in's catalogue: an item goes into the inventory, then runs as the goal widget.
  ASSERT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-item=\"neon-goal\"] img')")) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-item=\"neon-goal\"]", "Add")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[role=status]')?.textContent === 'Neon goal bar is in your inventory.'"))
      << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-item=\"neon-goal\"]", "Use")), true);
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('[role=status]')?.textContent ?? '').includes('is on as your Goal widget')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.runtime.v1') ?? '{}').state?.overlays?.['widget:goal']?.running ?? "
                             "JSON.parse(localStorage.getItem('tyx.runtime.v1') ?? '{}').overlays?.['widget:goal']?.running"),
            true);
  EXPECT_TRUE(app.snapshot("main", shot("marketplace-used")));

  // The cloud copy: sent from the settings, changed here, taken back, and the page reloads with it.
  ASSERT_EQ(app.eval("main", "localStorage.setItem('tyx.chat-action-counters', '{\"state\":{\"counters\":{\"wins\":7}},\"version\":1}'); return true;"), true);
  ASSERT_EQ(app.eval("main", follow_sidebar("/settings/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/settings/'"));
  ASSERT_EQ(app.eval("main", "location.hash = 'data'; return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"cloud-copy\"]')")) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"cloud-copy\"]", "Copy to my account")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=\"cloud-copy\"] [role=status]')?.textContent === 'Copied to your account.'"))
      << page_text(app);
  auto kept = app.eval("main", "return (await window.tessoray.invoke('api_request', {req: {method: 'GET', path: '/api/v1/sync?data=1', body: null}})).body.data['tyx.chat-action-counters']");
  EXPECT_EQ(kept, "{\"state\":{\"counters\":{\"wins\":7}},\"version\":1}");
  ASSERT_EQ(app.eval("main", "localStorage.setItem('tyx.chat-action-counters', 'changed here'); return true;"), true);
  ASSERT_EQ(app.eval("main", click_in("[data-card=\"cloud-copy\"]", "Take my account's copy")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[role=alertdialog]')"));
  ASSERT_EQ(app.eval("main", click_in("[role=alertdialog]", "Take it")), true);
  ASSERT_TRUE(app.wait_true("main", "localStorage.getItem('tyx.chat-action-counters') === '{\"state\":{\"counters\":{\"wins\":7}},\"version\":1}'"))
      << page_text(app);
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
