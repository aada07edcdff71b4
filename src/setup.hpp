// The setup step: builds and registers the shared state and starts what runs from the start.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lib.hpp"

namespace tessoray::lib {

// Steps that later areas add to the setup, in the order they are registered at static
// initialisation (each area owns its step). Each runs on the main thread after AppState
// exists; a failure stops start-up with "Failed to setup app: " and its text.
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
