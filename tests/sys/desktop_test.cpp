// The desktop's answers on a real X server (the test's own Xvfb): idle time from the
// screen-saver extension, reset by input that xdotool makes, and the process of the window
// in front, which decides the game when several run (started under their Windows names, as
// Wine and Proton leave them).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "bus_kit.hpp"
#include "sys/desktop.hpp"
#include "sys/pc.hpp"
#include "test_support.hpp"

// Xlib last: its macros (Bool, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#undef Status

using namespace tessoray;
namespace bus = tessoray::test::bus;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(Desktop, IdleTimeGrowsAndInputResetsIt) {
  bus::run("xdotool mousemove 10 10");
  auto first = desk::idle_ms();
  ASSERT_TRUE(first) << "no idle time from the X server";
  // Let it grow past what a fresh input leaves, watching the server's own count.
  std::uint64_t grown = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (grown = desk::idle_ms().value_or(0)) < 500) {
    Display* d = XOpenDisplay(nullptr);  // a round trip to the server between looks
    if (d) XCloseDisplay(d);
  }
  ASSERT_GE(grown, 500u);
  bus::run("xdotool mousemove 200 200");
  auto after = desk::idle_ms();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, grown);
}

TEST(Desktop, TheWindowInFrontNamesItsProcessAndItsGame) {
  // Two games, started under the names Wine gives them.
  bus::Child first{{"bash", "-c", "exec -a 'C:\\Games\\CS2.EXE' sleep 60"}};
  bus::Child second{{"bash", "-c", "exec -a 'Z:\\home\\u\\.steam\\EldenRing.exe' sleep 60"}};
  // A window of the second, made active as a window manager would.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  unsigned long pid = static_cast<unsigned long>(second.pid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  unsigned long active = w;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);
  EXPECT_EQ(desk::foreground_pid(), static_cast<std::uint32_t>(second.pid()));

  test::TestApp app;
  // The processes have taken their names by the time the table lists them.
  json::value game;
  auto until = std::chrono::steady_clock::now() + 10s;
  do {
    game = pc::pc_info(app.app(), "game");
    if (game.is_object()) break;
    app.advance(5s, 5s);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(game, json::parse(R"({"name":"Elden Ring","exe":"EldenRing.exe"})"));

  // The active window gone: the question doesn't end the program, and the first game found
  // is the answer again.
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_FALSE(desk::foreground_pid());
  app.advance(5s, 5s);
  EXPECT_EQ(pc::pc_info(app.app(), "game"), json::parse(R"({"name":"Counter-Strike 2","exe":"CS2.EXE"})"));
  EXPECT_TRUE(pc::pc_info(app.app(), "idle").is_number());
  XCloseDisplay(d);
}
