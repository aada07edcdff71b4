// This PC's recogniser: PocketSphinx with the US English model installed with it, hearing the
// default recording source of the sound server (PulseAudio, or PipeWire's pulse server) as
// 16 kHz mono.
//
// Phrases are spotted as keyphrases: a grammar would map any speech onto the nearest phrase,
// so "welcome back" would come out as "clip that". Captions decode with the model's language
// model, hypotheses while the speaker talks and a result when the voice activity detector
// says the utterance ended.
#include "devices/speech/pocketsphinx.hpp"

#include <pocketsphinx.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "devices/speech/app.hpp"
#include "devices/speech/huge_pages.hpp"

#ifndef TESSORAY_POCKETSPHINX_MODELDIR
#define TESSORAY_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace tessoray::devices::speech {
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;
// 100 ms of audio per read: a hypothesis or the end of an utterance is seen within that.
constexpr std::size_t kChunkBytes = kRate / 10 * sizeof(std::int16_t);

struct ModelFiles {
  fs::path hmm, dict, lm;
};
ModelFiles model_files(const fs::path& dir) {
  return {dir / "en-us" / "en-us", dir / "en-us" / "cmudict-en-us.dict", dir / "en-us" / "en-us.lm.bin"};
}
bool model_present(const ModelFiles& m) {
  std::error_code ec;
  return fs::is_directory(m.hmm, ec) && fs::is_regular_file(m.dict, ec) && fs::is_regular_file(m.lm, ec);
}

// One connection to the sound server and one record stream, read from one thread. Stopping
// wakes a read that waits for audio, so a silent source never holds a stop up.
class AudioInput {
 public:
  ~AudioInput() { close(); }

  // Connects to the server named by the environment (PULSE_SERVER) or the user's, and records
  // from `source` (the default one when empty). False when either isn't there.
  bool open(const std::string& source) {
    close();
    stopping_ = failed_ = false;
    pending_.clear();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tessoray");
    if (!ctx_) return false;
    pa_context_set_state_callback(ctx_, &AudioInput::on_context, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    bool ok = wait_context_ready();
    if (ok) {
      pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
      stream_ = pa_stream_new(ctx_, "speech", &spec, nullptr);
      ok = stream_ != nullptr;
    }
    if (ok) {
      pa_stream_set_state_callback(stream_, &AudioInput::on_stream, this);
      pa_stream_set_read_callback(stream_, &AudioInput::on_read, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(kChunkBytes);
      // Not moved elsewhere when its source goes: a vanished microphone is a failure to
      // report, not a reason to listen to whatever else is there.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      ok = pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) >= 0 &&
           wait_stream_ready();
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  // Up to `max` bytes of audio; 0 once stopped or when the stream or server failed (see failed()).
  std::size_t read(char* out, std::size_t max) {
    pa_threaded_mainloop_lock(loop_);
    std::size_t got = 0;
    for (;;) {
      if (stopping_ || broken()) break;
      if (pending_.empty() && pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(stream_, &data, &n) < 0) {
          failed_ = true;
          break;
        }
        if (data) pending_.append(static_cast<const char*>(data), n);
        else if (n > 0) pending_.append(n, '\0');  // a hole: silence
        if (n > 0) pa_stream_drop(stream_);
      }
      if (!pending_.empty()) {
        got = std::min(max, pending_.size());
        std::copy_n(pending_.data(), got, out);
        pending_.erase(0, got);
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return got;
  }

  bool failed() {
    pa_threaded_mainloop_lock(loop_);
    bool f = broken();
    pa_threaded_mainloop_unlock(loop_);
    return f;
  }

  void stop() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    stopping_ = true;
    pa_threaded_mainloop_signal(loop_, 0);
    pa_threaded_mainloop_unlock(loop_);
  }

  void close() {
    if (loop_ && started_) {
      pa_threaded_mainloop_lock(loop_);
      if (stream_) pa_stream_disconnect(stream_);
      if (ctx_) pa_context_disconnect(ctx_);
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (stream_) pa_stream_unref(stream_);
    if (ctx_) pa_context_unref(ctx_);
    if (loop_) pa_threaded_mainloop_free(loop_);
    stream_ = nullptr;
    ctx_ = nullptr;
    loop_ = nullptr;
    started_ = false;
  }

 private:
  bool broken() const {
    if (failed_) return true;
    auto cs = pa_context_get_state(ctx_);
    auto ss = pa_stream_get_state(stream_);
    return cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED || ss == PA_STREAM_FAILED ||
           ss == PA_STREAM_TERMINATED;
  }
  bool wait_context_ready() {
    for (;;) {
      auto s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(s)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }
  bool wait_stream_ready() {
    for (;;) {
      auto s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(s)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }
  static void on_context(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<AudioInput*>(self)->loop_, 0);
  }
  static void on_stream(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<AudioInput*>(self)->loop_, 0); }
  static void on_read(pa_stream*, std::size_t, void* self) {
    pa_threaded_mainloop_signal(static_cast<AudioInput*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::string pending_;
};

class PocketSphinxRecogniser final : public Recogniser {
 public:
  explicit PocketSphinxRecogniser(PocketSphinxOptions o) : o_(std::move(o)) {}
  ~PocketSphinxRecogniser() override {
    stop();
    if (ps_) ps_free(ps_);
  }

  std::expected<void, std::string> setup(const std::optional<std::vector<std::string>>& phrases,
                                         RecogniserHandlers handlers) override {
    handlers_ = std::move(handlers);
    captions_ = !phrases.has_value();
    auto files = model_files(o_.model_dir);
    if (!model_present(files)) return std::unexpected(status_text(1));
    const auto before_model = anonymous_memory();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.hmm.c_str(), "-dict", files.dict.c_str(),
                                   "-logfn", "/dev/null", nullptr);
    if (!config) return std::unexpected(status_text(3));
    if (captions_) cmd_ln_set_str_r(config, "-lm", files.lm.c_str());
    ps_ = ps_init(config);
    cmd_ln_free_r(config);
    if (!ps_) return std::unexpected(status_text(3));
    if (!captions_) {
      if (auto r = spot(*phrases); !r) return r;
    }
    back_with_huge_pages(before_model);
    if (!audio_.open(o_.source)) return std::unexpected(status_text(10));
    opened_ = true;
    return {};
  }

  std::expected<void, std::string> start() override {
    // A restart follows a run that ended: its connection failed, so take a new one.
    if (reader_.joinable()) stop();
    if (!opened_) {
      if (!audio_.open(o_.source)) {
        audio_.close();
        // The loop waits for a completion before it tries again: report the source as gone,
        // so the back-off and the seventh-failure rule apply to a server that stays away.
        if (handlers_.completed) handlers_.completed(static_cast<std::uint32_t>(ResultStatus::MicrophoneUnavailable));
        return std::unexpected(status_text(10));
      }
      opened_ = true;
    }
    reader_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    audio_.stop();
    if (reader_.joinable()) reader_.join();
    if (opened_) audio_.close();
    opened_ = false;
  }

 private:
  // A phrase with a word the dictionary lacks could never be heard: refuse it by name.
  std::expected<void, std::string> spot(const std::vector<std::string>& phrases) {
    std::string lines;
    for (const auto& p : phrases) {
      std::size_t words = 0, i = 0;
      while (i < p.size()) {
        auto j = p.find(' ', i);
        if (j == std::string::npos) j = p.size();
        std::string w = p.substr(i, j - i);
        if (!w.empty()) {
          ++words;
          char* pron = ps_lookup_word(ps_, w.c_str());
          if (!pron)
            return std::unexpected("This PC's speech recognition doesn't know the word \"" + w +
                                   "\", so a phrase with it could never be heard.");
          ckd_free(pron);
        }
        i = j + 1;
      }
      lines += p + " /" + threshold(words) + "/\n";
    }
    // The decoder takes the keyphrase list as a file only.
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    std::string path = ((ec ? fs::path("/tmp") : dir) / "tessoray-phrases-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) return std::unexpected(status_text(3));
    bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::close(fd);
    bool ok = written && ps_set_kws(ps_, "phrases", path.c_str()) == 0 && ps_set_search(ps_, "phrases") == 0;
    ::unlink(path.c_str());
    if (!ok) return std::unexpected(status_text(3));
    return {};
  }

  void run() {
    std::string buf(kChunkBytes, '\0');
    ps_start_utt(ps_);
    bool in_speech = false;
    std::string partial;
    for (;;) {
      std::size_t n = audio_.read(buf.data(), buf.size());
      if (n == 0) break;
      ps_process_raw(ps_, reinterpret_cast<const int16*>(buf.data()), n / sizeof(std::int16_t), FALSE, FALSE);
      if (!captions_) {
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps_, &score);
        if (hyp && *hyp) {
          std::string text = hyp;
          int conf = confidence();
          // Each detection ends the utterance, so the same words aren't spotted twice.
          ps_end_utt(ps_);
          ps_start_utt(ps_);
          if (handlers_.result) handlers_.result(trim(text), conf);
        }
        continue;
      }
      bool now = ps_get_in_speech(ps_) != 0;
      if (now) {
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps_, &score);
        if (hyp && *hyp && partial != hyp) {
          partial = hyp;
          if (handlers_.hypothesis) handlers_.hypothesis(partial);
        }
      } else if (in_speech) {
        ps_end_utt(ps_);
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps_, &score);
        std::string text = hyp ? hyp : "";
        int conf = text.empty() ? 3 : confidence();
        ps_start_utt(ps_);
        partial.clear();
        if (!text.empty() && handlers_.result) handlers_.result(text, conf);
      }
      in_speech = now;
    }
    ps_end_utt(ps_);
    if (audio_.failed() && handlers_.completed)
      handlers_.completed(static_cast<std::uint32_t>(ResultStatus::MicrophoneUnavailable));
  }

  // The posterior of the words heard, from the segments of the best path: at least 0.9 is
  // high, at least 0.5 medium, anything lower low.
  int confidence() {
    double p = 1.0;
    logmath_t* lm = ps_get_logmath(ps_);
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
      int32 a = 0, l = 0, b = 0;
      p = std::min(p, logmath_exp(lm, ps_seg_prob(seg, &a, &l, &b)));
    }
    if (p >= kHighPosterior) return 0;
    if (p >= kMediumPosterior) return 1;
    return 2;
  }

  static std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  PocketSphinxOptions o_;
  RecogniserHandlers handlers_;
  bool captions_ = false;
  ps_decoder_t* ps_ = nullptr;
  AudioInput audio_;
  bool opened_ = false;
  std::thread reader_;
};

}  // namespace

std::string threshold(std::size_t words) {
  // The detection threshold of a keyphrase: the longer the phrase, the lower it may be
  // before other speech is taken for it.
  if (words <= 1) return "1e-10";
  if (words == 2) return "1e-20";
  return "1e-30";
}

fs::path default_model_dir() { return TESSORAY_POCKETSPHINX_MODELDIR; }

std::unique_ptr<Recogniser> make_pocketsphinx(PocketSphinxOptions o) {
  return std::make_unique<PocketSphinxRecogniser>(std::move(o));
}

RecogniserFactory pocketsphinx_factory() {
  return [] { return make_pocketsphinx({default_model_dir(), {}}); };
}

std::optional<std::string> pocketsphinx_language() {
  if (!model_present(model_files(default_model_dir()))) return std::nullopt;
  return "en-US";
}

}  // namespace tessoray::devices::speech
