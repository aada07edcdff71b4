// What a plugin does to the show, in the real program with the real pages under its own Xvfb
// and sound server, signed in through the cloud stand-in: a counter and an alert box run from
// the widgets screen, and headless Chromium loads both from the program's overlay server as OBS
// would. A fixture plugin's value shows in the counter's label (typed on the widgets screen)
// and goes when the plugin stops; its confetti, lower third, spawned widget, drawing and canvas
// frame appear in the alert box, the largest widget (the canvas's red rectangle is red in
// Chromium's screenshot) and clear_draw takes the drawing away; its alert plays in the alert
// box; its sound is heard on the sound server's null sink and an unknown sound's name shows the
// toast; the three AI functions reach the stand-in titled with the plugin's name and their
// answers reach the callbacks; the scaffolded Super Chat notifier notifies and plays its sound
// for a simulated Super Chat. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>

#include "browser.hpp"
#include "cloud_fake.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string q(const std::string& s) { return json::serialize(json::value(s)); }

// Acts only when asked through the console; keeps what its callbacks got in `got`.
constexpr const char* kPlugin = R"LUA(
-- Powers: acts on the show when asked through the console.
got = {}
function keep(name)
  return function(result, err) got[name] = err and ("error: " .. err) or result end
end
)LUA";

// A second of a tone at half of full scale, as a 16-bit mono WAV file.
std::string tone_wav(double hz) {
  constexpr int rate = 44100, samples = rate;
  std::string b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  b += "RIFF";
  u32(36 + samples * 2);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(samples * 2);
  for (int i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * hz * i / rate))));
  return b;
}

constexpr double kChimeHz = 440, kCoinHz = 1000;

class PowersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSORAY_HAVE_PAGES
    GTEST_SKIP() << "web/dist was missing when the build was configured: the program carries only its built-in "
                    "pages. Build the pages (cd web && npm ci && npm run build) and configure again.";
#endif
    if (!getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (run through ctest)";
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
    setenv("TESSORAY_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    setenv("TESSORAY_OPENER", ("record:" + (dir / "opened.txt").string()).c_str(), 1);
    setenv("TESSORAY_APP_DATA", (dir / "data").c_str(), 1);
    setenv("TESSORAY_WEBVIEW_DATA", (dir / "profile").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const auto data = dir / "data";
    const auto folder = data / "plugins" / "powers";
    fs::create_directories(folder);
    json::array perms{"overlay", "alerts", "sounds", "ai"};
    write_text(folder / "plugin.json",
               json::serialize(json::object{{"id", "powers"}, {"name", "Powers"}, {"version", "1.0.0"},
                                            {"main", "main.lua"}, {"permissions", perms}}));
    write_text(folder / "main.lua", kPlugin);
    write_text(data / "plugins-state.json",
               json::serialize(json::object{
                   {"plugins", json::object{{"powers", json::object{{"enabled", true}, {"granted", perms}}}}}}));
    fs::create_directories(data / "sounds");
    // Each sound a tone of its own, so that what is heard tells which one plays.
    write_text(data / "sounds" / "Chime.wav", tone_wav(kChimeHz));
    write_text(data / "sounds" / "Coin.wav", tone_wav(kCoinHz));
  }
  void TearDown() override {
    secrets::remove("refresh-token");
    secrets::remove("pending-sign-in");
  }

  fakes::CloudFake cloud;
  TempDir dir;
};

// A command through the page's bridge: {ok: result} or {error: text}.
json::value invoke(Program& app, const std::string& cmd, const json::object& args) {
  return app.eval("main", "try { return {ok: await window.tessoray.invoke(" + q(cmd) + ", " + json::serialize(args) +
                              ")}; } catch (e) { return {error: String(e?.message ?? e)}; }");
}

// Runs Lua in a plugin through its console; the printed result.
std::string lua(Program& app, const std::string& plugin, const std::string& code) {
  auto r = invoke(app, "plugin_eval", {{"id", plugin}, {"code", code}});
  auto* ok = r.as_object().if_contains("ok");
  if (!ok || !ok->is_object()) return "(failed: " + json::serialize(r) + ")";
  auto& o = ok->as_object();
  if (o.at("ok") != true) return "(error: " + json::serialize(o.at("output")) + ")";
  return std::string(o.at("output").as_string());
}

std::string find_text(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll(" + q(scope + " button, " + scope + " [role=tab]") +
         ")].find(b => b.textContent.trim() === " + q(text) + " && !b.disabled)";
}
std::string click_text(const std::string& scope, const std::string& text) {
  return "const b = " + find_text(scope, text) + "; if (!b) return false; b.click(); return true;";
}

// A script that types into the input labelled `label`, as React hears typing.
std::string type_labelled(const std::string& label, const std::string& value) {
  return "const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim() === " + q(label) +
         "); const i = l && document.getElementById(l.htmlFor); if (!i) return false;"
         " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
         q(value) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true;";
}

std::string host_text(const std::string& text) { return "document.body.innerText.includes(" + q(text) + ")"; }

TEST_F(PowersE2e, APluginsPowersReachTheOverlaysTheSpeakersAndTheCloud) {
  SoundRecorder heard;
  ASSERT_TRUE(heard.recording()) << "parec could not be started";
  Browser chromium;
  if (!chromium.ready()) GTEST_SKIP() << "no headless Chromium: " << chromium.why();

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  auto page_text = [&] { return json::serialize(app.eval("main", "return location.pathname + ' | ' + document.body.innerText")); };

  // The counter with a plugin's value in its label, typed on the widgets screen, and the alert box.
  ASSERT_EQ(app.eval("main", "document.querySelector('nav.sidebar a[href=\"/widgets/\"]').click(); return true;"), true);
  ASSERT_TRUE(app.wait_true("main", "!!" + find_text(".widgets-page", "Counter"))) << page_text();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Counter")), true);
  ASSERT_TRUE(app.wait_true("main", "[...document.querySelectorAll('label')].some(l => l.textContent.trim() === 'Label')"))
      << page_text();
  ASSERT_EQ(app.eval("main", type_labelled("Label", "Score {{plugin.powers.score}}")), true);
  ASSERT_TRUE(app.wait_true("main", "!!" + find_text(".widgets-page", "Use"))) << page_text();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Use")), true);
  const std::string runtime = "JSON.parse(localStorage.getItem('tyx.runtime.v1') ?? '{}').overlays";
  ASSERT_TRUE(app.wait_true("main", runtime + "?.['widget:counter']?.running === true")) << page_text();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Alert box")), true);
  ASSERT_TRUE(app.wait_true("main", "location.search === '?w=alert' && !!" + find_text(".widgets-page", "Use")))
      << page_text();
  ASSERT_EQ(app.eval("main", click_text(".widgets-page", "Use")), true);
  ASSERT_TRUE(app.wait_true("main", runtime + "?.['widget:alert']?.running === true")) << page_text();
  EXPECT_TRUE(app.snapshot("main", shot("powers-widgets")));

  auto base = app.eval("main", "return (await window.tessoray.invoke('overlay_server')).base");
  ASSERT_TRUE(base.is_string()) << json::serialize(base);
  auto address = [&](const std::string& id) {
    auto token = app.eval("main", "return " + runtime + "[" + q(id) + "].token");
    return std::string(base.as_string()) + "/overlay-host/?t=" + std::string(token.as_string());
  };
  ASSERT_EQ(chromium.open("counter", address("widget:counter"), 400, 80).at("ok"), true);
  ASSERT_EQ(chromium.open("alert", address("widget:alert"), 900, 240).at("ok"), true);
  ASSERT_TRUE(chromium.wait_true("counter", "document.querySelector('.ov-host')?.dataset.status === 'open' && "
                                            "!!document.querySelector('.ov-counter-label')"));
  ASSERT_TRUE(chromium.wait_true("alert", "document.querySelector('.ov-host')?.dataset.status === 'open'"));
  const std::string label = "document.querySelector('.ov-counter-label')?.textContent";

  // A value in the counter's label.
  EXPECT_EQ(lua(app, "powers", "overlay.set('score', 42)"), "(no value)");
  ASSERT_TRUE(chromium.wait_true("counter", label + " === 'Score 42'")) << json::serialize(chromium.eval("counter", "return " + label));
  // Seen over a dark scene, as OBS shows the widget's white text.
  chromium.eval("counter", "document.documentElement.style.background = '#1e1e25'; return true");
  EXPECT_TRUE(chromium.shot("counter", shot("powers-counter")));

  // Effects, a drawing and a canvas frame, in the largest widget.
  lua(app, "powers", "overlay.confetti({seconds = 15}, keep('confetti'))");
  ASSERT_TRUE(chromium.wait_true("alert", "document.querySelectorAll('.ov-fx-confetti i').length > 0"));
  lua(app, "powers", "overlay.lower_third({title = 'Ada joined', subtitle = 'Welcome', seconds = 60}, keep('lower'))");
  ASSERT_TRUE(chromium.wait_true("alert", "(document.querySelector('.ov-fx-lower_third')?.innerText ?? '').includes('Ada joined')"));
  lua(app, "powers", "overlay.spawn('Counter', {vars = {score = 7}, seconds = 60}, keep('spawn'))");
  ASSERT_TRUE(chromium.wait_true("alert", "!!document.querySelector('.ov-fx-spawn')"));
  EXPECT_EQ(lua(app, "powers",
      "overlay.draw('board', ui.column({ui.heading('Board'), ui.text('Ann 3'), ui.badge({text = 'top', color = '#ffd166'})}), {x = 0.2, y = 0.5, seconds = 60})"), "(no value)");
  ASSERT_TRUE(chromium.wait_true("alert", "(document.querySelector('.ov-fx-draw')?.innerText ?? '').includes('Ann 3') && "
                                          "!!document.querySelector('.ov-fx-draw .ov-d-heading') && "
                                          "!document.querySelector('.ov-fx-draw a, .ov-fx-draw button')"));
  EXPECT_EQ(lua(app, "powers",
                "local c = overlay.canvas({width = 200, height = 100, x = 0.8, y = 0.5}); c:clear(); "
                "c:rect(0, 0, 200, 100, '#ff0000'); return c:commit()"),
            "true");
  ASSERT_TRUE(chromium.wait_true("alert", "!!document.querySelector('.ov-fx-canvas')"));
  // The callbacks heard how many pages each effect reached.
  EXPECT_EQ(lua(app, "powers", "got.confetti, got.lower, got.spawn"), "1\t1\t1");
  // The picture shows the effects at rest, not half-way through their entry.
  chromium.wait_true("alert", "document.getAnimations().every(a => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)", 5000);
  chromium.eval("alert", "document.documentElement.style.background = '#1e1e25'; return true");
  const std::string alert_shot = shot("powers-alert-effects");
  ASSERT_TRUE(chromium.shot("alert", alert_shot));
  auto box = chromium.eval("alert", "const r = document.querySelector('.ov-fx-canvas').getBoundingClientRect();"
                                    "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(box.is_array()) << json::serialize(box);
  EXPECT_EQ(pixel_at(alert_shot, box.as_array()[0].to_number<int>(), box.as_array()[1].to_number<int>()), 0xFF0000L);

  // clear_draw takes the drawing away and leaves the rest.
  lua(app, "powers", "overlay.clear_draw('board')");
  ASSERT_TRUE(chromium.wait_true("alert", "!document.querySelector('.ov-fx-draw') && !!document.querySelector('.ov-fx-canvas')"));

  // An alert, played as a simulated event in the alert box.
  lua(app, "powers", "alerts.show({type = 'superchat', name = 'Grace', amount = 5, message = 'Keep going!'})");
  ASSERT_TRUE(chromium.wait_true("alert", "(document.querySelector('.ov-alert')?.innerText ?? '').includes('Grace') && "
                                          "(document.querySelector('.ov-alert')?.innerText ?? '').includes('Keep going!')"));
  EXPECT_TRUE(chromium.shot("alert", shot("powers-alert-box")));

  // A sound of the Sound Library is heard; an unknown one shows the toast.
  heard.reset();
  lua(app, "powers", "sounds.play('Chime')");
  EXPECT_TRUE(heard.wait_for_tone(kChimeHz, 0.05, 30s)) << heard.summary();
  lua(app, "powers", "sounds.play('Nope')");
  EXPECT_TRUE(app.wait_true("main", host_text("A plugin tried to play \u201cNope\u201d")));
  EXPECT_TRUE(app.snapshot("main", shot("powers-sound-toast")));

  // The AI: the three functions reach the stand-in titled with the plugin's name, and the answers come back.
  // Two at a time: the third is asked once the first two are answered.
  auto answered = [&](const std::string& names) {
    return app.wait_true("main", "(await window.tessoray.invoke('plugin_eval', {id: 'powers', code: " +
                                     q(names) + "})).output === 'true'");
  };
  EXPECT_EQ(lua(app, "powers", "ai.ask('What is 2+2?', keep('ask')); ai.classify('great stream', {'praise', 'question'}, keep('classify'))"),
            "(no value)");
  ASSERT_TRUE(answered("got.ask ~= nil and got.classify ~= nil")) << lua(app, "powers", "got.ask, got.classify");
  lua(app, "powers", "ai.translate('hello', 'Hindi', keep('translate'))");
  ASSERT_TRUE(answered("got.translate ~= nil")) << lua(app, "powers", "got.translate");
  EXPECT_EQ(lua(app, "powers", "got.ask"), "You asked: What is 2+2?");
  EXPECT_EQ(lua(app, "powers", "got.classify.label"), "praise");
  EXPECT_EQ(lua(app, "powers", "got.translate"), "[Hindi] hello");
  std::vector<std::string> titles;
  for (auto& job : cloud.ai_jobs()) titles.emplace_back(job.at("title").as_string());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Powers: What is 2+2?", "Powers: sort: great stream", "Powers: to Hindi: hello"}));

  // The Super Chat notifier from its template: a notification and its sound for a simulated Super Chat.
  auto made = invoke(app, "plugin_create", {{"name", "Thanks"}, {"template", "super-chat-notifier"}});
  ASSERT_TRUE(made.as_object().contains("ok")) << json::serialize(made);
  std::string id(made.at("ok").as_string());
  auto manifest = json::parse(read_text(dir / "data" / "plugins" / id / "plugin.json"));
  auto on = invoke(app, "plugin_set_enabled", {{"id", id}, {"enabled", true}, {"grant", manifest.at("permissions")}});
  ASSERT_TRUE(on.as_object().contains("ok")) << json::serialize(on);
  // Its handlers are there once it has loaded.
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('plugin_console', {id: " + q(id) +
                                        "})).some(e => e.message.startsWith('loaded in '))"));
  heard.reset();
  auto sent = invoke(app, "plugin_simulate",
                     {{"spec", json::object{{"kind", "super_chat"}, {"name", "Grace"}, {"text", "Great show"}, {"amount", 5}}}});
  ASSERT_EQ(sent.at("ok"), 1) << json::serialize(sent);
  EXPECT_TRUE(app.wait_true("main", host_text("@Grace sent USD 5.00") + " && " + host_text("Great show"))) << page_text();
  EXPECT_TRUE(app.snapshot("main", shot("powers-super-chat")));
  EXPECT_TRUE(heard.wait_for_tone(kCoinHz, 0.05, 30s)) << heard.summary();

  // The value goes from the counter when the plugin stops.
  auto off = invoke(app, "plugin_set_enabled", {{"id", "powers"}, {"enabled", false}});
  ASSERT_TRUE(off.as_object().contains("ok")) << json::serialize(off);
  EXPECT_TRUE(chromium.wait_true("counter", label + " === 'Score '")) << json::serialize(chromium.eval("counter", "return " + label));
  EXPECT_EQ(chromium.problems(), json::array()) << "the overlay pages had errors";
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
