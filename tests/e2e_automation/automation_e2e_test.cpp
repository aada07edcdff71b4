// Chat actions at work in the real program: signed in through the cloud stand-in, following a
// stream on the fake YouTube server with the fake OBS connected and a widget in use, a "!hype"
// flow plays its sound (heard on the test's own sound server) and throws confetti on the widget's
// overlay once, and its cooldown holds the second "!hype", a Super Chat over the flow's minimum switches the fake OBS's
// scene, and the action log shows both; the Chat Actions, Autopilot, Beta Lab and Marketplace
// screens are photographed into the build folder. Autopilot at work: going quiet and back, a
// health warning from OBS's figures, a subscriber step celebrated on an overlay, a Beta Lab poll
// counted from chat into the overlay's live data, and a stream's end switching the scene and
// leaving its record and report.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cloud_fake.hpp"
#include "fake_obs.hpp"
#include "fake_youtube.hpp"
#include "gui_program.hpp"
#include "sys/secrets.hpp"
#include "test_support.hpp"
#include "util/websocket.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using fakes::FakeYoutube;
using fakes::Response;

const std::string kVideo = "autoE2eVid1";
const std::string kAnn = "UCannannannannannannann1";
const std::string kBob = "UCbobbobbobbobbobbobbob1";
const std::uint64_t kT0 = 1'767'225'600'000;

// The flows as the Chat Actions page keeps them: "!hype" plays the airhorn, throws confetti and
// counts, once per ten minutes; a Super Chat of 5 or more switches to the "Thanks" scene.
const char* kFlows = R"({"state":{"flows":[
 {"id":"hype","name":"Hype","enabled":true,"trigger":{"kind":"command","command":"!hype"},
  "conditions":{"role":"anyone","userCooldown":0,"globalCooldown":600,"pointsCost":0},
  "actions":[{"kind":"sound","file":"airhorn.wav"},{"kind":"fx","effect":"confetti","text":"","seconds":3},
             {"kind":"counter","name":"hypes","op":"add","value":1}]},
 {"id":"thanks","name":"Thanks","enabled":true,"trigger":{"kind":"superChat","min":5},
  "conditions":{"role":"anyone","userCooldown":0,"globalCooldown":0,"pointsCost":0},
  "actions":[{"kind":"scene","scene":"Thanks","flash":0}]}]},"version":1})";

std::string click_in(const std::string& scope, const std::string& text) {
  return "const b = [...document.querySelectorAll(" + json::serialize(json::value(scope + " button")) +
         ")].find(b => b.textContent === " + json::serialize(json::value(text)) + "); if (!b) return false; b.click(); return true;";
}

// An overlay page as OBS would hold it, without the browser: the overlay server's WebSocket for
// one published token, keeping every message it sends.
class OverlaySocket {
 public:
  explicit OverlaySocket(std::string url) {
    boost::asio::co_spawn(io_, read_all(std::move(url)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OverlaySocket() {
    {
      std::lock_guard l(mu_);
      if (ws_) ws_->abort();
    }
    io_.stop();
    thread_.join();
  }
  // Waits (up to 40 s) for a message that holds every one of these texts; the message, or "".
  std::string wait_for(const std::vector<std::string>& texts) {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait_for(l, std::chrono::seconds(40), [&] {
      for (const auto& m : messages_) {
        bool all = true;
        for (const auto& t : texts) all = all && m.find(t) != std::string::npos;
        if (all) {
          found = m;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::string error() {
    std::lock_guard l(mu_);
    return error_;
  }

 private:
  boost::asio::awaitable<void> read_all(std::string url) {
    util::WsConnectOptions o{.url = std::move(url)};
    auto c = co_await util::WebSocketClient::connect(io_.get_executor(), std::move(o));
    if (!c) {
      std::lock_guard l(mu_);
      error_ = c.error().message;
      closed_ = true;
      cv_.notify_all();
      co_return;
    }
    {
      std::lock_guard l(mu_);
      ws_ = std::move(*c);
    }
    for (;;) {
      auto m = co_await ws_->read();
      std::lock_guard l(mu_);
      if (!m) {
        closed_ = true;
        error_ = "closed " + std::to_string(m.error().code);
        cv_.notify_all();
        co_return;
      }
      messages_.push_back(m->data);
      cv_.notify_all();
    }
  }

  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<util::WebSocketClient> ws_;
  std::vector<std::string> messages_;
  std::string error_;
  bool closed_ = false;
};

// Half a second of a 440 Hz tone, 16-bit mono at 48 kHz, as a WAV file.
void write_tone(const std::filesystem::path& p) {
  const std::uint32_t rate = 48'000, n = rate / 2, bytes = n * 2;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (std::uint32_t i = 0; i < n; ++i) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(12'000 * std::sin(2 * M_PI * 440 * i / rate))));
}

// What the test's own sound server plays, heard from its null sink's monitor by parec.
class SinkListener {
 public:
  SinkListener() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {"parec", "--device=tessoray_test.monitor", "--raw", "--format=s16le",
                                     "--rate=48000", "--channels=1", "--latency-msec=20"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "parec", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    thread_ = std::thread([this] {
      std::int16_t buf[2048];
      for (;;) {
        auto got = read(fd_, buf, sizeof buf);
        if (got <= 0) break;
        int peak = 0;
        for (ssize_t i = 0; i < got / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(buf[i])));
        std::lock_guard l(mu_);
        peak_ = std::max(peak_, peak);
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SinkListener() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // The loudest sample heard so far, once it is over `level` or after 30 s.
  int wait_louder_than(int level) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return peak_ > level || ended_; });
    return peak_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int peak_ = 0;
  bool ended_ = false;
};

class AutomationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORAY_SKIP_WITHOUT_PAGES();
    secrets::remove("obs-password");
    use_stand_ins(dir.path(), cloud.origin(), youtube.origin());
    obs.set_scenes({"Main", "Thanks", "Ending"}, "Main");
  }
  void TearDown() override {
    forget_sign_in();
    secrets::remove("obs-password");
  }
  // Links the program to the fake OBS and waits until it is connected.
  void connect_obs(Program& app) {
    auto connected = app.eval("main", "return (await window.tessoray.invoke('obs_connect', {host: '127.0.0.1', port: " +
                                          std::to_string(obs.port()) + ", password: null})).status");
    ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state')).status === 'connected'"))
        << json::serialize(connected);
  }
  // The stand-in's goal widget put to use from the Marketplace, and its overlay page's socket
  // (null, with a test failure, when that didn't work).
  std::unique_ptr<OverlaySocket> use_overlay(Program& app) {
    EXPECT_EQ(app.eval("main", follow_sidebar("/overlays/")), true);
    if (!app.wait_true("main", "!!document.querySelector('[data-item=\"neon-goal\"] img')")) return fail_with(app);
    if (app.eval("main", click_in("[data-item=\"neon-goal\"]", "Add")) != true) return fail_with(app);
    if (!app.wait_true("main", "(document.querySelector('[role=status]')?.textContent ?? '').includes('is in your inventory')")) return fail_with(app);
    if (app.eval("main", click_in("[data-item=\"neon-goal\"]", "Use")) != true) return fail_with(app);
    if (!app.wait_true("main", "(document.querySelector('[role=status]')?.textContent ?? '').includes('is on as your Goal widget')"))
      return fail_with(app);
    auto token = app.eval("main", "const r = JSON.parse(localStorage.getItem('tyx.runtime.v1') ?? '{}'); "
                                  "return (r.overlays ?? r.state?.overlays)['widget:goal'].token");
    auto port = app.eval("main", "return (await window.tessoray.invoke('overlay_server', {})).port");
    if (!token.is_string() || !port.is_number()) return fail_with(app);
    auto socket = std::make_unique<OverlaySocket>("ws://127.0.0.1:" + std::to_string(port.to_number<int>()) + "/ws?t=" +
                                                  std::string(token.as_string()));
    if (socket->wait_for({"\"type\":\"state\""}).empty()) {
      ADD_FAILURE() << "the overlay page's socket: " << socket->error();
      return nullptr;
    }
    return socket;
  }
  std::unique_ptr<OverlaySocket> fail_with(Program& app) {
    ADD_FAILURE() << "the goal widget could not be put to use: " << page_text(app);
    return nullptr;
  }

  fakes::CloudFake cloud;
  FakeYoutube youtube;
  fakes::FakeObs obs;
  TempDir dir;
};

TEST_F(AutomationE2e, AHypeFlowItsCooldownAndASuperChatSceneSwitch) {
  write_tone(dir / "data" / "sounds" / "airhorn.wav");
  SinkListener speakers;
  youtube.set_watch(kVideo, "live");
  youtube.queue_chat(kVideo, Response::json(FakeYoutube::chat_answer(kVideo, {}, 1, 500)));

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // The flows go in as the page keeps them; the frame reads them when it starts again.
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app, {{"tyx.chat-actions", kFlows}},
                                              "!!document.querySelector('nav.sidebar a[href=\"/chat-actions/\"]')"));
  auto overlay = use_overlay(app);
  ASSERT_TRUE(overlay);
  ASSERT_NO_FATAL_FAILURE(connect_obs(app));
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kVideo));

  // Two "!hype" lines and a Super Chat of $10.
  youtube.queue_chat(
      kVideo, Response::json(FakeYoutube::chat_answer(
                  kVideo,
                  {FakeYoutube::viewer_item("liveChatTextMessageRenderer", "c1", kAnn, "@Ann", kT0 + 1000, "!hype"),
                   FakeYoutube::viewer_item("liveChatTextMessageRenderer", "c2", kBob, "@Bob", kT0 + 2000, "!hype now"),
                   FakeYoutube::viewer_item("liveChatPaidMessageRenderer", "c3", kBob, "@Bob", kT0 + 3000, "thanks!",
                                            {{"purchaseAmountText", json::object{{"simpleText", "$10.00"}}}})},
                  2, 500)));

  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state')).currentScene === 'Thanks'", 600))
      << page_text(app);
  EXPECT_EQ(obs.current_scene(), "Thanks");
  // The Super Chat is recent activity (kept for the next run) and reaches the overlay's live
  // data as an event and as the latest Super Chat; the plain lines are neither.
  const std::string activity = "(JSON.parse(localStorage.getItem('tyx.events.v1') ?? 'null')?.state?.events ?? [])";
  ASSERT_TRUE(app.wait_true("main", activity + ".length > 0")) << page_text(app);
  EXPECT_EQ(app.eval("main", "return " + activity + ".map(e => [e.id, e.type, e.name, e.amount?.value, e.amount?.currency, e.text, e.simulated].join('|'))"),
            json::array{json::string(kVideo + "/c3|superchat|@Bob|10|USD|thanks!|false")});
  auto live = overlay->wait_for({"\"type\":\"live\"", "\"id\":\"" + kVideo + "/c3\""});
  ASSERT_NE(live, "") << overlay->error();
  auto events = json::parse(live).at("live").at("events").as_array();
  ASSERT_EQ(events.size(), 1u) << live;
  EXPECT_EQ(events[0].at("type"), "superchat");
  EXPECT_EQ(events[0].at("name"), "@Bob");
  EXPECT_EQ(events[0].at("amount"), "$10.00");
  EXPECT_EQ(events[0].at("value").to_number<double>(), 10.0);
  EXPECT_EQ(events[0].at("message"), "thanks!");
  EXPECT_EQ(json::parse(live).at("live").at("latest").at("superchat"),
            (json::object{{"name", "@Bob"}, {"amount", "$10.00"}, {"message", "thanks!"}}));
  // The airhorn is heard (its tone peaks at 12,000 of 32,767; the silent sink gives 0) and the
  // overlay gets the confetti.
  EXPECT_GT(speakers.wait_louder_than(3'000), 3'000);
  EXPECT_NE(overlay->wait_for({"\"type\":\"fx\"", "confetti"}), "") << overlay->error();
  ASSERT_EQ(app.eval("main", follow_sidebar("/chat-actions/")), true);
  ASSERT_TRUE(app.wait_true("main", "document.querySelectorAll('[aria-label=\"Action log\"] li').length === 2"))
      << page_text(app);
  auto log = std::string(app.eval("main", "return document.querySelector('[aria-label=\"Action log\"]').innerText").as_string());
  EXPECT_NE(log.find("Hype for @Ann"), std::string::npos) << log;
  EXPECT_NE(log.find("Play a sound"), std::string::npos) << log;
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

const std::string kChannel = "UCa1b2c3d4e5f6g7h8i9j0kL";  // the channel of the watch page fixtures

// Autopilot as its page keeps it: the end scene, a celebration every 100 subscribers, a warning
// as soon as OBS drops over 5 % of its frames, and going quiet on the microphone for a second.
const char* kAutopilot = R"({"state":{
 "scenes":{"start":{"on":false,"scene":""},"end":{"on":true,"scene":"Ending"},
           "quiet":{"on":true,"scene":"BRB","input":"Mic/Aux","level":-50,"seconds":1}},
 "milestones":[{"metric":"subscribers","step":100,"on":true,"sound":"","confetti":true}],
 "health":{"dropped":{"on":true,"threshold":5,"seconds":0},"render":{"on":false,"threshold":25,"seconds":10},
           "cpu":{"on":false,"threshold":90,"seconds":20},"phone":false}},"version":1})";

json::object obs_stats(std::uint64_t skipped, std::uint64_t total) {
  return json::object{{"cpuUsage", 3.5},
                      {"memoryUsage", 512.25},
                      {"availableDiskSpace", 100000.0},
                      {"activeFps", 60.0},
                      {"averageFrameRenderTime", 1.25},
                      {"renderSkippedFrames", 2},
                      {"renderTotalFrames", 1000},
                      {"outputSkippedFrames", skipped},
                      {"outputTotalFrames", total},
                      {"webSocketSessionIncomingMessages", 0},
                      {"webSocketSessionOutgoingMessages", 0}};
}

json::value meters(double mic) {
  return json::object{{"inputs", json::array{json::object{{"inputName", "Mic/Aux"},
                                                          {"inputLevelsMul", json::array{json::array{mic, mic}}}}}}};
}

TEST_F(AutomationE2e, AutopilotSwitchesCelebratesWarnsAndRecordsWhileABetaPollRuns) {
  const std::string kSecond = "autoE2eVid2";
  youtube.set_watch(kVideo, "live");
  // The second stream's page says 100 subscribers more: the subscriber total crosses a step.
  auto page = fakes::youtube_fixture("watch_live.html");
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"{{VIDEO_ID}}", kSecond}, {"{{CONTINUATION}}", "chat." + kSecond + ".0"}, {"48.2K subscribers", "48.3K subscribers"}})
    for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) page.replace(at, from.size(), to);
  youtube.set_watch(kSecond, page);
  obs.set_scenes({"Main", "BRB", "Ending"}, "Main");
  obs.set_inputs({{"Mic/Aux", "pulse_input_capture", false, {}}});

  Program app({}, (dir / "program.log").string());
  ASSERT_NO_FATAL_FAILURE(sign_in(app, dir / "opened.txt"));
  // Autopilot's settings, the channel linked on Home, and Beta Lab's polls with one poll open.
  const std::string linked = R"({"state":{"channel":{"input":"@riversynths","channel":{"id":")" + kChannel +
                             R"(","name":"River Synths"}}},"version":1})";
  const std::string poll = R"({"state":{"poll":{"question":"Next synth?","options":["Moog","Korg"],"open":true,"votes":{}}},"version":1})";
  ASSERT_NO_FATAL_FAILURE(reload_with_storage(app,
                                              {{"tyx.autopilot.v1", kAutopilot},
                                               {"tyx.live", linked},
                                               {"tyx.beta.v1", R"({"state":{"polls":true},"version":1})"},
                                               {"tyx.beta.polls.v1", poll}},
                                              "!!document.querySelector('nav.sidebar a[href=\"/autopilot/\"]')"));

  // An overlay in use, held open as OBS would hold it.
  auto overlay = use_overlay(app);
  ASSERT_TRUE(overlay);
  ASSERT_NO_FATAL_FAILURE(connect_obs(app));
  const std::string scene_is = "(await window.tessoray.invoke('obs_state')).currentScene === ";

  // Going quiet: the quiet rule keeps OBS's meters on; a silent microphone for a second switches
  // to "BRB", and its sound coming back switches back.
  // OBS sends meters only once the link asked for them (at its next 2 s tick): a silent frame is
  // sent until the core has one.
  bool heard = false;
  for (int i = 0; i < 40 && !heard; ++i) {
    obs.emit("InputVolumeMeters", meters(0.0), 65536);
    heard = app.wait_true("main", "'Mic/Aux' in (await window.tessoray.invoke('obs_levels', {}))", 5);
  }
  ASSERT_TRUE(heard) << "OBS's meters were never asked for";
  ASSERT_TRUE(app.wait_true("main", scene_is + "'BRB'")) << page_text(app);
  obs.emit("InputVolumeMeters", meters(0.5), 65536);
  ASSERT_TRUE(app.wait_true("main", scene_is + "'Main'")) << page_text(app);

  // Stream health: the first sample is the baseline; the next has 60 of 600 new frames dropped.
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('obs_state')).stats?.outputTotal === 900"));
  obs.answer("GetStats", obs_stats(61, 1500));
  ASSERT_TRUE(app.wait_true("main", "(document.querySelector('.toasts')?.innerText ?? '').includes('OBS is dropping frames (10.0%)')"))
      << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("autopilot-health-toast")));

  // Two streams of the channel: the first reading of the subscriber total is only a start, the
  // second stream's crosses 48,300 and the overlay gets the banner.
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kVideo));
  ASSERT_TRUE(app.wait_true("main", "(await window.tessoray.invoke('live_snapshot')).states?.some(s => s.videoId === '" + kVideo +
                                        "' && s.phase === 'live') ?? false"))
      << json::serialize(app.eval("main", "return await window.tessoray.invoke('live_snapshot')"));
  ASSERT_NO_FATAL_FAILURE(follow_stream(app, kSecond));
  auto banner = overlay->wait_for({"\"type\":\"fx\"", "lower_third", "300 subscribers!"});  // grouped by the locale or not
  EXPECT_NE(banner, "") << overlay->error() << page_text(app);
  EXPECT_NE(overlay->wait_for({"\"type\":\"fx\"", "confetti"}), "");

  // A Beta Lab poll counted from chat: a viewer's latest vote counts, by number or by name.
  youtube.queue_chat(
      kVideo, Response::json(FakeYoutube::chat_answer(
                  kVideo,
                  {FakeYoutube::viewer_item("liveChatTextMessageRenderer", "v1", kAnn, "@Ann", kT0 + 1000, "1"),
                   FakeYoutube::viewer_item("liveChatTextMessageRenderer", "v2", kBob, "@Bob", kT0 + 2000, "1"),
                   FakeYoutube::viewer_item("liveChatTextMessageRenderer", "v3", kBob, "@Bob", kT0 + 3000, "korg")},
                  2, 500)));
  auto counted = overlay->wait_for({"\"type\":\"live\"", R"("label":"Moog","votes":1)", R"("label":"Korg","votes":1)"});
  EXPECT_NE(counted, "") << overlay->error();
  EXPECT_NE(counted.find(R"("question":"Next synth?")"), std::string::npos) << counted;

  // The first stream ends (YouTube says "not live" twice): the end scene, then its record and report.
  for (int i = 0; i < 2; ++i)
    youtube.queue_metadata(kVideo, Response::json(FakeYoutube::metadata_answer(kVideo, false, 0, 10 + i, 3000)));
  ASSERT_TRUE(app.wait_true("main", scene_is + "'Ending'", 600)) << page_text(app);
  EXPECT_EQ(obs.current_scene(), "Ending");
  ASSERT_TRUE(app.wait_true("main", "(JSON.parse(localStorage.getItem('tyx.streams.v1') ?? '{}').state?.streams ?? [])"
                                    ".some(r => r.video_id === '" + kVideo + "')"));
  auto record = app.eval("main", "return JSON.parse(localStorage.getItem('tyx.streams.v1')).state.streams.find(r => r.video_id === '" +
                                     kVideo + "')");
  EXPECT_TRUE(record.at("title").as_string().starts_with("Building a synth live")) << json::serialize(record);
  EXPECT_EQ(record.at("chat_lines"), 3) << json::serialize(record);
  EXPECT_EQ(record.at("chatters"), 2) << json::serialize(record);

  ASSERT_EQ(app.eval("main", follow_sidebar("/autopilot/")), true);
  ASSERT_TRUE(app.wait_true("main", "location.pathname === '/autopilot/' && !!document.querySelector('[aria-label=\"Autopilot events\"]')"));
  auto done = std::string(app.eval("main", "return document.querySelector('[aria-label=\"Autopilot events\"]').innerText").as_string());
  for (const char* want : {"Switched to \"BRB\" after 1 s of quiet", "Switched back to \"Main\" as the sound returned",
                           "Celebrated 48", "300 subscribers!", "Switched to \"Ending\" as the stream ended"})
    EXPECT_NE(done.find(want), std::string::npos) << want << "\n" << done;
  EXPECT_TRUE(app.snapshot("main", shot("autopilot-at-work")));
  ASSERT_EQ(app.eval("main", follow_sidebar("/")), true);
  ASSERT_TRUE(app.wait_true("main", "!!document.querySelector('[data-report=\"" + kVideo + "\"]')")) << page_text(app);
  EXPECT_TRUE(app.snapshot("main", shot("home-stream-report")));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace tessoray::test
