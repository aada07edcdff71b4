// The Settings tabs that work with the account and the plugins, in the real program with the real
// pages against the cloud stand-in and the fake YouTube: the AI activity with a plugin's finished
// question and a running one cancelled from the list; a currency chosen there, after which a
// plugin's money.format and money.convert write and convert in it; developer mode switched on
// and the followed stream's diagnostics shown; the AI's language, tone and captions' translation
// chosen and carried by the plugin's next question; every tab opened without a placeholder.
// Screenshots of the tabs at the window's usual size and its smallest go to the build folder.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <sstream>
#include <string>

#include "cloud_fake.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

constexpr const char* kPlugin = R"LUA(
got = {}
function keep(name)
  return function(result, err) got[name] = err and ("error: " .. err) or result end
end
)LUA";

const std::string kVideo = "e2eSettings";

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

// The X window showing the main window's page: the program's visible window of the page's size.
class SettingsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
    install_enabled_plugins(dir / "data", {{"wallet", {"ai", "stream.read"}, kPlugin, {{"name", "Wallet"}, {"main", "main.lua"}}}});
    youtube.set_watch(kVideo, "live");
    youtube.queue_chat(kVideo, fakes::Response::json(fakes::FakeYoutube::chat_answer(kVideo, {}, 1, 100)));
  }
  void TearDown() override { forget_sign_in(); }

  fakes::CloudFake cloud;
  fakes::FakeYoutube youtube;
  TempDir dir;
};

// Lua in the plugin through its console; what it gave, as the console writes it.
std::string lua(Program& app, const std::string& code) {
  auto r = app.eval("main", "const r = await window.tessoray.invoke('plugin_eval', {id: 'wallet', code: " + q(code) +
                                "}); return r.ok ? r.output : 'error: ' + JSON.stringify(r);");
  return r.is_string() ? std::string(r.as_string()) : json::serialize(r);
}
// Waits until the Lua expression gives `want` (the pages mirror their data a moment after a change).
bool lua_gives(Program& app, const std::string& code, const std::string& want) {
  return app.wait_true("main", "(await window.tessoray.invoke('plugin_eval', {id: 'wallet', code: " + q(code) + "})).output === " + q(want));
}

// A script that clicks the button with exactly this text inside `scope`; returns whether there was one.
std::string click_in(const std::string& scope, const std::string& text) {
  return "const b = [...document.querySelectorAll(" + q(scope + " button") + ")].find(b => b.textContent.trim() === " + q(text) +
         "); if (!b) return false; b.click(); return true;";
}

std::string last_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// Sets a select (found by its label's text) the way React hears it.
std::string set_labelled(const std::string& label, const std::string& value) {
  return "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === " + q(label) +
         "); const c = l && document.getElementById(l.htmlFor); if (!(c instanceof HTMLSelectElement)) return false;"
         " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(c, " + q(value) + ");"
         " c.dispatchEvent(new Event('change', {bubbles: true})); return true;";
}

std::string open_tab(const std::string& label) {
  return "const t = [...document.querySelectorAll('[role=tab]')].find(b => b.textContent.trim() === " + q(label) +
         "); if (!t) return false; t.click(); return true;";
}

TEST_F(SettingsE2e, AiActivityCurrencyForPluginsAndDeveloperDiagnostics) {
  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));

  // Before a currency is chosen the plugin counts in dollars, with the cloud's rates.
  EXPECT_EQ(lua(app, "money.currency()"), "USD");
  ASSERT_TRUE(lua_gives(app, "tostring(money.convert(100, 'INR', 'EUR'))", "1.08")) << lua(app, "money.convert(100, 'INR', 'EUR')");

  // AI: one question answered, one left running.
  lua(app, "ai.ask('What is 2+2?', keep('ask'))");
  ASSERT_TRUE(lua_gives(app, "tostring(got.ask)", "You asked: What is 2+2?")) << lua(app, "got.ask");
  cloud.set_ai_mode(fakes::CloudFake::AiMode::Endless);
  lua(app, "ai.ask('Still thinking?', keep('long'))");

  ASSERT_EQ(app.eval("main", follow_sidebar("/settings/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/settings/' && !!document.querySelector('[role=tab]')")) << page_text(app);
  ASSERT_EQ(app.eval("main", open_tab("AI")), true);
  const std::string done = "document.querySelector('ul[aria-label=\"AI activity\"] [data-ai-job=\"j1\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + done)) << page_text(app);
  const std::string done_text(app.eval("main", "return " + done + ".innerText").as_string());
  EXPECT_NE(done_text.find("Wallet: What is 2+2?"), std::string::npos) << done_text;
  EXPECT_NE(done_text.find("Done"), std::string::npos) << done_text;
  EXPECT_NE(done_text.find("1 credit"), std::string::npos) << done_text;
  EXPECT_TRUE(app.wait_true("main", "(document.querySelector('[data-ai-credits]')?.innerText ?? '').startsWith('99 of 100 credits')"))
      << page_text(app);
  const std::string running = "document.querySelector('ul[aria-label=\"AI work running now\"] [data-ai-job=\"j2\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + running)) << page_text(app);
  EXPECT_NE(std::string(app.eval("main", "return " + running + ".innerText").as_string()).find("Wallet: Still thinking?"), std::string::npos);
  const auto x_window = main_x_window(app);
  ASSERT_FALSE(x_window.empty()) << "no X window of the page's size";
  auto both_sizes = [&](const std::string& name) {
    for (auto [w, h] : {std::pair{1360, 840}, std::pair{1100, 700}}) {
      output_of("xdotool windowsize " + x_window + " " + std::to_string(w) + " " + std::to_string(h));
      ASSERT_TRUE(app.wait_true("main", "window.innerWidth === " + std::to_string(w) + " && window.innerHeight === " + std::to_string(h)));
      app.eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      EXPECT_TRUE(app.snapshot("main", shot(name + "-" + std::to_string(w) + "x" + std::to_string(h))));
    }
  };
  both_sizes("settings-e2e-ai");
  // Cancelled from the list: it leaves the running work and the plugin hears it ended.
  ASSERT_EQ(app.eval("main", running + ".querySelector('button').click(); return true;"), true);
  EXPECT_TRUE(app.wait_true("main", "!" + running + " && document.querySelector('ul[aria-label=\"AI activity\"] [data-ai-job=\"j2\"]')?.dataset.status === 'cancelled'"))
      << page_text(app);
  EXPECT_EQ(cloud.ai_cancelled(), (std::vector<std::string>{"j2"}));
  EXPECT_TRUE(lua_gives(app, "tostring(got.long ~= nil)", "true"));

  // How the AI writes: Spanish and playful, chosen on the tab, go with the plugin's next question
  // and stay in the app's storage.
  cloud.set_ai_mode(fakes::CloudFake::AiMode::Normal);
  EXPECT_EQ(app.eval("main", "return document.querySelector('[data-card=\"ai-options\"] select').value"), "English");
  ASSERT_EQ(app.eval("main", set_labelled("Language it answers in", "Spanish")), true) << page_text(app);
  ASSERT_EQ(app.eval("main", set_labelled("Tone", "playful")), true);
  ASSERT_EQ(app.eval("main", set_labelled("Translate live captions into", "German")), true);
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.ai.v1')).state"),
            json::parse(R"({"language": "Spanish", "tone": "playful"})"));
  // The captions' translation is kept with the captions' other settings.
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.captions.v1')).state.translation"), "German");
  lua(app, "ai.ask('Hola?', keep('hola'))");
  ASSERT_TRUE(lua_gives(app, "tostring(got.hola)", "You asked: Hola?")) << lua(app, "got.hola");
  const auto jobs = cloud.ai_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.back().at("style"), json::parse(R"({"language": "Spanish", "tone": "playful"})")) << json::serialize(jobs.back());
  // The question is listed in the activity with the rest.
  EXPECT_TRUE(app.wait_true("main", "(document.querySelector('ul[aria-label=\"AI activity\"]')?.innerText ?? '').includes('Wallet: Hola?')"))
      << page_text(app);
  app.eval("main", "document.querySelector('[data-card=\"ai-options\"]').scrollIntoView({block: 'start'}); return true;");
  both_sizes("settings-e2e-ai-options");

  // Currency: euros, with the day's rate; the plugin writes and converts in them.
  ASSERT_EQ(app.eval("main", open_tab("Currency")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-card=\"currency\"] select')")) << page_text(app);
  ASSERT_EQ(app.eval("main",
                     "const s = document.querySelector('[data-card=\"currency\"] select');"
                     " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'EUR');"
                     " s.dispatchEvent(new Event('change', {bubbles: true})); return true;"),
            true);
  EXPECT_TRUE(app.wait_true("main", "(document.querySelector('[data-rate=\"EUR\"]')?.innerText ?? '').includes('1 US dollar = 0.9000 EUR')"))
      << page_text(app);
  EXPECT_TRUE(app.wait_true("main", "!!document.querySelector('[data-trend=\"EUR\"] polyline')")) << page_text(app);
  ASSERT_TRUE(lua_gives(app, "money.currency()", "EUR")) << lua(app, "money.currency()");
  EXPECT_EQ(lua(app, "money.format(1234.5)"), "€1,234.50");
  EXPECT_EQ(lua(app, "money.format(money.convert(100, 'USD'))"), "€90.00");
  EXPECT_EQ(lua(app, "tostring(money.convert(100, 'INR'))"), "1.08");
  EXPECT_EQ(lua(app, "money.format(5, 'jpy')"), "¥5");
  both_sizes("settings-e2e-currency");

  // The channel: none until one is linked on Home; then the plugin reads it.
  EXPECT_EQ(lua(app, "tostring(channel.info())"), "nil");
  ASSERT_EQ(app.eval("main", follow_sidebar("/")), true);
  const std::string box = "document.querySelector('input[aria-label=\"Channel handle or link\"]')";
  ASSERT_TRUE(app.wait_true("main", "!!" + box)) << page_text(app);
  ASSERT_EQ(app.eval("main", "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(" + box +
                                 ", '@riversynths'); " + box + ".dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(app.wait_true("main", "![...document.querySelectorAll('button')].find(b => b.textContent === 'Find').disabled"));
  ASSERT_EQ(app.eval("main", click_button("Find")), true);
  EXPECT_TRUE(lua_gives(app, "tostring(channel.info() and channel.info().id)", "UCa1b2c3d4e5f6g7h8i9j0kL"))
      << lua(app, "json.encode(channel.info())") << page_text(app);
  EXPECT_EQ(lua(app, "tostring(#channel.videos())"), "0");
  // The account's YouTube link in Connections wins, with its videos and scheduled streams.
  cloud.add_youtube_video("vid1", "Last week's stream", "2026-12-12T20:00:00Z", 340);
  cloud.add_youtube_upcoming("soon1", "Friday stream", "2027-01-01T20:00:00Z");
  ASSERT_EQ(app.eval("main", follow_sidebar("/integrations/")), true);
  ASSERT_TRUE(app.wait_true("main", has_button("Link YouTube"))) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-card=youtube]", "Link YouTube")), true) << page_text(app);
  ASSERT_TRUE(app.wait_true("main", "document.querySelector('[data-card=youtube]').innerText.includes('Finish signing in with Google')"));
  const auto link = browser_follows(last_line(read_text(dir / "opened.txt")));
  ASSERT_EQ(link, "tessoray://youtube/connected");
  EXPECT_EQ(Program::run_once({link}), 0);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('[data-card=youtube] [data-yt-channel]').length === 2")) << page_text(app);
  ASSERT_EQ(app.eval("main", click_in("[data-yt-channel=UCstandinAdaClips000002]", "Use this channel")), true);
  EXPECT_TRUE(lua_gives(app, "channel.info().id .. ' ' .. tostring(channel.info().handle)", "UCstandinAdaClips000002 @adaclips"))
      << lua(app, "json.encode(channel.info())");
  EXPECT_EQ(lua(app, "channel.videos()[1].title .. ', ' .. channel.videos()[1].views"), "Last week's stream, 340");
  EXPECT_EQ(lua(app, "channel.upcoming()[1].id .. ' at ' .. channel.upcoming()[1].starts_at"), "soon1 at 2027-01-01T20:00:00Z");
  EXPECT_EQ(lua(app, "tostring(channel.info().videos)"), "nil");
  ASSERT_EQ(app.eval("main", follow_sidebar("/settings/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/settings/' && !!document.querySelector('[role=tab]')")) << page_text(app);

  // Preview & device: the switch and this computer.
  ASSERT_EQ(app.eval("main", open_tab("Preview & device")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-device=\"since\"]')")) << page_text(app);
  both_sizes("settings-e2e-preview");

  // Developer mode: off says how to see the diagnostics; on shows the followed stream's.
  follow_stream(app, kVideo);
  ASSERT_EQ(app.eval("main", open_tab("Developer")), true);
  ASSERT_TRUE(app.wait_true("main", "document.body.innerText.includes('Turn developer mode on to see the diagnostics.')")) << page_text(app);
  ASSERT_EQ(app.eval("main", "document.querySelector('[role=switch][aria-label=\"Developer mode\"]').click(); return true;"), true);
  const std::string stream = "document.querySelector('[data-diag-stream=\"" + kVideo + "\"]')";
  EXPECT_TRUE(app.wait_true("main", "Number(" + stream + "?.querySelector('[data-diag=\"requests\"] .list-row-value')?.textContent) > 0"))
      << page_text(app);
  EXPECT_NE(std::string(app.eval("main", "return " + stream + ".innerText").as_string()).find("live"), std::string::npos);
  EXPECT_EQ(app.eval("main", "return " + stream + ".querySelector('input').value"), json::value("https://www.youtube.com/watch?v=" + kVideo));
  EXPECT_TRUE(app.wait_true("main", "(document.querySelector('[data-diag=\"plugins\"]')?.innerText ?? '').includes('1, 1 running')"))
      << page_text(app);
  EXPECT_EQ(app.eval("main", "return JSON.parse(localStorage.getItem('tyx.dev')).state.on"), true);
  app.eval("main", stream + ".scrollIntoView({block: 'center'}); return true;");
  both_sizes("settings-e2e-developer");

  // Every tab, opened as the streamer opens it, shows its own panel and no sentence standing in
  // for a feature.
  const std::string placeholder = "/isn't available in this version|not available yet|coming soon|in a later version/i";
  for (const char* tab : {"Account", "AI", "Appearance", "Currency", "Updates", "On this PC", "App stats", "Stream reports",
                          "Preview & device", "Developer", "About"}) {
    ASSERT_EQ(app.eval("main", open_tab(tab)), true) << tab;
    ASSERT_TRUE(app.wait_true("main", "[...document.querySelectorAll('[role=tab]')].find(t => t.textContent.trim() === " + q(tab) +
                                          ")?.getAttribute('aria-selected') === 'true' && (document.querySelector('[role=tabpanel]')?.innerText ?? '').trim().length > 0"))
        << tab << page_text(app);
    EXPECT_EQ(app.eval("main", "return " + placeholder + ".test(document.querySelector('main, body').innerText)"), false)
        << tab << page_text(app);
  }

  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
