// The real program driven through the shell's test-only automation channel (two pipes):
// scripts in a window's page, screenshots, the window list, closing a window.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <vector>

namespace tessoray::test {

class Program {
 public:
  // `log`: a file that receives the program's error output (none: the test's own).
  explicit Program(std::vector<std::string> args = {}, std::string log = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // One request; the answer ({"ok", "value"|"error"}), or ok=false "no answer" after `timeout_ms`.
  boost::json::value request(boost::json::object req, int timeout_ms = 60'000);
  // Runs the body of an async function in a window's page; returns its JSON value.
  boost::json::value eval(const std::string& window, const std::string& script);
  // Polls a script until it returns true (up to `tries` × 100 ms inside the page).
  bool wait_true(const std::string& window, const std::string& condition, int tries = 300);
  bool snapshot(const std::string& window, const std::string& path);
  // The window's entry in the window list, or null.
  boost::json::value window_info(const std::string& label);
  // Closes the windows the way a user would; the program's exit code.
  int close_and_wait();
  // Runs the program once more with these arguments (a second start) and waits for it.
  static int run_once(std::vector<std::string> args);

 private:
  boost::json::value read_message(int timeout_ms);
  std::vector<std::string> window_labels_for_close();
  int pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
  bool exited_ = false;
  std::string buf_;
};

}  // namespace tessoray::test
