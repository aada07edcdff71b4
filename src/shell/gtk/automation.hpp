// The test-only automation channel: present only when the environment variable
// TESSORAY_AUTOMATION_FDS="<in>,<out>" names two pipe ends. It reads one JSON request per
// line and answers one JSON line each: run a script in a page, take a screenshot, list the
// windows (with their web views' graphics policy), close one, wait for a page to load, press a
// button of the shell's message. It also reports second starts and the message being shown.
#pragma once
#include <boost/json/value.hpp>
#include <string>

namespace tessoray::shell {
class GtkShell;

// The channel of one shell, owned by it; used on the main thread only.
struct Automation {
  GtkShell* shell = nullptr;
  int out = -1;
  std::string buffer;  // what was read past the last whole line
};

// Starts the channel when the variable is set; false otherwise.
bool start_automation(GtkShell& shell);
// Sends a notice line ({"event": ...}) when the shell's channel is on.
void automation_notify(GtkShell& shell, const boost::json::value& notice);
}  // namespace tessoray::shell
