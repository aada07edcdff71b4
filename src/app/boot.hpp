// The start-up behind the splash window: the ordered boot steps, the statuses the splash
// page shows, the wait for the main page, and the reveal of the main window.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessoray {

struct App;

// One status of the start-up, in the order of its JSON keys.
struct BootStatus {
  std::string step;  // "start", "update", "account" or "ready"
  std::string message;
  std::optional<std::string> detail;
  std::optional<double> progress;
  std::string version;
  bool warn = false;
  // What the step is waiting on, when it may be slow for a reason the splash can name:
  // "keyring" while the credential store is read (the keyring may be asking for its password).
  std::optional<std::string> wait;

  // Compact record; absent detail, progress and wait leave their keys out.
  boost::json::value to_json() const;
  bool operator==(const BootStatus&) const = default;
};

// The latest status, kept for a splash page that starts listening late.
class BootStatusCell {
 public:
  std::optional<BootStatus> get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  void set(BootStatus s) {
    std::lock_guard l(mu_);
    value_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::optional<BootStatus> value_;
};

namespace boot {

inline constexpr std::chrono::milliseconds kMinSplash{1300};
inline constexpr std::chrono::milliseconds kReadyWait{20000};
inline constexpr std::chrono::milliseconds kRevealDelay{260};
inline constexpr double kFitShare = 0.94;
inline constexpr const char* kNotReadyText = "the UI did not report ready in time; showing the window anyway";

// Builds the status (with the program's version), keeps it as the latest and emits
// "boot://status" to the splash window only. A failed emit is ignored.
void set_status(App& app, std::string step, std::string message, std::optional<std::string> detail = {},
                std::optional<double> progress = {}, bool warn = false, std::optional<std::string> wait = {});
inline constexpr const char* kKeyringWait = "keyring";

// A step of the boot between "Starting up…" and "Opening Tessoray…". The areas that check
// for updates and restore the sign-in register theirs; a step reports its own statuses.
// `Stop` ends the boot there (an installed update restarts the program).
enum class StepOutcome { Continue, Stop };
using Step = std::function<boost::asio::awaitable<StepOutcome>(App&)>;
inline constexpr int kUpdateStepOrder = 100;
inline constexpr int kAccountStepOrder = 200;
bool register_step(int order, std::string name, Step fn);
std::vector<std::string> step_names();
// Work for when the program has reached "Ready" (an installed update tidies the versions
// it replaced); runs on the boot task, in registration order.
bool register_ready_hook(std::function<void(App&)> fn);

// The whole boot with the registered steps; started once as a task on the runtime by the
// setup step.
boost::asio::awaitable<void> run_sequence(App& app);
// The same sequence with the given steps in place of the registered ones.
boost::asio::awaitable<void> run_sequence_with(App& app, std::vector<Step> steps);
// Starts run_sequence detached on the runtime.
void spawn(App& app);

// Shrinks the main window to 94 % of its monitor when its outer size is larger in either
// direction, and centres it in the work area.
void fit_main_window(App& app);

}  // namespace boot
}  // namespace tessoray
