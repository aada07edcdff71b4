// Test speech for the recogniser: flite's voice made 16 kHz mono, and a pipe source of the
// test's own sound server (made the default recording source) to say it into.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace tessoray {
namespace {

// Speech as raw 16 kHz mono samples, with silence before and after it so the voice activity
// detector hears a beginning and an end.
std::string speech_of(const test::TempDir& dir, const std::string& text) {
  auto wav = dir / "said.wav";
  auto raw = dir / "said.raw";
  std::string out;
  EXPECT_EQ(test::run_command({"flite", "-voice", "slt", "-t", text, "-o", wav.string()}, &out), 0) << out;
  EXPECT_EQ(test::run_command({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                               "raw", raw.string(), "pad", "0.5", "1.5"},
                              &out),
            0)
      << out;
  std::ifstream in(raw, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pipe source of the test's sound server, made the default recording source.
class PipeMic {
 public:
  explicit PipeMic(const test::TempDir& dir, const std::string& name = "mic") : path_(dir / (name + ".fifo")) {
    std::string out;
    EXPECT_EQ(test::run_command({"pactl", "load-module", "module-pipe-source", "source_name=" + name,
                                 "file=" + path_.string(), "format=s16le", "rate=16000", "channels=1"},
                                &out),
              0)
        << out;
    module_ = out.substr(0, out.find('\n'));
    EXPECT_EQ(test::run_command({"pactl", "set-default-source", name}, &out), 0) << out;
  }
  ~PipeMic() { unload(); }
  void unload() {
    if (module_.empty()) return;
    test::run_command({"pactl", "unload-module", module_});
    module_.clear();
  }
  // The source reads the pipe as it fills, so the writes only wait while it drains.
  void say(const std::string& samples) {
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path_;
    std::size_t done = 0;
    while (done < samples.size()) {
      auto n = ::write(fd, samples.data() + done, samples.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

 private:
  std::filesystem::path path_;
  std::string module_;
};

}  // namespace
}  // namespace tessoray
