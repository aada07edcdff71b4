// What the desktop tells about the user: how long since the last keyboard or mouse input,
// and which process owns the window in front. Both come from the X server (the screen-saver
// extension and the window manager's properties); without one they are unknown.
#pragma once
#include <cstdint>
#include <optional>

namespace tessoray::desk {

// Milliseconds since the last input; none without an X server or its screen-saver extension.
std::optional<std::uint64_t> idle_ms();
// The process of the active window (_NET_ACTIVE_WINDOW, _NET_WM_PID); none when unknown.
std::optional<std::uint32_t> foreground_pid();

}  // namespace tessoray::desk
