#include "core/setup.hpp"

#include <algorithm>
#include <mutex>

#include "app/boot.hpp"
#include "app/deeplink.hpp"
#include "app/settings.hpp"
#include "core/state.hpp"

namespace tessoray::lib {

namespace {
struct Step {
  std::string name;
  int order;
  SetupStep fn;
};
std::mutex& steps_mu() {
  static std::mutex m;
  return m;
}
std::vector<Step>& steps() {
  static std::vector<Step> v;
  return v;
}
SecondStartHandler& second_start_handler() {
  static SecondStartHandler h;
  return h;
}
}  // namespace

bool register_setup_step(const char* name, int order, SetupStep step) {
  std::lock_guard l(steps_mu());
  steps().push_back({name, order, std::move(step)});
  return true;
}

Status setup(App& app) {
  if (app.commands.size() == 0) register_all_commands(app.commands);
  app.state = AppState::create(app);
  std::vector<Step> copy;
  {
    std::lock_guard l(steps_mu());
    copy = steps();
  }
  std::stable_sort(copy.begin(), copy.end(), [](const Step& a, const Step& b) { return a.order < b.order; });
  for (auto& s : copy)
    if (auto r = s.fn(app); !r) return r;
  return {};
}

void set_second_start_handler(SecondStartHandler h) {
  std::lock_guard l(steps_mu());
  second_start_handler() = std::move(h);
}

void on_second_start(App& app, const std::vector<std::string>& args) {
  SecondStartHandler h;
  {
    std::lock_guard l(steps_mu());
    h = second_start_handler();
  }
  if (h) h(app, args);
}

}  // namespace tessoray::lib

namespace tessoray::lib {
namespace {

// Windows made at start follow the saved capture setting before anything is shown.
Status capture_step(App& app) {
  for (const auto& label : app.shell.window_labels()) privacy::apply_capture_hidden(app, label);
  return {};
}

// The listener first, then the links of the first start: a link that arrives through a
// second start after this is taken by the listener, one that came earlier by the query.
Status deep_link_step(App& app) {
  set_second_start_handler([](App& a, const std::vector<std::string>& args) { on_second_instance(a, args, {}); });
  listen_for_deep_links(app);
  handle_startup_links(app);
  return {};
}

Status boot_step(App& app) {
  boot::spawn(app);
  return {};
}

}  // namespace

TESSORAY_SETUP_STEP("capture hiding", kCaptureStepOrder, capture_step);
TESSORAY_SETUP_STEP("deep links", kDeepLinkStepOrder, deep_link_step);
TESSORAY_SETUP_STEP("boot", kBootStepOrder, boot_step);

}  // namespace tessoray::lib
