// Keeping the PC awake against logind and the screen saver, and what plays, against real
// services on the test's buses: python3-dbusmock's logind on a bus standing in for the system
// bus, a mocked screen saver and a mocked player on the session bus, and mpv with its MPRIS
// script playing a tone made with sox.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "bus_kit.hpp"
#include "sys/keep_awake.hpp"
#include "sys/media.hpp"
#include "test_support.hpp"

using namespace tessoray;
namespace bus = tessoray::test::bus;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The system bus stand-in, set before anything in this program asks for the system bus.
bus::PrivateBus& system_bus() {
  static bus::PrivateBus* b = [] {
    auto* p = new bus::PrivateBus();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", p->address().c_str(), 1);
    return p;
  }();
  return *b;
}

std::string on_system(const std::string& args) {
  return bus::run("gdbus call --address '" + system_bus().address() + "' " + args);
}
std::string on_session(const std::string& args) { return bus::run("gdbus call --session " + args); }

std::size_t inhibitors() {
  auto out = on_system("--dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                       "--method org.freedesktop.login1.Manager.ListInhibitors");
  std::size_t n = 0;
  for (auto at = out.find("'sleep:idle'"); at != std::string::npos; at = out.find("'sleep:idle'", at + 1)) ++n;
  return n;
}

// The screen saver's calls so far, as the mock lists them.
std::string screen_calls() {
  return on_session("--dest org.freedesktop.ScreenSaver --object-path /org/freedesktop/ScreenSaver "
                    "--method org.freedesktop.DBus.Mock.GetCalls");
}

struct ScreenSaverMock {
  bus::Child mock{{"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                   "org.freedesktop.ScreenSaver"}};
  ScreenSaverMock() {
    EXPECT_TRUE(bus::wait_name("", "org.freedesktop.ScreenSaver"));
    const std::string mock = "--dest org.freedesktop.ScreenSaver --object-path /org/freedesktop/ScreenSaver "
                             "--method org.freedesktop.DBus.Mock.AddMethod org.freedesktop.ScreenSaver ";
    on_session(mock + "Inhibit ss u 'ret = 4242'");
    on_session(mock + "UnInhibit u '' ''");
  }
};

// Polls a condition through the services themselves, up to a limit.
bool soon(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    if (cond()) return true;
  return cond();
}

}  // namespace

TEST(KeepAwake, HeldWhileAnyoneAsksAndLetGoWithTheLast) {
  system_bus();
  bus::Child logind{{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}};
  ASSERT_TRUE(bus::wait_name(system_bus().address(), "org.freedesktop.login1"));
  ScreenSaverMock saver;
  {
    awake::KeepAwake k;
    k.set("plugin-a", true);
    ASSERT_TRUE(soon([&] { return inhibitors() == 1; }));
    ASSERT_TRUE(soon([&] { return k.held().sleep && k.held().screen; }));
    EXPECT_NE(screen_calls().find("'Inhibit', [<'Tessoray'>"), std::string::npos) << screen_calls();

    k.set("plugin-b", true);
    k.set("plugin-a", false);  // one requester left: still held
    k.set("plugin-a", false);  // removing an absent one changes nothing
    EXPECT_EQ(inhibitors(), 1u);
    EXPECT_TRUE(k.held().sleep);

    k.set("plugin-b", false);
    ASSERT_TRUE(soon([&] { return inhibitors() == 0; }));
    ASSERT_TRUE(soon([&] { return screen_calls().find("'UnInhibit', [<uint32 4242>]") != std::string::npos; }))
        << screen_calls();
    EXPECT_FALSE(k.held().sleep);

    // The next requester takes the holds again.
    k.set("plugin-c", true);
    ASSERT_TRUE(soon([&] { return inhibitors() == 1; }));
  }
  // Dropping the holder lets go as well.
  EXPECT_TRUE(soon([&] { return inhibitors() == 0; }));
}

TEST(KeepAwake, AHoldThatFailedIsTriedAgainAtTheNextRequest) {
  system_bus();
  bus::Child logind{{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}};
  ASSERT_TRUE(bus::wait_name(system_bus().address(), "org.freedesktop.login1"));
  awake::KeepAwake k;
  // No screen saver on the bus yet: sleep is held, the screen is not.
  k.set("plugin-a", true);
  ASSERT_TRUE(soon([&] { return k.held().sleep; }));
  EXPECT_FALSE(k.held().screen);
  ScreenSaverMock saver;
  k.set("plugin-b", true);
  EXPECT_TRUE(soon([&] { return k.held().screen; })) << "the failed hold was not tried again";
  EXPECT_EQ(inhibitors(), 1u);  // the hold that worked is not taken twice
}

TEST(NowPlaying, PlayerNames) {
  struct Case {
    const char* bus;
    const char* app;
  } cases[] = {
      {"org.mpris.MediaPlayer2.spotify", "Spotify"},
      {"org.mpris.MediaPlayer2.firefox.instance_1_34", "Firefox"},
      {"org.mpris.MediaPlayer2.chrome.instance2345", "Google Chrome"},
      {"org.mpris.MediaPlayer2.msedge", "Microsoft Edge"},
      {"org.mpris.MediaPlayer2.mpv", "mpv"},
      {"org.mpris.MediaPlayer2.VLC", "VLC"},  // others keep their own letter case
      {"org.mpris.MediaPlayer2.Spotify", "Spotify"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::app_name(c.bus), c.app) << c.bus;

  using P = media::Player;
  struct Pick {
    std::vector<P> players;
    json::value value;
  } picks[] = {
      {{}, nullptr},
      {{P{"org.mpris.MediaPlayer2.mpv", "Paused", "A", "", ""}, P{"org.mpris.MediaPlayer2.spotify", "Playing", "B", "Ar", "Al"}},
       json::parse(R"({"title":"B","artist":"Ar","album":"Al","app":"Spotify","playing":true})")},
      {{P{"org.mpris.MediaPlayer2.mpv", "Paused", "A", "", ""}, P{"org.mpris.MediaPlayer2.vlc", "Stopped", "", "", ""}},
       json::parse(R"({"title":"A","artist":"","album":"","app":"mpv","playing":false})")},
      {{P{"org.mpris.MediaPlayer2.mpv", "Playing", "   ", "x", "y"}}, nullptr},  // a blank title is nothing playing
  };
  for (const auto& p : picks) EXPECT_EQ(media::now_playing_of(p.players), p.value);
}

TEST(NowPlaying, TheFirstQuestionAnswersWithWhatIsKnownWithoutWaitingForAPlayer) {
  // Nothing plays. The watcher's first reading is all the first question waits for: on a
  // clock that doesn't move, a wait for a player to appear would never end.
  util::VirtualClock clock;
  media::NowPlaying np(clock);
  auto first = std::async(std::launch::async, [&] { return np.get(); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the first question waited for a player";
  EXPECT_TRUE(first.get().is_null());
  EXPECT_TRUE(np.watching());
}

TEST(NowPlaying, FollowsMpvAndAScriptedPlayer) {
  test::TempDir dir;
  const auto tone = (dir / "tone.wav").string();
  bus::run("sox -n -r 8000 '" + tone + "' synth 30 sine 440");
  bus::Child mpv{{"mpv", "--ao=null", "--vo=null", "--no-terminal", "--force-media-title=Test Tone", "--loop=inf", tone}};
  ASSERT_TRUE(bus::wait_name("", "org.mpris.MediaPlayer2.mpv"));

  util::VirtualClock clock;
  media::NowPlaying np(clock);
  // The watcher reads every 2 s of the app's clock.
  auto next = [&] {
    clock.advance(2s);
    return np.get();
  };
  json::value v = np.get();
  ASSERT_TRUE(soon([&] { return (v = next()).is_object() && v.at("playing") == true; })) << json::serialize(v);
  EXPECT_EQ(v, json::parse(R"({"title":"Test Tone","artist":"","album":"","app":"mpv","playing":true})"));

  bus::run("gdbus call --session --dest org.mpris.MediaPlayer2.mpv --object-path /org/mpris/MediaPlayer2 "
           "--method org.mpris.MediaPlayer2.Player.Pause");
  ASSERT_TRUE(soon([&] { return (v = next()).is_object() && v.at("playing") == false; })) << json::serialize(v);
  EXPECT_EQ(v.at("title"), "Test Tone");

  // A scripted player that plays comes first while mpv is paused.
  bus::Child spotify{{"/usr/bin/python3", "-m", "dbusmock", "--session", "org.mpris.MediaPlayer2.spotify", "/org/mpris/MediaPlayer2",
                      "org.mpris.MediaPlayer2"}};
  ASSERT_TRUE(bus::wait_name("", "org.mpris.MediaPlayer2.spotify"));
  bus::run("gdbus call --session --dest org.mpris.MediaPlayer2.spotify --object-path /org/mpris/MediaPlayer2 "
           "--method org.freedesktop.DBus.Mock.AddProperties org.mpris.MediaPlayer2.Player "
           "\"{'PlaybackStatus': <'Playing'>, 'Metadata': <{'xesam:title': <'Night Drive'>, "
           "'xesam:artist': <['Ana', 'Bo']>, 'xesam:album': <'Roads'>}>}\"");
  ASSERT_TRUE(soon([&] { return (v = next()).is_object() && v.at("app") == "Spotify"; })) << json::serialize(v);
  EXPECT_EQ(v, json::parse(R"({"title":"Night Drive","artist":"Ana, Bo","album":"Roads","app":"Spotify","playing":true})"));

  // Nobody asks for 30 s: the watcher ends; the next question starts it again.
  for (int i = 0; i < 20; ++i) clock.advance(2s);
  ASSERT_TRUE(soon([&] { return !np.watching(); }));
  EXPECT_EQ(np.get().at("app"), "Spotify");
  EXPECT_TRUE(np.watching());
}
