// The toolkit's watchers on real readings inside the whole core: the idle time of the test's
// own X server, reset by xdotool; a game started and ended beside the test (under the name Wine
// gives it); and a song that mpv plays through its MPRIS script on the test's session bus; each
// turned into the plugin's events by the polls that the app's virtual clock drives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "powers_fixture.hpp"

extern char** environ;

namespace tessoray::test {
namespace {

using namespace std::chrono_literals;

// A program started beside the test, ended with it (or sooner, by `stop`).
class Beside {
 public:
  explicit Beside(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_GT(pid_, 0) << argv[0];
  }
  ~Beside() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

constexpr const char* kWatcher = R"LUA(
out = {}
activity.on(Event.GameChange, function(e)
  out[#out + 1] = (e.game and e.game.name or "none") .. " after " .. tostring(e.previous)
end)
media.on(Event.SongChange, function(s) out[#out + 1] = "song " .. (s and s.title or "none") end)
function taken() local s = table.concat(out, ";") out = {} return s end
)LUA";

class ToolkitWatchers : public ::testing::Test {
 protected:
  // Moves the app's clock on, a poll at a time, until the plugin has heard `want` (its events
  // since the last call, joined by ";"), or 30 s of real time have passed.
  std::string hear(PoweredApp& w, const std::string& want) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      w.app->advance(1s, 500ms);
      got += w.eval("watch", "taken()");
      if (got == want) break;
    }
    return got;
  }
};

TEST_F(ToolkitWatchers, AwayAfterTheThresholdOfNoInputAndBackOnAMove) {
  ASSERT_EQ(std::system("xdotool mousemove 10 10"), 0);
  PoweredApp w({{"watch", {"activity"}, R"LUA(
out = {}
activity.away_after(10)
activity.on(Event.Away, function(e) out[#out + 1] = e.idle_ms >= 10000 and "away" or ("away early " .. e.idle_ms) end)
activity.on(Event.Back, function() out[#out + 1] = "back" end)
function taken() local s = table.concat(out, ";") out = {} return s end
)LUA"}});
  // The X server counts the idle time in real time: ten seconds of it.
  EXPECT_EQ(hear(w, "away"), "away");
  ASSERT_EQ(std::system("xdotool mousemove 200 200"), 0);
  EXPECT_EQ(hear(w, "back"), "back");
}

TEST_F(ToolkitWatchers, AGameStartedAndEndedBesideTheTest) {
  PoweredApp w({{"watch", {"activity", "media"}, kWatcher}});
  // Nothing has changed while no game runs.
  w.app->advance(12s, 500ms);
  EXPECT_EQ(w.eval("watch", "taken()"), "");
  Beside game({"bash", "-c", "exec -a 'C:\\Games\\CS2.EXE' sleep 120"});
  EXPECT_EQ(hear(w, "Counter-Strike 2 after nil"), "Counter-Strike 2 after nil");
  game.stop();
  EXPECT_EQ(hear(w, "none after Counter-Strike 2"), "none after Counter-Strike 2");
}

TEST_F(ToolkitWatchers, ASongThatMpvPlays) {
  TempDir dir;
  const auto tone = (dir / "tone.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 8000 '" + tone + "' synth 30 sine 440").c_str()), 0);
  PoweredApp w({{"watch", {"activity", "media"}, kWatcher}});
  Beside mpv({"mpv", "--ao=null", "--vo=null", "--no-terminal", "--force-media-title=Test Tone", "--loop=inf", tone});
  EXPECT_EQ(hear(w, "song Test Tone"), "song Test Tone");
  mpv.stop();
  EXPECT_EQ(hear(w, "song none"), "song none");
}

}  // namespace
}  // namespace tessoray::test
