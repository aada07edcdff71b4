// The pages' answers to the calls plugins make into the app, delivered to the running plugin.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/state.hpp"
#include "plugins/manager/manager.hpp"
#include "plugins/runtime/appcall.hpp"

namespace tessoray::plugins::appcall {
namespace json = boost::json;

namespace {

// The pages' answer to an app call. It reaches the running plugin even while its main file
// still runs (a call made there waits for it); an answer for another run is dropped there.
Result<CommandOutput> plugin_call_done(CommandContext& c) {
  TRY_ASSIGN(plugin, c.arg<std::string>("plugin"));
  TRY_ASSIGN(request, c.arg<std::uint64_t>("request"));
  TRY_ASSIGN(result, c.opt<json::value>("result"));
  TRY_ASSIGN(error, c.opt<std::string>("error"));
  TRY_ASSIGN(run, c.opt<std::uint64_t>("run"));
  auto* state = app_state_lookup(c.app());
  if (!state || !state->plugins) return CommandOutput();
  Outcome outcome = error ? Outcome(std::unexpected(*error)) : Outcome(result ? std::move(*result) : json::value(nullptr));
  state->plugins->send_answer(plugin, request, std::move(outcome), run);
  return CommandOutput();
}

// The pages' answer to an AI request; no answer at all is a failure the plugin sees.
Result<CommandOutput> plugin_ai_done(CommandContext& c) {
  TRY_ASSIGN(plugin, c.arg<std::string>("plugin"));
  TRY_ASSIGN(request, c.arg<std::uint64_t>("request"));
  TRY_ASSIGN(answer, c.opt<json::value>("answer"));
  TRY_ASSIGN(error, c.opt<std::string>("error"));
  TRY_ASSIGN(run, c.opt<std::uint64_t>("run"));
  auto* state = app_state_lookup(c.app());
  if (!state || !state->plugins) return CommandOutput();
  Outcome outcome = error    ? Outcome(std::unexpected(*error))
                    : answer ? Outcome(std::move(*answer))
                             : Outcome(std::unexpected(std::string(kNoAiAnswer)));
  state->plugins->send_answer(plugin, request, std::move(outcome), run);
  return CommandOutput();
}

void register_commands(CommandTable& t) {
  t.add_now("plugin_call_done", plugin_call_done);
  t.add_now("plugin_ai_done", plugin_ai_done);
}

}  // namespace
}  // namespace tessoray::plugins::appcall

TESSORAY_COMMAND_AREA("plugin calls", tessoray::plugins::appcall::register_commands);
