// The plugin console commands: read and empty a running plugin's console.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "plugins/runtime/host.hpp"

namespace tessoray::plugins {
namespace {

// An id with no running plugin answers with an empty array, not an error, so a caller can't tell a
// stopped plugin from one that has written nothing.
Result<CommandOutput> plugin_console(CommandContext& c) {
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  boost::json::array out;
  if (auto run = plugin_runs(c.app()).find(id))
    for (auto& r : run->console_snapshot()) out.push_back(console_record_json(r));
  return CommandOutput(std::move(out));
}

// Succeeds with an empty output whether or not a running plugin was found; only a bad id argument
// is an error.
Result<CommandOutput> plugin_console_clear(CommandContext& c) {
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  if (auto run = plugin_runs(c.app()).find(id)) run->console_clear();
  return CommandOutput();
}

void register_commands(CommandTable& t) {
  t.add_now("plugin_console", plugin_console);
  t.add_now("plugin_console_clear", plugin_console_clear);
}

}  // namespace
TESSORAY_COMMAND_AREA("plugins", register_commands);
}  // namespace tessoray::plugins
