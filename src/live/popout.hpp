// The chat pop-out window's label and the event that tells the main window about it.
#pragma once
#include "core/lib.hpp"

namespace tessoray::live::popout {
inline constexpr const char* kLabel = "chat-popout";
// Emits "chat-popout://changed" with `open` to the window "main"; the window-event
// handler calls it with false when the pop-out is destroyed.
void emit_changed(App& app, bool open);
// Shows and focuses the pop-out when it exists and is hidden.
void ready(App& app);
shell::WindowSpec window_spec();
}  // namespace tessoray::live::popout
