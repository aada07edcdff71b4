// The whole life of the process on real windows.
#pragma once

namespace tessoray::lib {
// Builds the configuration, prepares the web views, assembles the shell and runs the event
// loop until the last window is gone. Does not return.
[[noreturn]] void run(int argc, char** argv);
}  // namespace tessoray::lib
