// Timing a well-known server for plugins: three TCP connections in a row, each allowed 3 s.
#pragma once
#include <string>

#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::pc {

// Starts the ping task and returns at once; the task answers `reply` once, from the runtime:
// {target, best_ms, average_ms}, or "couldn't reach <target>: <reason>", "<target> didn't
// answer within 3 s", "can't time "<target>": use youtube, twitch, cloudflare or google".
void ping(App& app, const std::string& target, plugins::CallbackReply reply);

}  // namespace tessoray::pc
