// A scripted recogniser for the speech manager inside the whole core: what each session was
// set up for, and the handlers of the sessions alive, through which a test "says" something.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/state.hpp"
#include "devices/devices.hpp"
#include "devices/speech/app.hpp"
#include "test_support.hpp"

namespace tessoray::test {

struct SpeechScript {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> setup_error;  // the next setups fail with it
  int next = 0;
  // Sessions by number: what they listen for (none: captions) and their handlers while alive.
  std::map<int, std::optional<std::vector<std::string>>> listened;
  std::map<int, devices::speech::RecogniserHandlers> alive;

  // The handlers of the one live session of a kind; fails the test when there isn't exactly one.
  // A replaced session stops on its own thread, so it may still be alive for a moment: wait
  // (up to 20 s) for it to go before counting.
  devices::speech::RecogniserHandlers live(bool captions) {
    std::unique_lock l(mu);
    std::vector<devices::speech::RecogniserHandlers> found;
    auto collect = [&] {
      found.clear();
      for (auto& [n, h] : alive)
        if (!listened[n].has_value() == captions) found.push_back(h);
      return found.size() == 1;
    };
    cv.wait_for(l, std::chrono::seconds(20), collect);
    EXPECT_EQ(found.size(), 1u) << (captions ? "caption" : "phrase") << " sessions alive";
    return found.empty() ? devices::speech::RecogniserHandlers{} : found.front();
  }
  std::size_t alive_of(bool captions) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (auto& [k, h] : alive) n += !listened[k].has_value() == captions;
    return n;
  }
  // What the newest phrase session listens for.
  std::vector<std::string> newest_phrases() {
    std::lock_guard l(mu);
    for (auto it = listened.rbegin(); it != listened.rend(); ++it)
      if (it->second) return *it->second;
    return {};
  }
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), ready);
  }
};

class ScriptedSpeech final : public devices::speech::Recogniser {
 public:
  explicit ScriptedSpeech(std::shared_ptr<SpeechScript> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    n_ = ++s_->next;
  }
  ~ScriptedSpeech() override {
    {
      std::lock_guard l(s_->mu);
      s_->alive.erase(n_);
    }
    s_->cv.notify_all();
  }
  std::expected<void, std::string> setup(const std::optional<std::vector<std::string>>& phrases,
                                         devices::speech::RecogniserHandlers h) override {
    {
      std::lock_guard l(s_->mu);
      if (s_->setup_error) return std::unexpected(*s_->setup_error);
      s_->listened[n_] = phrases;
      s_->alive[n_] = std::move(h);
    }
    s_->cv.notify_all();
    return {};
  }
  std::expected<void, std::string> start() override { return {}; }
  void stop() override {
    {
      std::lock_guard l(s_->mu);
      s_->alive.erase(n_);
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<SpeechScript> s_;
  int n_ = 0;
};

// Puts a speech manager on the script into the app's devices, in place of this PC's recogniser.
inline std::shared_ptr<SpeechScript> script_speech(TestApp& t) {
  auto script = std::make_shared<SpeechScript>();
  auto* d = devices::devices_state_lookup(t.app());
  if (!d) {
    ADD_FAILURE() << "no devices";
    return script;
  }
  d->speech = devices::speech::make_app_speech(
      t.app(), [script] { return std::make_unique<ScriptedSpeech>(script); },
      std::shared_ptr<util::Clock>(std::shared_ptr<void>(), &t.clock()), [] { return std::string("en-US"); });
  return script;
}

}  // namespace tessoray::test
