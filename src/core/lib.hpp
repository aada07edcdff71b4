// The application handle, the command dispatcher and the event emitters.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/commands.hpp"
#include "core/shell.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace tessoray {

struct AppState;
namespace app {
struct Services;
}

// What every part of the program reaches: the shell, the runtime, the clock, the command
// table and the managed state. Created once by the process entry (or a test) and never
// replaced; `state` is set by the setup step.
struct App {
  shell::Shell& shell;
  util::Runtime& runtime;
  util::Clock& clock;
  CommandTable commands;
  std::filesystem::path data_dir;
  std::filesystem::path webview_dir;
  std::shared_ptr<AppState> state;
  // What the app layer keeps for this handle (links, window events, web views), made on
  // first use through app::services.
  std::shared_ptr<app::Services> app_services;
  std::once_flag app_services_made;

  App(shell::Shell& s, util::Runtime& r, util::Clock& c, std::filesystem::path data,
      std::filesystem::path webview = {})
      : shell(s), runtime(r), clock(c), data_dir(std::move(data)), webview_dir(std::move(webview)) {}
};

// The application-data folder: the shell's answer, else the private fallback.
std::filesystem::path app_data_dir(App& app);

// Event emitters: to every window, to the window "main", to one window.
void emit_event(App& app, std::string_view event, const boost::json::value& payload);
// The same with a payload already written as compact JSON text.
void emit_event_text(App& app, std::string_view event, std::string payload_json);
void emit_to(App& app, std::string_view label, std::string_view event, const boost::json::value& payload);

namespace lib {

// Called by the shell for each command call, on the delivering thread. True when the name
// belongs to a command (the call is then answered exactly once, now or later); false when
// it belongs to none (the shell answers with its not-found failure).
bool invoke_handler(App& app, CommandCall call);

// The shell's own failure for an unknown command.
std::string not_found_text(std::string_view name);

void emit_to_main(App& app, std::string_view event, const boost::json::value& payload);

}  // namespace lib
}  // namespace tessoray
