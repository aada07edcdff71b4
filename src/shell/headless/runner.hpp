// The headless runner's logic: JSON lines in, answers and events out (see tools/runner).
#pragma once
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tessoray {
struct App;
}

namespace tessoray::runner {

struct Options {
  std::string app_data;
  bool virtual_clock = false;
  std::string opener = "record";  // "record" or "follow"
  std::string window = "main";     // default calling window
  int drain_timeout_ms = 30000;    // how long to wait at the end for answers still due
  std::vector<std::string> argv;   // the runner's own arguments, for a restart
};

std::string parse_options(int argc, char** argv, Options& out);

// A way for areas to give the runner more: e.g. the "follow" opener, which needs the HTTP
// client. Hooks run after setup, before the first input line.
using RunnerHook = std::function<void(App&, const Options&, std::function<void(std::vector<std::string>)> second_start)>;
bool register_runner_hook(RunnerHook hook);

int run(const Options& opts, std::istream& in, std::ostream& out);

}  // namespace tessoray::runner
