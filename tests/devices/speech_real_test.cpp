// This PC's recogniser on real speech: flite's voice ("slt") made 16 kHz mono by sox and
// written into a pipe source of the test's own sound server, the default recording source.
// Phrases reach the plugins that list them as their floors allow, other speech gives nothing,
// captions come as hypotheses and then a final sentence, and a source that goes is reported
// and backed off from until one is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "devices/speech/app.hpp"
#include "devices/speech/pocketsphinx.hpp"
#include "powers_fixture.hpp"
#include "speech_audio.hpp"
#include "util/clock.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace devices::speech;
using namespace std::chrono_literals;

// What a session reported, for waiting on. A stopped session's thread ends on its own
// (sessions are detached), so what its sink reaches is shared with it: a test that ends
// while the thread still reports never leaves it a lock or list that is gone.
struct Heard {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SpeechEvent> all;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex& mu = shared->mu;
  std::condition_variable& cv = shared->cv;
  std::vector<SpeechEvent>& all = shared->all;
  Sink sink() {
    return [s = shared](SpeechEvent e) {
      {
        std::lock_guard l(s->mu);
        s->all.push_back(std::move(e));
      }
      s->cv.notify_all();
    };
  }
  bool wait(const std::function<bool(const std::vector<SpeechEvent>&)>& done, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return done(all); });
  }
};

bool final_caption(const std::vector<SpeechEvent>& all) {
  for (auto& e : all)
    if (auto* c = std::get_if<Captions>(&e); c && c->final) return true;
  return false;
}

TEST(RealSpeech, CaptionsComeAsHypothesesThenAFinalSentence) {
  test::TempDir dir;
  PipeMic mic(dir);
  auto clock = std::make_shared<util::SystemClock>();
  Heard heard;
  auto make = [] { return make_pocketsphinx({default_model_dir(), {}}); };
  auto session = start_session(clock, make, heard.sink(), std::nullopt);
  ASSERT_TRUE(session) << session.error();
  mic.say(speech_of(dir, "Welcome back to the stream. Today we are going to play a new game."));
  ASSERT_TRUE(heard.wait(final_caption));
  std::lock_guard l(heard.mu);
  bool hypothesis_first = false;
  std::string final_text;
  for (auto& e : heard.all) {
    auto* c = std::get_if<Captions>(&e);
    ASSERT_NE(c, nullptr) << "only captions are expected, got event " << e.index();
    if (!c->final) hypothesis_first = hypothesis_first || final_text.empty();
    else if (final_text.empty()) final_text = c->text;
  }
  EXPECT_TRUE(hypothesis_first);
  EXPECT_TRUE(final_text.starts_with("welcome back to the stream")) << final_text;
}

TEST(RealSpeech, SetupRefusesAMissingModelAndAWordItCouldNeverHear) {
  test::TempDir dir;
  PipeMic mic(dir);
  auto clock = std::make_shared<util::SystemClock>();
  Heard heard;
  auto nowhere = [&] { return make_pocketsphinx({dir / "no-model", {}}); };
  EXPECT_EQ(start_session(clock, nowhere, heard.sink(), std::nullopt).error(),
            "This PC's speech recognition doesn't support its language yet.");
  auto make = [] { return make_pocketsphinx({default_model_dir(), {}}); };
  EXPECT_EQ(start_session(clock, make, heard.sink(), std::vector<std::string>{"clip that", "zorblax now"}).error(),
            "This PC's speech recognition doesn't know the word \"zorblax\", so a phrase with it could never be heard.");
  auto elsewhere = [] { return make_pocketsphinx({default_model_dir(), "no-such-source"}); };
  EXPECT_EQ(start_session(clock, elsewhere, heard.sink(), std::nullopt).error(),
            "No microphone is available (check this PC's sound settings for a recording device).");
}

TEST(RealSpeech, ASourceThatGoesIsReportedAndBackedOffFromUntilOneIsBack) {
  test::TempDir dir;
  auto mic = std::make_unique<PipeMic>(dir);
  auto clock = std::make_shared<util::VirtualClock>();
  Heard heard;
  auto make = [] { return make_pocketsphinx({default_model_dir(), {}}); };
  auto session = start_session(clock, make, heard.sink(), std::vector<std::string>{"clip that"});
  ASSERT_TRUE(session) << session.error();
  auto errors = [](const std::vector<SpeechEvent>& all) {
    std::vector<std::optional<std::string>> out;
    for (auto& e : all)
      if (auto* err = std::get_if<Error>(&e)) out.push_back(err->text);
    return out;
  };
  mic->unload();
  ASSERT_TRUE(heard.wait([&](auto& all) { return !errors(all).empty(); }));
  {
    std::lock_guard l(heard.mu);
    EXPECT_EQ(errors(heard.all), (std::vector<std::optional<std::string>>{
                                     "No microphone is available (check this PC's sound settings for a recording device)."}));
  }
  // Nothing is tried before the back-off has run: a new source is taken only then.
  mic = std::make_unique<PipeMic>(dir, "mic2");
  clock->advance(1900ms);
  EXPECT_FALSE(heard.wait([&](auto& all) { return errors(all).size() > 1; }, 1s));
  clock->advance(100ms);
  ASSERT_TRUE(heard.wait([&](auto& all) { return errors(all).size() == 2; }));
  std::lock_guard l(heard.mu);
  EXPECT_EQ(errors(heard.all).back(), std::nullopt);
}

// A named source that goes: the restart finds nothing to open, which counts as another failing
// run, so the back-off keeps going and the source is taken again once it is back.
TEST(RealSpeech, ARestartThatFindsNoSourceBacksOffUntilItIsBack) {
  test::TempDir dir;
  auto mic = std::make_unique<PipeMic>(dir, "named");
  auto clock = std::make_shared<util::VirtualClock>();
  Heard heard;
  auto make = [] { return make_pocketsphinx({default_model_dir(), "named"}); };
  auto session = start_session(clock, make, heard.sink(), std::vector<std::string>{"clip that"});
  ASSERT_TRUE(session) << session.error();
  auto errors = [](const std::vector<SpeechEvent>& all) {
    std::vector<std::optional<std::string>> out;
    for (auto& e : all)
      if (auto* err = std::get_if<Error>(&e)) out.push_back(err->text);
    return out;
  };
  const std::optional<std::string> gone = status_text(10), again = std::string(kCouldntRestart);
  mic->unload();
  ASSERT_TRUE(heard.wait([&](auto& all) { return errors(all).size() == 1; }));
  clock->advance(2000ms);
  ASSERT_TRUE(heard.wait([&](auto& all) { return errors(all).size() == 3; }));
  {
    std::lock_guard l(heard.mu);
    EXPECT_EQ(errors(heard.all), (std::vector<std::optional<std::string>>{gone, again, gone}));
  }
  // The second back-off is 4 s: the source that is back meanwhile is taken at its end.
  mic = std::make_unique<PipeMic>(dir, "named");
  clock->advance(3900ms);
  EXPECT_FALSE(heard.wait([&](auto& all) { return errors(all).size() > 3; }, 1s));
  clock->advance(100ms);
  ASSERT_TRUE(heard.wait([&](auto& all) { return errors(all).size() == 4; }));
  std::lock_guard l(heard.mu);
  EXPECT_EQ(errors(heard.all).back(), std::nullopt);
}

const char* kListener = R"(
heard = {}
function said() return table.concat(heard, ",") end
function listen(phrases, floor)
  speech.listen(phrases, function(h) heard[#heard + 1] = h.phrase .. ':' .. h.confidence end, {confidence = floor})
end
)";

TEST(RealSpeech, TwoPluginsHearClipThatAsTheirFloorsAllowAndNothingElse) {
  test::TempDir dir;
  PipeMic mic(dir);
  test::PoweredApp app{{{"medium", {"microphone"}, kListener}, {"high", {"microphone"}, kListener}}};
  app.eval("medium", "listen({'Clip that!', 'start the timer'}, 'medium')");
  app.eval("high", "listen({'clip that'}, 'high')");
  // Waits (real time) until the plugin's list of hearings has `n` entries.
  auto said = [&](const std::string& id, std::size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 30s;
    do {
      got = app.eval(id, "return said()");
    } while ((got.empty() ? 0 : static_cast<std::size_t>(std::count(got.begin(), got.end(), ',')) + 1) < n &&
             std::chrono::steady_clock::now() < end);
    return got;
  };

  // Hearings reach a plugin in the order they were said: had the sentence been taken for a
  // phrase, it would come before the timer.
  mic.say(speech_of(dir, "Welcome back to the stream, today we play something new."));
  mic.say(speech_of(dir, "Start the timer."));
  auto first = said("medium", 1);
  EXPECT_TRUE(first == "start the timer:medium" || first == "start the timer:high") << first;

  mic.say(speech_of(dir, "Clip that!"));
  auto both = said("medium", 2);
  ASSERT_TRUE(both == first + ",clip that:medium" || both == first + ",clip that:high") << both;
  // The high floor lets only a sure hearing through.
  if (both.ends_with(":high")) EXPECT_EQ(said("high", 1), "clip that:high");
  else EXPECT_EQ(said("high", 0), "");
}

}  // namespace
}  // namespace tessoray
