// Diagnostics: plain lines on standard error, each written whole so that lines from many
// threads never run into each other. There is no log file.
#pragma once
#include <string_view>

namespace tessoray::util {

// "[area] text" and a line feed.
void log(std::string_view area, std::string_view text);

// A line as it stands, for the messages a start-up stop ends with (they carry no area).
void log_line(std::string_view line);

}  // namespace tessoray::util
