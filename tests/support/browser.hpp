// Headless Chromium driven by a test, as OBS's browser sources load overlay pages (see
// browser.mjs), and a recorder of what the test's private sound server plays.
#pragma once
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessoray::test {

class Browser {
 public:
  // Starts the browser; `ready()` is false (and `why()` says why) when it could not: no
  // node, no chromium, or no playwright-core in the pages' node_modules.
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // Each answers {"ok", "value"|"error"}; ok=false "no answer" after `timeout_ms`.
  boost::json::value open(const std::string& page, const std::string& url, int width, int height);
  boost::json::value eval(const std::string& page, const std::string& script);
  // Waits in the page until the condition (a script expression) holds; whether it did.
  bool wait_true(const std::string& page, const std::string& condition, int timeout_ms = 15'000);
  bool shot(const std::string& page, const std::string& path);
  // Uncaught errors the pages have had so far.
  boost::json::value problems();

 private:
  boost::json::value request(boost::json::object req, int timeout_ms);
  std::string read_line(int timeout_ms);
  int pid_ = -1, in_ = -1, out_ = -1;
  bool ready_ = false;
  std::string why_, buf_;
};

// Records the monitor of the test's null sink ("tessoray_test.monitor") from construction on,
// as 16 kHz mono samples in 50 ms stretches, each with its level and its pitch.
class SoundRecorder {
 public:
  SoundRecorder();
  ~SoundRecorder();
  SoundRecorder(const SoundRecorder&) = delete;
  SoundRecorder& operator=(const SoundRecorder&) = delete;
  bool recording() const { return pid_ > 0; }
  // Forgets what was heard so far.
  void reset();
  // Waits until a stretch of a tone of about `hz` (within 10 %) louder than `level` (an RMS
  // level of full scale) was heard since the last reset; whether one was within `timeout`.
  bool wait_for_tone(double hz, double level, std::chrono::milliseconds timeout);
  // What was heard since the last reset, for a failure's message.
  std::string summary() const;

 private:
  struct Heard {
    double rms;
    double hz;  // from the zero crossings
  };
  void read_loop();
  int pid_ = -1, out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Heard> heard_;
  bool ended_ = false;
};

}  // namespace tessoray::test
