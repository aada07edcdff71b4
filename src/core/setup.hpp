// The setup step: builds and registers the shared state and starts what runs from the start.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/lib.hpp"

namespace tessoray::lib {

inline constexpr int kCaptureStepOrder = 600;
inline constexpr int kDeepLinkStepOrder = 1000;
inline constexpr int kBootStepOrder = 1100;

// Steps that areas add to the setup, run in ascending `order` (ties in registration
// order). Each runs on the main thread after AppState exists; a failure stops start-up
// with "Failed to setup app: " and its text. The orders in use:
//   below 200: checks and the AppState members areas build (HTTP client -1000, live 30,
//   OBS 31, overlay 150)
//   200 devices (with their lights, Home Assistant address, reporters, donation sources)
//   600 capture hiding of the windows that exist
//   700 plugins (folder, rescan, SDK files, start)      750 plugin chat, stream, OBS events
//   800 plugin-folder watcher
//   900 OBS connect at start                            1000 deep links
//   1100 boot sequence                                   1200 four-hourly update task
using SetupStep = std::function<Status(App&)>;
bool register_setup_step(const char* name, int order, SetupStep step);

// Creates AppState, registers it, fills the command table and runs the registered steps.
Status setup(App& app);

// A second start's arguments, as the single-instance hand-over delivers them.
using SecondStartHandler = std::function<void(App&, const std::vector<std::string>&)>;
void set_second_start_handler(SecondStartHandler h);
void on_second_start(App& app, const std::vector<std::string>& args);

}  // namespace tessoray::lib

#define TESSORAY_SETUP_STEP(name, order, fn) \
  [[maybe_unused]] static const bool TESSORAY_CONCAT(tessoray_setup_, __LINE__) = ::tessoray::lib::register_setup_step(name, order, fn)
