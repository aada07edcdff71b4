// The setup step: builds and registers the shared state and starts what runs from the start.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/lib.hpp"

namespace tessoray::lib {

// The order of every setup step, in one list, so that a new step finds its place among the
// others here rather than in the files of the areas around it.
namespace setup_order {
// Below 200: checks and the AppState members areas build.
inline constexpr int kHttpClient = -1000;
inline constexpr int kLive = 30;
inline constexpr int kObs = 31;
inline constexpr int kOverlay = 150;
// Devices, with their lights, Home Assistant address, reporters and donation sources.
inline constexpr int kDevices = 200;
// Capture hiding of the windows that exist.
inline constexpr int kCapture = 600;
// Plugins (folder, rescan, SDK files, start), then their chat, stream and OBS events, then
// the plugin-folder watcher.
inline constexpr int kPlugins = 700;
inline constexpr int kPluginEvents = 750;
inline constexpr int kPluginWatcher = 800;
inline constexpr int kObsConnect = 900;
// The handlers of links subscribe before the links of the first start are taken.
inline constexpr int kDeepLinkHandlers = 950;
inline constexpr int kDeepLinks = 1000;
inline constexpr int kBoot = 1100;
// The four-hourly update task.
inline constexpr int kUpdates = 1200;
}  // namespace setup_order

// Steps that areas add to the setup, run in ascending `order` (a setup_order value; ties in
// registration order). Each runs on the main thread after AppState exists; a failure stops
// start-up with "Failed to setup app: " and its text.
using SetupStep = std::function<Status(App&)>;
bool register_setup_step(const char* name, int order, SetupStep step);

// Creates AppState, registers it, fills the command table and runs the registered steps.
Status setup(App& app);
// What must still reach the disk before the process ends or replaces itself (a restart):
// every registered exit step runs, in registration order, on the calling thread.
using ExitStep = std::function<void(App&)>;
bool register_exit_step(ExitStep step);
void run_exit_steps(App& app);

}  // namespace tessoray::lib

#define TESSORAY_EXIT_STEP(fn) \
  [[maybe_unused]] static const bool TESSORAY_CONCAT(tessoray_exit_, __LINE__) = ::tessoray::lib::register_exit_step(fn)
#define TESSORAY_SETUP_STEP(name, order, fn) \
  [[maybe_unused]] static const bool TESSORAY_CONCAT(tessoray_setup_, __LINE__) = ::tessoray::lib::register_setup_step(name, order, fn)
