// Work handed to the thread that runs GLib's default main context (the windows' thread), in the
// order it was handed over, from whichever thread hands it.
#pragma once
#include <functional>

namespace tessoray::shell {

// Queues `fn` to run on the default main context after everything queued before it, also when
// called from the thread that runs that context (it never runs at once there: the events the
// pages hear keep the order they were sent in).
void queue_on_main(std::function<void()> fn);

}  // namespace tessoray::shell
