// This PC's recogniser in the runner program, as the app hosts it: flite's voice said into a
// pipe source of the test's own sound server reaches two fixture plugins as their confidence
// floors allow, other speech reaches no one, live captions come to the main window as
// hypotheses and then a final sentence, and a sound server that ends is reported and backed
// off from (on the runner's virtual clock) until it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "speech_audio.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {
using namespace std::chrono_literals;
using Lines = std::vector<json::object>;

// The runner program while it runs: lines go in as the test goes on, and what it writes is
// kept for waiting on.
class LiveRunner {
 public:
  LiveRunner(const std::vector<std::string>& args, const std::filesystem::path& stderr_file)
      : stderr_file_(stderr_file) {
    ::signal(SIGPIPE, SIG_IGN);  // a runner that died is seen in its exit code, not as a signal here
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("no pipes");
    int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto exe = test::runner_path();
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~LiveRunner() { finish(); }

  void send(const std::string& line) {
    std::string s = line + "\n";
    for (std::size_t done = 0; in_ >= 0 && done < s.size();) {
      auto n = ::write(in_, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Waits until `done` holds for what the runner wrote, or it ended, or `limit` passed.
  bool wait(const std::function<bool(const Lines&)>& done, std::chrono::seconds limit = 60s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return done(lines_) || ended_; });
    return done(lines_);
  }
  Lines lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Ends the input and waits for the runner to finish what is due: its exit code, or -1 when
  // it was killed after a minute.
  int finish() {
    if (pid_ < 0) return exit_code_;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (!wait([](const Lines&) { return false; }, 60s)) {
      std::lock_guard l(mu_);
      if (!ended_) ::kill(pid_, SIGKILL);
    }
    reader_.join();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  std::string stderr_text() const { return test::read_text(stderr_file_); }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, end;
      Lines got;
      while ((end = pending.find('\n', start)) != std::string::npos) {
        if (auto v = util::parse(pending.substr(start, end - start)); v && v->is_object()) got.push_back(v->get_object());
        start = end + 1;
      }
      pending.erase(0, start);
      {
        std::lock_guard l(mu_);
        lines_.insert(lines_.end(), got.begin(), got.end());
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  int in_ = -1;
  int exit_code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  Lines lines_;
  bool ended_ = false;
};

// A sound server of the test's own, which it can end and start again on the same socket; the
// runner and pactl find it through PULSE_SERVER while it is in use.
class OwnSoundServer {
 public:
  explicit OwnSoundServer(const test::TempDir& dir) : socket_(dir / "own-pulse.sock"), log_(dir / "own-pulse.log") {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  ~OwnSoundServer() {
    end();
    if (old_) ::setenv("PULSE_SERVER", old_->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
  }
  // Starts the server and waits until it answers.
  void start() {
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--log-target=file:" + log_.string(),
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                                  "--load=module-null-sink sink_name=own_test"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    std::string out;
    for (int tries = 0; tries < 2000; ++tries) {
      if (test::run_command({"pactl", "info"}, &out) == 0) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    ADD_FAILURE() << "the sound server did not start: " << test::read_text(log_);
  }
  // Ends the server (its clients see their connection fail) and waits until it is gone.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path socket_, log_;
  std::optional<std::string> old_;
  pid_t pid_ = -1;
};

// ---- what the runner wrote ----

bool is_event(const json::object& l, std::string_view name) {
  auto* e = l.if_contains("event");
  return e && e->is_string() && e->get_string() == name;
}

// The messages a plugin logged, in order.
std::vector<std::string> logged(const Lines& lines, const std::string& plugin) {
  std::vector<std::string> out;
  for (auto& l : lines) {
    if (!is_event(l, "plugin://log")) continue;
    auto& p = l.at("payload").as_object();
    auto* entry = p.if_contains("entry");
    if (p.at("plugin") != json::value(plugin) || !entry) continue;
    out.emplace_back(entry->at("message").as_string());
  }
  return out;
}
std::vector<std::string> hearings(const Lines& lines, const std::string& plugin) {
  std::vector<std::string> out;
  for (auto& m : logged(lines, plugin))
    if (m.starts_with("heard ")) out.push_back(m.substr(6));
  return out;
}
bool has_logged(const Lines& lines, const std::string& plugin, const std::string& message) {
  auto all = logged(lines, plugin);
  return std::find(all.begin(), all.end(), message) != all.end();
}

// The speech status's error in each status change from line `from` on.
std::vector<std::optional<std::string>> errors_since(const Lines& lines, std::size_t from) {
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!is_event(lines[i], "speech://changed")) continue;
    auto& e = lines[i].at("payload").at("error");
    out.push_back(e.is_string() ? std::optional<std::string>(std::string(e.get_string())) : std::nullopt);
  }
  return out;
}

std::optional<json::object> answer(const Lines& lines, std::int64_t id) {
  for (auto& l : lines)
    if (auto* i = l.if_contains("id"); i && *i == json::value(id)) return l;
  return std::nullopt;
}

std::string dump(const Lines& lines) {
  std::string out;
  for (auto& l : lines)
    if (!is_event(l, "boot://status")) out += json::serialize(l) + "\n";
  return out;
}

const std::string kGone = "No microphone is available (check this PC's sound settings for a recording device).";
const std::string kHigh = "clip-high", kMedium = "clip-medium";

// A plugin that listens for `phrases` at confidence `floor` and logs what it hears and the
// chat it is sent (the chat is the test's marker that every earlier event was handled).
std::string listener(const std::string& phrases, const std::string& floor) {
  return "speech.listen(" + phrases + ", function(h) log.info('heard ' .. h.phrase .. ' ' .. h.confidence) end, " +
         "{confidence = '" + floor + "'})\n"
         "chats.on('chat', function(m) log.info('chat ' .. m.text) end)\n"
         "log.info('listening')\n";
}

class RunnerSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> perms{"microphone", "chat.read"};
    test::install_enabled_plugins(dir / "data", {{kHigh, perms, listener("{'clip that'}", "high")},
                                                 {kMedium, perms, listener("{'Clip that!', 'start the timer'}", "medium")}});
  }
  void TearDown() override {
    if (!runner) return;
    EXPECT_EQ(runner->finish(), 0) << runner->stderr_text();
  }

  // The runner on its virtual clock, once both plugins' main chunks have run: each one's
  // speech.listen returns when the recogniser it asked for hears the source.
  void start() {
    runner.emplace(std::vector<std::string>{"--app-data", (dir / "data").string(), "--virtual-clock"},
                   dir / "runner.err");
    ASSERT_TRUE(runner->wait([](const Lines& l) {
      return has_logged(l, kHigh, "listening") && has_logged(l, kMedium, "listening");
    })) << dump(runner->lines()) << runner->stderr_text();
  }
  void say(PipeMic& mic, const std::string& text) { mic.say(speech_of(dir, text)); }
  // Sends each plugin a chat message and waits until both have logged it.
  void chat_marker(int id, const std::string& text) {
    runner->send(json::serialize(json::object{
        {"id", id}, {"cmd", "plugin_simulate"}, {"args", {{"spec", {{"kind", "text"}, {"text", text}, {"repeat", 1}}}}}}));
    ASSERT_TRUE(runner->wait([&](const Lines& l) {
      return has_logged(l, kHigh, "chat " + text) && has_logged(l, kMedium, "chat " + text);
    })) << dump(runner->lines());
  }

  test::TempDir dir;
  std::optional<LiveRunner> runner;
};

TEST_F(RunnerSpeech, ClipThatReachesBothPluginsAsTheirFloorsAllowAndOtherSpeechNoOne) {
  PipeMic mic(dir);
  ASSERT_NO_FATAL_FAILURE(start());
  // Hearings reach a plugin in the order they were said: had the sentence been taken for a
  // phrase, it would come before the timer. "Clip that!" is said twice, the first time to a
  // fresh recogniser and the second after it has heard more of the voice, which it then
  // tends to hear more surely.
  say(mic, "Clip that!");
  say(mic, "Welcome back to the stream, today we play something new.");
  say(mic, "Start the timer.");
  say(mic, "Clip that!");
  ASSERT_TRUE(runner->wait([](const Lines& l) { return hearings(l, kMedium).size() >= 3; })) << dump(runner->lines());
  // The high floor lets only a sure hearing through. A hearing goes to the plugins in the order
  // of their ids, so the high plugin had it queued before the medium one logged it, and the
  // chat marker sent now comes after it in its queue.
  ASSERT_NO_FATAL_FAILURE(chat_marker(1, "done"));
  auto lines = runner->lines();
  auto medium = hearings(lines, kMedium);
  ASSERT_EQ(medium.size(), 3u) << dump(lines);
  auto sure_enough = [](const std::string& h, const std::string& phrase) {
    return h == phrase + " medium" || h == phrase + " high";
  };
  EXPECT_TRUE(sure_enough(medium[0], "clip that")) << medium[0];
  EXPECT_TRUE(sure_enough(medium[1], "start the timer")) << medium[1];
  EXPECT_TRUE(sure_enough(medium[2], "clip that")) << medium[2];
  std::vector<std::string> sure;
  for (auto& h : {medium[0], medium[2]})
    if (h == "clip that high") sure.push_back(h);
  EXPECT_EQ(hearings(lines, kHigh), sure) << dump(lines);
}

TEST_F(RunnerSpeech, CaptionsComeToTheMainWindowAsHypothesesThenAFinalSentence) {
  PipeMic mic(dir);
  ASSERT_NO_FATAL_FAILURE(start());
  runner->send(R"({"id":1,"cmd":"captions_set","args":{"on":true}})");
  ASSERT_TRUE(runner->wait([](const Lines& l) { return answer(l, 1).has_value(); }));
  auto on = *answer(runner->lines(), 1);
  ASSERT_EQ(on.at("ok"), true) << json::serialize(on);
  EXPECT_EQ(on.at("result").at("captions"), true);
  EXPECT_EQ(on.at("result").at("plugins"), (json::array{"Live captions", kHigh, kMedium}));

  say(mic, "Welcome back to the stream. Today we are going to play a new game.");
  auto captions = [](const Lines& l) {
    std::vector<json::object> out;
    for (auto& line : l)
      if (is_event(line, "captions://text")) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(runner->wait([&](const Lines& l) {
    auto all = captions(l);
    return std::any_of(all.begin(), all.end(), [](auto& c) { return c.at("payload").at("final") == true; });
  })) << dump(runner->lines());
  std::size_t hypotheses = 0;
  std::string final_text;
  for (auto& c : captions(runner->lines())) {
    EXPECT_EQ(c.at("target"), "main");
    auto& p = c.at("payload").as_object();
    if (p.at("final") == true) {
      final_text = p.at("text").as_string();
      break;
    }
    ++hypotheses;
  }
  EXPECT_GT(hypotheses, 0u) << "no hypothesis before the final caption";
  EXPECT_NE(final_text.find("welcome back to the stream"), std::string::npos) << final_text;

  runner->send(R"({"id":2,"cmd":"captions_set","args":{"on":false}})");
  ASSERT_TRUE(runner->wait([](const Lines& l) { return answer(l, 2).has_value(); }));
  auto off = *answer(runner->lines(), 2);
  ASSERT_EQ(off.at("ok"), true) << json::serialize(off);
  EXPECT_EQ(off.at("result").at("captions"), false);
  EXPECT_EQ(off.at("result").at("listening"), true) << "the plugins' phrases are still listened for";
}

// The server itself goes (not just its source): the restart finds no server, which counts as
// another failing run, so the back-off grows; once the server is back, the next restart takes
// it, the error clears and a phrase is heard again.
TEST_F(RunnerSpeech, TheSoundServersEndIsReportedAndBackedOffFromUntilItIsBack) {
  OwnSoundServer server(dir);
  server.start();
  auto mic = std::make_unique<PipeMic>(dir);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto mark = runner->lines().size();
  auto errors = [&] { return errors_since(runner->lines(), mark); };
  auto count_is = [&](std::size_t n) {
    return [&, n](const Lines& l) { return errors_since(l, mark).size() >= n; };
  };
  const std::optional<std::string> gone = kGone,
                                   again = std::string("This PC's speech recognition couldn't start again (is the "
                                                       "microphone still connected?).");

  server.end();
  mic.reset();
  ASSERT_TRUE(runner->wait(count_is(1))) << dump(runner->lines()) << runner->stderr_text();
  EXPECT_EQ(errors(), (std::vector<std::optional<std::string>>{gone}));
  // Nothing is tried before the first back-off (2 s) has run; the restart then finds no server.
  runner->send(R"({"advance_ms":1900})");
  EXPECT_FALSE(runner->wait(count_is(2), 1s)) << dump(runner->lines());
  runner->send(R"({"advance_ms":100})");
  ASSERT_TRUE(runner->wait(count_is(3))) << dump(runner->lines());
  EXPECT_EQ(errors(), (std::vector<std::optional<std::string>>{gone, again, gone}));

  // The second back-off is 4 s: the server that is back meanwhile is taken at its end.
  server.start();
  mic = std::make_unique<PipeMic>(dir, "mic2");
  runner->send(R"({"advance_ms":3900})");
  EXPECT_FALSE(runner->wait(count_is(4), 1s)) << dump(runner->lines());
  runner->send(R"({"advance_ms":100})");
  ASSERT_TRUE(runner->wait(count_is(4))) << dump(runner->lines());
  EXPECT_EQ(errors(), (std::vector<std::optional<std::string>>{gone, again, gone, std::nullopt}));

  say(*mic, "Clip that!");
  ASSERT_TRUE(runner->wait([](const Lines& l) { return !hearings(l, kMedium).empty(); })) << dump(runner->lines());
  auto clip = hearings(runner->lines(), kMedium).front();
  EXPECT_TRUE(clip == "clip that medium" || clip == "clip that high") << clip;
}

}  // namespace
}  // namespace tessoray
