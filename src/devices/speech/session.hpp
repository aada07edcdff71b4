// One recognition session: a thread named "speech" that owns one recogniser for as long as
// the speech manager keeps the session's handle. It reports what it hears to a sink, restarts
// the recogniser whenever it ends, backs off after failures and ends when told to stop.
//
// The recogniser itself sits behind `Recogniser`, so the loop (its restarts, back-off, the
// seventh-failure rule and the start limit) is the same for the real one and a scripted one.
#pragma once
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/clock.hpp"

namespace tessoray::devices::speech {

struct Heard {
  std::vector<std::string> ids;  // empty as a session reports it; the manager fills it
  std::string phrase;
  std::string confidence;  // "high", "medium" or "low"
};
struct Captions {
  std::string text;
  bool final = false;
};
struct Status {
  boost::json::value record;
};
struct Error {
  std::optional<std::string> text;  // none: the session recovered
};
using SpeechEvent = std::variant<Heard, Captions, Status, Error>;
using Sink = std::function<void(SpeechEvent)>;

// How a recogniser's run ended. The numbers are the ones the pages and logs have always seen.
enum class ResultStatus : std::uint32_t {
  Success = 0,
  TopicLanguageNotSupported = 1,
  GrammarLanguageMismatch = 2,
  GrammarCompilationFailure = 3,
  AudioQualityFailure = 4,
  UserCanceled = 5,
  Unknown = 6,
  TimeoutExceeded = 7,
  PauseLimitExceeded = 8,
  NetworkFailure = 9,
  MicrophoneUnavailable = 10,
};
std::string status_text(std::uint32_t status);

inline constexpr const char* kDidntStart = "This PC's speech recognition didn't start.";
inline constexpr const char* kCouldntRestart =
    "This PC's speech recognition couldn't start again (is the microphone still connected?).";

struct SessionControl {
  enum class Kind { Stop, Completed } kind = Kind::Stop;
  std::uint32_t status = 0;
};

// An unbounded channel of control messages. It closes when every sender is gone.
class ControlChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ControlChannel> ch);
    Sender(const Sender& o);
    Sender& operator=(const Sender& o);
    Sender(Sender&& o) noexcept;
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();
    bool send(SessionControl m) const;  // false when the receiver is gone
    explicit operator bool() const { return static_cast<bool>(ch_); }
    void reset();

   private:
    std::shared_ptr<ControlChannel> ch_;
  };
  // A message, or none when the channel closed or (with a deadline) the time passed; `timed_out`
  // tells the two apart.
  std::optional<SessionControl> receive(util::Clock& clock, std::optional<util::Clock::TimePoint> deadline,
                                        bool* timed_out = nullptr);
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SessionControl> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// The manager's handle of a running session. Releasing it sends Stop and drops the sender.
class SpeechSession {
 public:
  SpeechSession() = default;
  explicit SpeechSession(ControlChannel::Sender s) : sender_(std::move(s)) {}
  SpeechSession(SpeechSession&&) noexcept = default;
  SpeechSession& operator=(SpeechSession&& o) noexcept;
  ~SpeechSession();
  void release();

 private:
  ControlChannel::Sender sender_;
};

// What a recogniser hands to the session while it runs; it calls these on its own threads.
struct RecogniserHandlers {
  // A finished result: its text and its confidence, 0 high, 1 medium, 2 low, 3 rejected.
  std::function<void(const std::string& text, int confidence)> result;
  // A hypothesis while the speaker is still talking (caption sessions only).
  std::function<void(const std::string& text)> hypothesis;
  // The recogniser's run ended with this status.
  std::function<void(std::uint32_t status)> completed;
};

// One recogniser as the session drives it. Calls come from the session thread only.
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Loads the model and what to listen for: phrases, or dictation when none. A failure text
  // is what the starter reports.
  virtual std::expected<void, std::string> setup(const std::optional<std::vector<std::string>>& phrases,
                                                 RecogniserHandlers handlers) = 0;
  virtual std::expected<void, std::string> start() = 0;
  virtual void stop() = 0;
};
using RecogniserFactory = std::function<std::unique_ptr<Recogniser>()>;

// Starts a session thread and waits for its report, at most 15 seconds on `clock`.
std::expected<SpeechSession, std::string> start_session(std::shared_ptr<util::Clock> clock,
                                                        const RecogniserFactory& make, Sink sink,
                                                        std::optional<std::vector<std::string>> phrases);

}  // namespace tessoray::devices::speech
