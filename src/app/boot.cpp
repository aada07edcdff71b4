/*
 * Runs the start-up as one coroutine on the runtime: registered steps in order, a bounded wait for
 * the page's ready signal, the ready hooks, then the swap of the splash window for the main one.
 * Steps and hooks are collected beforehand in lists that share one mutex, and the sequence works
 * on copies of them. Progress goes through set_status, which both stores the latest status and
 * emits it, so the boot_status command can answer a splash page that missed the event. The setup
 * step at the end only starts the task and returns.
 */
#include "app/boot.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "util/log.hpp"

namespace tessoray {
namespace asio = boost::asio;
namespace json = boost::json;

json::value BootStatus::to_json() const {
  json::object o;
  o["step"] = step;
  o["message"] = message;
  if (detail) o["detail"] = *detail;
  if (progress) o["progress"] = *progress;
  o["version"] = version;
  o["warn"] = warn;
  if (wait) o["wait"] = *wait;
  return o;
}

namespace boot {

namespace {
struct Registered {
  int order;
  std::string name;
  Step fn;
};
// A function-local static is built on first use, so registrations made during static
// initialization work whatever order the source files are initialized in.
std::mutex& steps_mu() {
  static std::mutex m;
  return m;
}
std::vector<Registered>& steps() {
  static std::vector<Registered> v;
  return v;
}
// Sorting a copy leaves the list in registration order and lets the steps run without the lock.
// The sort is stable, so steps of equal order run as registered; orders 200 then 100 come out as
// 100, 200.
std::vector<Registered> ordered_steps() {
  std::lock_guard l(steps_mu());
  auto copy = steps();
  std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return copy;
}

// A limit as a whole number of pixels: clamped to the unsigned 32-bit range, then
// truncated (and kept within what the shell's sizes can hold).
long long whole_limit(double limit) {
  double c = std::clamp(limit, 0.0, 4294967295.0);
  return static_cast<long long>(std::trunc(c));
}
}  // namespace

// Hands out the list without locking; callers hold steps_mu while they touch it.
std::vector<std::function<void(App&)>>& ready_hooks() {
  static std::vector<std::function<void(App&)>> v;
  return v;
}

bool register_ready_hook(std::function<void(App&)> fn) {
  std::lock_guard l(steps_mu());
  ready_hooks().push_back(std::move(fn));
  return true;
}

bool register_step(int order, std::string name, Step fn) {
  std::lock_guard l(steps_mu());
  steps().push_back({order, std::move(name), std::move(fn)});
  return true;
}

std::vector<std::string> step_names() {
  std::vector<std::string> out;
  for (auto& s : ordered_steps()) out.push_back(s.name);
  return out;
}

void set_status(App& app, std::string step, std::string message, std::optional<std::string> detail,
                std::optional<double> progress, bool warn, std::optional<std::string> wait) {
  BootStatus s{std::move(step), std::move(message), std::move(detail), progress,
               app.state ? app.state->version : std::string(TESSORAY_VERSION), warn, std::move(wait)};
  // Made before s is moved into the cell. Without app.state the status is still emitted, with the
  // built-in version, but not kept.
  json::value payload = s.to_json();
  if (app.state) app.state->last_boot_status->set(std::move(s));
  emit_to(app, "splash", "boot://status", payload);
}

void fit_main_window(App& app) {
  auto& sh = app.shell;
  if (!sh.window_exists("main")) return;
  auto mon = sh.monitor("main");
  auto outer = sh.outer_size("main");
  if (!mon || !outer) return;
  const double limit_w = kFitShare * mon->full.width;
  const double limit_h = kFitShare * mon->full.height;
  // Compared before rounding, and one side over its limit is enough. On a 1920 by 1080 monitor the
  // limits are 1804.8 and 1015.2, so a 1900 by 900 window gives w = 1804 and h = 900.
  if (!(limit_w < outer->width || limit_h < outer->height)) return;
  long long w = std::min<long long>(outer->width, whole_limit(limit_w));
  long long h = std::min<long long>(outer->height, whole_limit(limit_h));
  (void)sh.set_inner_size("main", {static_cast<int>(w), static_cast<int>(h)});
  (void)sh.center("main");
}

asio::awaitable<void> run_sequence(App& app) {
  std::vector<Step> fns;
  for (auto& s : ordered_steps()) fns.push_back(s.fn);
  auto sequence = run_sequence_with(app, std::move(fns));
  co_await std::move(sequence);
}

// The steps are taken by value so that they live in the coroutine's frame while each one is
// awaited.
asio::awaitable<void> run_sequence_with(App& app, std::vector<Step> steps) {
  const auto started = app.clock.now();
  set_status(app, "start", "Starting up…");

  // Stop leaves at once: no ready hooks run, the main window isn't revealed and the splash isn't
  // closed here.
  for (auto& step : steps)
    if (co_await step(app) == StepOutcome::Stop) co_return;

  set_status(app, "account", "Opening Tessoray…");
  // The app_ready command raises this signal. A timeout is only logged and the boot goes on, so a
  // page that never reports can't keep the main window hidden.
  bool ready = app.state ? co_await app.state->ready.wait(app.clock, kReadyWait) : false;
  if (!ready) util::log("boot", kNotReadyText);

  // Counted from the start of the sequence, so slow steps use up the minimum: after 900 ms only
  // 400 ms are slept.
  const auto shown_for = app.clock.now() - started;
  if (shown_for < kMinSplash) co_await app.clock.sleep_for(kMinSplash - shown_for);

  set_status(app, "ready", "Ready", std::nullopt, 1.0);
  std::vector<std::function<void(App&)>> hooks;
  {
    // Copied so the hooks run unlocked; one that registers another hook would otherwise block on
    // this mutex. The added hook isn't part of this run.
    std::lock_guard l(steps_mu());
    hooks = ready_hooks();
  }
  for (auto& h : hooks) h(app);
  co_await app.clock.sleep_for(kRevealDelay);

  // Sized before it is shown, and the splash closes last, so the main window is asked to appear
  // before the splash goes.
  fit_main_window(app);
  if (app.shell.window_exists("main")) {
    (void)app.shell.show("main");
    (void)app.shell.focus("main");
  }
  if (app.shell.window_exists("splash")) (void)app.shell.close("splash");
}

void spawn(App& app) {
  asio::co_spawn(app.runtime.executor(), run_sequence(app), asio::detached);
}

}  // namespace boot

namespace {

Result<CommandOutput> boot_status(CommandContext& c) {
  TRY_ASSIGN(st, c.state());
  auto s = st->last_boot_status->get();
  // No status has been set yet, which is an empty answer and not an error.
  if (!s) return CommandOutput();
  return CommandOutput::record(s->to_json());
}

void register_boot(CommandTable& t) { t.add_now("boot_status", boot_status); }

Status boot_step(App& app) {
  boot::spawn(app);
  return {};
}

}  // namespace

TESSORAY_COMMAND_AREA("boot", register_boot);
TESSORAY_SETUP_STEP("boot", lib::setup_order::kBoot, boot_step);
// The cell must exist from the time the state is built: set_status and boot_status use the pointer
// without a null check.
TESSORAY_STATE_BUILDER([](App&, AppState& s) { s.last_boot_status = std::make_shared<BootStatusCell>(); });

}  // namespace tessoray
