// Shared test helpers: a temporary folder, an in-process app on the headless shell, and a
// driver for the runner program.
#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lib.hpp"
#include "harness.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tessoray::test {

// A fresh folder under the test's private root, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& p, std::string_view text);
std::string read_text(const std::filesystem::path& p);

// A plugin a test installs: its folder's plugin.json and main.lua.
struct TestPlugin {
  std::string id;
  std::vector<std::string> permissions;
  std::string main;
  // More of plugin.json ("name" is the id and "version" 1.0.0 unless given here).
  boost::json::object manifest = {};
};
// Installs plugins in the application-data folder `data`, each enabled with all its permissions
// granted; the plugins' saved states name only these.
void install_enabled_plugins(const std::filesystem::path& data, const std::vector<TestPlugin>& plugins);

struct Reply {
  bool ok = false;
  boost::json::value value;  // the result, or the failure value (a JSON string)
  std::string bytes;         // raw answers
  bool raw = false;
  std::string error() const { return value.is_string() ? std::string(value.get_string()) : std::string(); }
};

struct Event {
  std::string target;  // "all" or the window label
  std::string name;
  boost::json::value payload;
};

// The harness with a virtual clock, the events it emits recorded, and calls that fail the
// test when no answer comes.
class TestApp {
 public:
  explicit TestApp(std::filesystem::path data_dir = {}, bool run_setup = true);
  ~TestApp();

  App& app() { return harness_->app(); }
  shell::HeadlessShell& shell() { return harness_->shell(); }
  util::VirtualClock& clock() { return harness_->virtual_clock(); }
  const std::filesystem::path& data_dir() const { return harness_->data_dir(); }

  // Invokes a command and waits (in real time, up to `timeout`) for its answer, draining
  // main-thread work meanwhile. Fails the test if no answer comes.
  Reply call(const std::string& name, boost::json::value args = boost::json::object(),
             const std::string& window = "main", std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Reply call_bytes(const std::string& name, std::string bytes, Headers headers = {},
                   const std::string& window = "main");
  // Starts a call and returns at once; poll `answer` later.
  std::shared_ptr<std::optional<Reply>> start(const std::string& name, boost::json::value args,
                                               const std::string& window = "main");
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Advances the virtual clock in steps of `step`; after each step, what the step woke has run
  // before time moves on (see settle).
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(10));
  // Waits until the app has nothing left to do for now: every sleeper the clock woke has resumed,
  // and the main thread, the blocking pool and the runtime's workers have met with nothing else
  // run since they last met. Plugin threads are not waited for (a plugin may be stuck in a call
  // on purpose): wait for what they do with wait_for.
  void settle();

  std::vector<Event> events();
  std::vector<Event> events_named(const std::string& name);
  void clear_events();

 private:
  std::optional<TempDir> own_dir_;
  // Recursive: a wait_for condition may read the events (events_named) under the same lock.
  std::recursive_mutex mu_;
  std::vector<Event> events_;
  // Last, so that it goes first: nothing it runs outlives the events it records into.
  std::unique_ptr<Harness> harness_;
};

// The runner program, fed JSON lines; collects everything it writes.
struct RunnerResult {
  int exit_code = -1;
  std::vector<boost::json::value> lines;
  std::string stderr_text;
  std::optional<boost::json::object> answer(std::int64_t id) const;
  std::vector<boost::json::object> events(const std::string& name) const;
};
RunnerResult run_runner(const std::vector<std::string>& args, const std::vector<std::string>& input_lines,
                        std::chrono::seconds timeout = std::chrono::seconds(60));
// The same with another copy of the runner program (an installed one).
RunnerResult run_runner_at(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& input_lines,
                           std::chrono::seconds timeout = std::chrono::seconds(60));
std::string runner_path();

// Runs a program (looked up on PATH) and waits for it; its exit code (-1 when it did not
// end normally). Its output goes into `output` (standard output and error together) when
// given, else to the test's own.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace tessoray::test
