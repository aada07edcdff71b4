// The whole core in-process on the headless shell, as the tests and the benches both run it:
// the shell, the runtime, a virtual or the real clock, the application handle, window events
// handed to the one handler as the real shells hand them, and calls into the dispatcher.
// It asserts nothing itself, so a bench can use it without a test framework.
#pragma once
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray::test {

struct HarnessOptions {
  std::filesystem::path data_dir;
  // The tests move time themselves; the benches measure on the real clock.
  bool virtual_clock = true;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  App& app() { return *app_; }
  shell::HeadlessShell& shell() { return *shell_; }
  util::Clock& clock() { return *clock_; }
  // Only with the virtual clock.
  util::VirtualClock& virtual_clock() { return static_cast<util::VirtualClock&>(*clock_); }
  util::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The setup step, once the caller has hooked what it wants to see of it.
  Status setup();

  // Hands a call to the dispatcher; a name no command has is answered with the shell's
  // not-found failure, as the shells answer it.
  void invoke(CommandCall call);
  // Invokes and blocks the calling thread until the answer (for callers that need no
  // main-thread work meanwhile).
  CommandReply call_blocking(const std::string& name, boost::json::value args, const std::string& window = "main");

  // Stops the plugin threads (they emit into this shell) and the runtime, then runs what is
  // left for the main thread. Idempotent; the destructor calls it.
  void stop();

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<util::Clock> clock_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<util::Runtime> runtime_;
  std::unique_ptr<App> app_;
  bool stopped_ = false;
};

}  // namespace tessoray::test
