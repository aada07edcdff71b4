// The speech session loop and the speech manager against a scripted recogniser, on the
// virtual clock: starts, restarts, back-off, the seventh failure, stop, the start limit, and
// the manager's owners, unions, status and events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <thread>

#include "devices/speech/manager.hpp"
#include "devices/speech/session.hpp"
#include "util/clock.hpp"

namespace tessoray::devices::speech {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Everything the scripted recogniser did and what it will answer next; the test waits on it.
struct Script {
  // Guards every field of the script below it, since the session's thread writes them through
  // ScriptedRecogniser while the test thread reads them or sets the next answers.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> setup_error;
  std::deque<std::optional<std::string>> start_answers;  // none: the start succeeds
  bool hold_setup = false;                                 // setup waits until released
  bool setup_entered = false;
  // starts counts attempts, including those answered with an error. alive goes up in the
  // recogniser's constructor and down in its destructor, so it is also 0 before the first one is
  // made.
  int made = 0, starts = 0, stops = 0, alive = 0;
  std::vector<std::optional<std::vector<std::string>>> listened;  // what each setup was given
  RecogniserHandlers handlers;

  // The predicate runs with mu held, so it may read the fields directly but must not lock mu. A
  // timeout after 20 real seconds marks the test as failed but returns only from this helper, so
  // the test body goes on.
  template <class F>
  void wait(F ready) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, ready)) << "the session never got there";
  }
  // Plays the recogniser ending a run with status s. The handler is the one the latest setup()
  // stored, so a setup has to have run first; calling an empty std::function would throw.
  void complete(ResultStatus s) {
    std::function<void(std::uint32_t)> f;
    {
      std::lock_guard l(mu);
      f = handlers.completed;
    }
    // Called with mu free, because what the completion sets off may take mu again in start() or
    // stop().
    f(static_cast<std::uint32_t>(s));
  }
};

class ScriptedRecogniser final : public Recogniser {
 public:
  explicit ScriptedRecogniser(std::shared_ptr<Script> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    ++s_->made;
    ++s_->alive;
  }
  // The count drops under the lock and the waiters are woken after it is released. wait_ended()
  // relies on this to learn that the session has let go of its recogniser.
  ~ScriptedRecogniser() override {
    {
      std::lock_guard l(s_->mu);
      --s_->alive;
    }
    s_->cv.notify_all();
  }
  // Tells the test that setup was reached, then blocks for as long as hold_setup is set. What it
  // was given is recorded only after the hold, and also when setup_error then makes it fail.
  std::expected<void, std::string> setup(const std::optional<std::vector<std::string>>& phrases,
                                         RecogniserHandlers h) override {
    std::unique_lock l(s_->mu);
    s_->setup_entered = true;
    s_->cv.notify_all();
    // The wait gives up mu while it blocks, which lets the test clear hold_setup. Whoever clears
    // it must also notify cv, or this thread sleeps on.
    s_->cv.wait(l, [&] { return !s_->hold_setup; });
    s_->listened.push_back(phrases);
    s_->handlers = std::move(h);
    if (s_->setup_error) return std::unexpected(*s_->setup_error);
    return {};
  }
  // Takes one queued answer per call: a text is returned as the error, and an empty queue means
  // success. With one text queued, the next start fails and the one after it succeeds.
  std::expected<void, std::string> start() override {
    std::optional<std::string> answer;
    {
      std::lock_guard l(s_->mu);
      ++s_->starts;
      if (!s_->start_answers.empty()) {
        answer = s_->start_answers.front();
        s_->start_answers.pop_front();
      }
    }
    s_->cv.notify_all();
    if (answer) return std::unexpected(*answer);
    return {};
  }
  void stop() override {
    {
      std::lock_guard l(s_->mu);
      ++s_->stops;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Script> s_;
};

// What reached a sink, for waiting on from the test thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SpeechEvent> all;
  // The lambda keeps a plain pointer to this Events, so the object has to outlive every session
  // that was given the sink.
  Sink sink() {
    return [this](SpeechEvent e) {
      {
        std::lock_guard l(mu);
        all.push_back(std::move(e));
      }
      cv.notify_all();
    };
  }
  // Lists the Error events alone, in order of arrival. An entry without a text is the session
  // saying that an earlier error is over, so shown and cleared errors both appear.
  std::vector<std::optional<std::string>> errors() {
    std::lock_guard l(mu);
    std::vector<std::optional<std::string>> out;
    for (auto& e : all)
      if (auto* err = std::get_if<Error>(&e)) out.push_back(err->text);
    return out;
  }
  std::size_t failures() {
    std::size_t n = 0;
    for (auto& e : errors()) n += e.has_value();
    return n;
  }
  void wait_failures(std::size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] {
      // Counted in place instead of through errors(), which would lock mu a second time while this
      // wait already holds it.
      std::size_t k = 0;
      for (auto& e : all)
        if (auto* err = std::get_if<Error>(&e); err && err->text) ++k;
      return k >= n;
    })) << "fewer than " << n << " failures";
  }
  // Counts events of every kind, hearings and captions as well as errors, so a test has to know
  // all that it expects up to that point.
  void wait_count(std::size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return all.size() >= n; })) << "only " << all.size() << " events";
  }
};

struct Loop : ::testing::Test {
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Events events;
  RecogniserFactory factory() {
    auto s = script;
    // The factory holds the script itself and not the fixture, so a recogniser made on a late
    // session thread still has its script.
    return [s] { return std::make_unique<ScriptedRecogniser>(s); };
  }
  // Leaving out the phrases asks for a captions session, and a list asks for a phrase session. The
  // call returns only when the session is listening, has failed or has run out of time.
  std::expected<SpeechSession, std::string> start(std::optional<std::vector<std::string>> phrases = std::nullopt) {
    return start_session(clock, factory(), events.sink(), std::move(phrases));
  }
  // Failed attempts count too, so n is the total of start() calls since the fixture was made and
  // not the number of successful runs.
  void wait_starts(int n) {
    script->wait([&] { return script->starts >= n; });
  }
  // Means something only after a recogniser has been made, because alive is 0 before that as well.
  void wait_ended() {
    script->wait([&] { return script->alive == 0; });
  }
};

TEST_F(Loop, GoodCompletionsRestartQuietlyAndStopEndsTheThread) {
  auto session = start(std::vector<std::string>{"clip that"});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(script->listened.at(0), (std::vector<std::string>{"clip that"}));
  for (auto s : {ResultStatus::Success, ResultStatus::UserCanceled, ResultStatus::TimeoutExceeded,
                 ResultStatus::PauseLimitExceeded}) {
    int before = script->starts;
    // The clock is not moved in this loop: a restart after one of these four statuses has to come
    // without any back-off.
    script->complete(s);
    wait_starts(before + 1);
  }
  EXPECT_TRUE(events.errors().empty());
  session->release();
  wait_ended();
  // One stop in all, the one for the release: the four restarts did not call stop() first.
  EXPECT_EQ(script->stops, 1);
}

TEST_F(Loop, FailuresBackOffTwoToThirtyTwoSecondsAndTheSeventhStopsTrying) {
  auto session = start();
  ASSERT_TRUE(session.has_value());
  // The back-off doubles from 2 s and stays at 32 s once it gets there. The restarts in between
  // succeed, yet they don't set it back to 2 s, because only a completion that isn't a failure
  // could show that a run went well.
  const int waits[] = {2, 4, 8, 16, 32, 32};
  for (int i = 0; i < 6; ++i) {
    int before = script->starts;
    script->complete(ResultStatus::MicrophoneUnavailable);
    // Waiting for the error first makes sure the session has taken in the failure before the clock
    // moves.
    events.wait_failures(static_cast<std::size_t>(i) + 1);
    // Just short of the back-off nothing restarts; at it, the restart comes.
    clock->advance(std::chrono::seconds(waits[i]) - 1ms);
    {
      std::lock_guard l(script->mu);
      EXPECT_EQ(script->starts, before) << "restarted early after failure " << i + 1;
    }
    clock->advance(1ms);
    wait_starts(before + 1);
  }
  // Each failure is shown during its back-off and cleared by the restart that follows it.
  events.wait_count(12);
  auto errors = events.errors();
  // Six failures, each with a text and then a clearing entry, make 12: index 0 holds the first
  // text, index 1 its clearing, and so on to index 11.
  ASSERT_EQ(errors.size(), 12u);
  for (std::size_t i = 0; i < errors.size(); ++i)
    EXPECT_EQ(errors[i], i % 2 ? std::nullopt
                               : std::optional<std::string>("No microphone is available (check this PC's sound "
                                                            "settings for a recording device)."));

  int before = script->starts;
  script->complete(ResultStatus::AudioQualityFailure);
  events.wait_failures(7);
  // Ten minutes is far past the longest back-off of 32 s, so a restart that was merely delayed
  // would show here.
  clock->advance(10min);
  {
    std::lock_guard l(script->mu);
    EXPECT_EQ(script->starts, before) << "no restart after the seventh failure, however long";
  }
  // Idle now: the next word on the control channel, even a good completion, ends it.
  script->complete(ResultStatus::Success);
  wait_ended();
  EXPECT_EQ(script->starts, before);
  // The last entry is still the seventh failure's text: ending the idle session neither clears it
  // nor reports anything further.
  EXPECT_EQ(events.errors().back(),
            "This PC couldn't hear the microphone clearly (check it's the default recording device in the sound "
            "settings and not muted).");
}

TEST_F(Loop, RecoveryClearsTheErrorOnceAndAFailedRestartWaitsForTheNextCompletion) {
  auto session = start();
  ASSERT_TRUE(session.has_value());
  script->complete(ResultStatus::NetworkFailure);
  events.wait_count(1);
  {
    std::lock_guard l(script->mu);
    // Queued before the clock moves, so that the restart at the end of the 2 s back-off is the
    // start that gets this answer.
    script->start_answers.push_back("no source");
  }
  clock->advance(2s);
  events.wait_count(2);
  // A failed restart shows the session's fixed text and not the recogniser's own "no source".
  EXPECT_EQ(events.errors().at(1), kCouldntRestart);
  // No further restart until the recogniser reports a completion, however long it takes.
  clock->advance(5min);
  {
    std::lock_guard l(script->mu);
    // Two attempts: the first start and the restart that failed.
    EXPECT_EQ(script->starts, 2);
  }
  script->complete(ResultStatus::Success);
  events.wait_count(3);
  EXPECT_EQ(events.errors().at(2), std::nullopt) << "a restart after failures clears the error";
  script->complete(ResultStatus::Success);
  wait_starts(4);
  session->release();
  wait_ended();
  EXPECT_EQ(events.errors().size(), 3u) << "a quiet restart reports nothing";
}

TEST_F(Loop, StopDuringBackOffEndsAtOnce) {
  auto session = start();
  ASSERT_TRUE(session.has_value());
  script->complete(ResultStatus::Unknown);
  events.wait_count(1);
  session->release();
  wait_ended();  // no clock advance: the back-off doesn't have to run out
  // Still only the first start, so the release ended the back-off without a last restart.
  EXPECT_EQ(script->starts, 1);
}

TEST_F(Loop, SetupFailuresAndTheStartLimit) {
  // The recogniser's own text must come back from start() unchanged, whether setup() fails, as
  // here, or the first start() does, as below. Only a later restart replaces it with a fixed text.
  script->setup_error = "The speech model is missing.";
  auto failed = start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "The speech model is missing.");
  wait_ended();

  script->setup_error.reset();
  {
    std::lock_guard l(script->mu);
    script->start_answers.push_back("No microphone is available.");
  }
  auto no_mic = start();
  ASSERT_FALSE(no_mic.has_value());
  EXPECT_EQ(no_mic.error(), "No microphone is available.");
  wait_ended();

  // A setup that hangs past 15 seconds: the starter gives up, and the late thread ends.
  script->hold_setup = true;
  // The two starts above left this true. Without the reset the wait below would return at once,
  // and the clock could move before the third setup was reached.
  script->setup_entered = false;
  std::expected<SpeechSession, std::string> late = std::unexpected(std::string());
  // start() blocks until the session answers or the limit passes, so it needs a thread of its own
  // while this one moves the clock.
  std::thread starter([&] { late = start(); });
  script->wait([&] { return script->setup_entered; });
  clock->advance(15s);
  // Joined before late is read, since the starter thread is what writes it.
  starter.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kDidntStart);
  {
    std::lock_guard l(script->mu);
    script->hold_setup = false;
  }
  script->cv.notify_all();
  wait_ended();
  // stops covers the whole script, so 1 also shows that the two failed starts above made no stop()
  // call.
  EXPECT_EQ(script->stops, 1) << "the late recogniser is stopped, not left listening";
}

TEST_F(Loop, StatusTexts) {
  // The statuses are plain numbers here because status_text takes any number: 77 gets the same
  // general text as 3 and 6.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "This PC's speech recognition doesn't support its language yet."},
      {2, "This PC's speech recognition doesn't support its language yet."},
      {3, "This PC's speech recognition stopped."},
      {6, "This PC's speech recognition stopped."},
      {9, "Live captions need this PC's speech recognition model (check the speech settings)."},
      {10, "No microphone is available (check this PC's sound settings for a recording device)."},
      {77, "This PC's speech recognition stopped."},
  };
  for (auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST_F(Loop, ResultsBecomeHeardOrCaptions) {
  auto phrases = start(std::vector<std::string>{"clip that"});
  ASSERT_TRUE(phrases.has_value());
  // A copy of the callbacks, so the test can play the recogniser's results directly without a
  // completion or a restart.
  auto h = script->handlers;
  // Of these four results two become events: confidence 0 is passed on as "high" and 2 as "low",
  // while 3 sends nothing, nor does an empty text, even at confidence 1.
  h.result("Clip that!", 0);
  h.result("clip that", 3);  // rejected
  h.result("", 1);
  h.result("clip that", 2);
  events.wait_count(2);
  {
    std::lock_guard l(events.mu);
    ASSERT_EQ(events.all.size(), 2u);
    auto& a = std::get<Heard>(events.all[0]);
    EXPECT_EQ(a.phrase, "Clip that!");
    EXPECT_EQ(a.confidence, "high");
    // The session knows no owners and leaves ids empty; the manager fills them in when it passes
    // the hearing on.
    EXPECT_TRUE(a.ids.empty());
    EXPECT_EQ(std::get<Heard>(events.all[1]).confidence, "low");
    // Emptied so that the captions half below can count its own events from zero.
    events.all.clear();
  }
  phrases->release();
  wait_ended();

  auto captions = start();
  ASSERT_TRUE(captions.has_value());
  // No phrase list reaches the recogniser, which is how a captions session differs from a phrase
  // session at setup.
  EXPECT_EQ(script->listened.back(), std::nullopt);
  h = script->handlers;
  ASSERT_TRUE(h.hypothesis);
  h.hypothesis("welcome");
  h.hypothesis("");
  h.result("welcome back", 3);  // captions pass whatever the confidence
  // Two events from three calls, because the empty hypothesis is dropped.
  events.wait_count(2);
  {
    std::lock_guard l(events.mu);
    ASSERT_EQ(events.all.size(), 2u);
    auto& hyp = std::get<Captions>(events.all[0]);
    EXPECT_EQ(hyp.text, "welcome");
    EXPECT_FALSE(hyp.final);
    auto& fin = std::get<Captions>(events.all[1]);
    EXPECT_EQ(fin.text, "welcome back");
    EXPECT_TRUE(fin.final);
  }
  captions->release();
  wait_ended();
}

// ---- the manager ----

// A starter that counts and answers from a queue of results, and can hold a start open.
struct Starts {
  std::mutex mu;
  std::condition_variable cv;
  // Gets one entry per call of the starter, in step with sinks, so the last entry of each belongs
  // to the same start. Failed starts are recorded too.
  std::vector<std::optional<std::vector<std::string>>> asked;
  std::deque<std::optional<std::string>> failures;  // none: succeed
  // Sessions not yet released, shared with their watcher threads, which may outlive the test.
  struct Live {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<Live> live = std::make_shared<Live>();
  bool hold = false;
  int waiting = 0;
  std::vector<Sink> sinks;

  // Each call records what was asked, waits while hold is set, and only then takes its answer from
  // failures. A failed start returns before any session is counted as live.
  SessionStarter starter() {
    return [this](Sink sink, std::optional<std::vector<std::string>> phrases)
               -> std::expected<SpeechSession, std::string> {
      std::unique_lock l(mu);
      asked.push_back(phrases);
      sinks.push_back(sink);
      ++waiting;
      // Wakes a test that waits for waiting to reach 1, its sign that the manager is now inside a
      // start.
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      --waiting;
      std::optional<std::string> fail;
      if (!failures.empty()) {
        fail = failures.front();
        failures.pop_front();
      }
      if (fail) return std::unexpected(*fail);
      // A session whose stop is seen through its channel: a receiver thread counts it down.
      auto ch = std::make_shared<ControlChannel>();
      ControlChannel::Sender s(ch);
      {
        std::lock_guard l2(live->mu);
        // Counted up before the watcher thread exists, so the count can't be taken down first and
        // drop below zero.
        ++live->n;
      }
      // The thread holds only the shared count and the channel, never this Starts, because it is
      // detached and nothing joins it. It counts the session down on Stop, or when receive gives
      // nothing more.
      std::thread([lv = live, ch] {
        util::SystemClock c;
        while (auto m = ch->receive(c, std::nullopt))
          if (m->kind == SessionControl::Kind::Stop) break;
        std::lock_guard l2(lv->mu);
        --lv->n;
        lv->cv.notify_all();
      }).detach();
      return SpeechSession(std::move(s));
    };
  }
  // The count falls on the watcher thread some time after the manager has let a session go, so
  // tests wait for the number instead of reading it at once.
  void wait_live(int n) {
    std::unique_lock l(live->mu);
    ASSERT_TRUE(live->cv.wait_for(l, 20s, [&] { return live->n == n; })) << "live sessions: " << live->n;
  }
  void release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

struct Manager : ::testing::Test {
  // Declared before m because m's initialiser calls starts.starter(), and members are built in the
  // order of their declaration.
  Starts starts;
  std::shared_ptr<SpeechManager> m = std::make_shared<SpeechManager>(
      starts.starter(), [] { return std::optional<std::string>("en-US"); });
  std::mutex mu;
  std::vector<SpeechEvent> seen;
  void SetUp() override {
    // The listener takes the fixture's own mu, so a test must not hold that lock while it calls
    // into the manager or a sink.
    m->set_listener([this](const SpeechEvent& e) {
      std::lock_guard l(mu);
      seen.push_back(e);
    });
  }
  // Each Status event is one notice of a change, so tests compare this count before and after a
  // call.
  int status_count() {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [](auto& e) { return std::holds_alternative<Status>(e); }));
  }
  json::value status() { return m->status_json(); }
};

TEST_F(Manager, CaptionOwnersShareOneSession) {
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, true));
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, true));
  EXPECT_EQ(starts.asked.size(), 1u) << "a second on only notifies";
  ASSERT_TRUE(m->update_listening("p.one", "Clipper", true));
  EXPECT_EQ(starts.asked.size(), 1u);
  // The names come back sorted, not in the order the owners asked.
  EXPECT_EQ(status().at("plugins"), (json::array{"Clipper", "Live captions"}));
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, false));
  EXPECT_EQ(status().at("captions"), true) << "the plugin still wants them";
  EXPECT_EQ(status().at("plugins"), (json::array{"Clipper"}));
  // An owner that never asked turning them off changes nothing but still tells the pages.
  int before = status_count();
  ASSERT_TRUE(m->update_listening("p.two", "Other", false));
  EXPECT_EQ(status_count(), before + 1);
  ASSERT_TRUE(m->update_listening("p.one", "Clipper", false));
  // The last owner has left, so the one shared session must be released.
  starts.wait_live(0);
  auto st = status();
  EXPECT_EQ(st.at("listening"), false);
  EXPECT_EQ(st.at("captions"), false);
  EXPECT_EQ(st.at("language"), "en-US");
  EXPECT_EQ(st.at("available"), true);
}

TEST_F(Manager, FailedStartsSetTheErrorAndOnlyAPhraseStartClearsIt) {
  starts.failures = {std::string("No microphone is available.")};
  auto r = m->update_listening(kAppOwner, kAppOwnerName, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No microphone is available.");
  EXPECT_EQ(status().at("captions"), false);
  EXPECT_EQ(status().at("plugins"), json::array{}) << "the failed owner is dropped";
  EXPECT_EQ(status().at("error"), "No microphone is available.");
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, true));
  EXPECT_EQ(status().at("error"), "No microphone is available.") << "a caption start leaves the error";

  starts.failures = {std::string("The word \"zzyzx\" isn't in the dictionary.")};
  ASSERT_FALSE(m->set_phrases("p.one", "Clipper", {"zzyzx"}));
  // A failed phrase start keeps its owner and list, unlike the failed caption start above, which
  // drops its owner.
  EXPECT_EQ(status().at("plugins"), (json::array{"Clipper", "Live captions"})) << "the lists stay";
  // The starter fails by its queue and not by the words it is given. The queue is empty again, so
  // this start succeeds although "zzyzx" is still part of the union.
  ASSERT_TRUE(m->set_phrases("p.two", "Clipper", {"clip that"}));
  EXPECT_EQ(status().at("error"), nullptr);
  EXPECT_EQ(status().at("plugins"), (json::array{"Clipper", "Live captions"})) << "one name once";
  EXPECT_EQ(starts.asked.back(), (std::vector<std::string>{"clip that", "zzyzx"}));
}

TEST_F(Manager, PhraseUnionRestartsAndHeardGoesToTheListsThatHoldIt) {
  ASSERT_TRUE(m->set_phrases("p.b", "B", {"clip that", "start the timer"}));
  ASSERT_TRUE(m->set_phrases("p.a", "A", {"clip that"}));
  ASSERT_TRUE(m->set_phrases("p.a", "A", {"clip that"}));
  ASSERT_EQ(starts.asked.size(), 3u) << "every change restarts, even an equal list";
  // "clip that" is in both lists but is asked for once, and the union is sorted.
  EXPECT_EQ(starts.asked.back(), (std::vector<std::string>{"clip that", "start the timer"}));
  // Three sessions were started, and each new one replaced the one before it, so one is left.
  starts.wait_live(1);

  auto sink = starts.sinks.back();
  // Matched in normalised form: "Clip that!" becomes "clip that", which both owners hold. The
  // listener gets that form and the ids in sorted order, p.a before p.b, although p.b asked first.
  sink(Heard{{}, "Clip that!", "medium"});
  sink(Heard{{}, "something else", "high"});
  {
    std::lock_guard l(mu);
    std::vector<Heard> heard;
    for (auto& e : seen)
      if (auto* h = std::get_if<Heard>(&e)) heard.push_back(*h);
    ASSERT_EQ(heard.size(), 1u) << "a text no list holds sends nothing";
    EXPECT_EQ(heard[0].ids, (std::vector<std::string>{"p.a", "p.b"}));
    EXPECT_EQ(heard[0].phrase, "clip that");
    EXPECT_EQ(heard[0].confidence, "medium");
  }

  m->forget_owner("p.b");
  // An owner leaving restarts the session for what the others still want: "start the timer" was
  // only in p.b's list.
  EXPECT_EQ(starts.asked.back(), (std::vector<std::string>{"clip that"}));
  ASSERT_TRUE(m->set_phrases("p.a", "A", {}));
  starts.wait_live(0);
  EXPECT_EQ(status().at("listening"), false);
}

TEST_F(Manager, SessionErrorsAndStopAll) {
  ASSERT_TRUE(m->set_phrases("p.a", "A", {"clip that"}));
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, true));
  // Phrases and captions have a session each, so both are live side by side.
  starts.wait_live(2);
  starts.sinks.back()(Error{"This PC's speech recognition stopped."});
  EXPECT_EQ(status().at("error"), "This PC's speech recognition stopped.");
  EXPECT_EQ(status().at("listening"), true) << "a failing session is still held";
  int before = status_count();
  m->stop_all();
  EXPECT_EQ(status_count(), before + 1) << "one change, one notice";
  starts.wait_live(0);
  auto st = status();
  EXPECT_EQ(st.at("listening"), false);
  EXPECT_EQ(st.at("plugins"), json::array{});
  EXPECT_EQ(st.at("error"), "This PC's speech recognition stopped.") << "stop all leaves the error";
  // The front sink belongs to the phrase session that stop_all has already ended; an event from it
  // still reaches the manager and clears the error.
  starts.sinks.front()(Error{std::nullopt});
  EXPECT_EQ(status().at("error"), nullptr);
}

TEST_F(Manager, ASessionStartedForOwnersThatLeftMeanwhileIsNotKept) {
  // Captions: the only owner leaves while the start waits.
  starts.hold = true;
  // The call stays inside the held starter, so it runs on its own thread. It is still expected to
  // succeed, even though its session is then given up.
  std::thread on([&] { EXPECT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, true)); });
  {
    std::unique_lock l(starts.mu);
    // The owner may leave only once the start is under way; earlier, there would be no pending
    // session to test.
    starts.cv.wait(l, [&] { return starts.waiting == 1; });
  }
  // This has to return while the other call is still inside the starter, so the manager can't hold
  // a lock that this call needs across a start.
  ASSERT_TRUE(m->update_listening(kAppOwner, kAppOwnerName, false));
  starts.release();
  on.join();
  starts.wait_live(0);
  EXPECT_EQ(status().at("listening"), false) << "no microphone left on without an owner";

  // Phrases: everyone stops while a start for a union waits; that session is not kept.
  ASSERT_TRUE(m->set_phrases("p.a", "A", {"clip that"}));
  starts.wait_live(1);
  starts.hold = true;
  std::thread change([&] { EXPECT_TRUE(m->set_phrases("p.b", "B", {"start the timer"})); });
  {
    std::unique_lock l(starts.mu);
    starts.cv.wait(l, [&] { return starts.waiting == 1; });
  }
  m->stop_all();
  starts.release();
  change.join();
  // Zero covers both sessions: the one p.a already had and the one started for the union with p.b.
  starts.wait_live(0);
  EXPECT_EQ(status().at("listening"), false);
  EXPECT_EQ(starts.asked.back(), (std::vector<std::string>{"clip that", "start the timer"}));
}

TEST(NormalizePhrase, Table) {
  // Letters are lowercased beyond ASCII too, runs of white space become one space, and the ends
  // are trimmed. Punctuation goes without leaving a gap, so "rock-n-roll" gives "rocknroll", but
  // the apostrophe in "don't" stays. The last input is written as two literals because b is a hex
  // digit and would otherwise be read as part of the \xff escape.
  const std::pair<const char*, const char*> cases[] = {
      {"  Start   the TIMER  ", "start the timer"},
      {"don't stop", "don't stop"},
      {"ok, go", "ok go"},
      {"rock-n-roll", "rocknroll"},
      {"Clip that!", "clip that"},
      {"clip\tthat\n", "clip that"},
      {"!!!", ""},
      {"ÉCOUTE Ça", "écoute ça"},
      {"Straße 7", "straße 7"},
      {"ПРИВЕТ\u00a0мир", "привет мир"},  // no-break space is white space too
      {"日本語です。", "日本語です"},
      {"a\xff" "b", "ab"},  // a stray byte is dropped, not kept
  };
  for (auto& [in, out] : cases) EXPECT_EQ(normalize_phrase(in), out) << in;
}

}  // namespace
}  // namespace tessoray::devices::speech
