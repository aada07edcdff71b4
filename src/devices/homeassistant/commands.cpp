// The pages' Home Assistant commands.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "devices/devices.hpp"
#include "devices/homeassistant/ha.hpp"

namespace tessoray::devices::ha {
namespace json = boost::json;

namespace {
// Missing devices and a missing link give the same sentence. The returned pointer shares
// ownership, so a command that suspends keeps the state alive.
Result<std::shared_ptr<HomeAssistantState>> ha_state(App& app) {
  auto d = devices_shared(app);
  if (!d || !d->home_assistant) return std::unexpected(AppError::message("Devices aren't ready yet."));
  return d->home_assistant;
}

// Both arguments are only read as strings here; connect checks them before anything is sent. On
// success the record is the one ha_info gives, since connect ends in info().
boost::asio::awaitable<Result<CommandOutput>> ha_connect(CommandContext& c) {
  CO_TRY_ASSIGN(url, c.arg<std::string>("url"));
  CO_TRY_ASSIGN(token, c.arg<std::string>("token"));
  CO_TRY_ASSIGN(s, ha_state(c.app()));
  auto r = co_await connect(s, std::move(url), std::move(token));
  if (!r) co_return std::unexpected(AppError::message(r.error()));
  co_return CommandOutput::record(std::move(*r));
}

Result<CommandOutput> ha_info(CommandContext& c) {
  TRY_ASSIGN(s, ha_state(c.app()));
  return CommandOutput::record(info(*s));
}

Result<CommandOutput> ha_forget(CommandContext& c) {
  TRY_ASSIGN(s, ha_state(c.app()));
  auto r = forget(*s);
  if (!r) return std::unexpected(AppError::message(r.error()));
  return CommandOutput::record(std::move(*r));
}

// ha_connect is a coroutine that waits for the server, so it goes in as a task; the other two send
// no request and return directly.
void register_ha(CommandTable& t) {
  t.add_task("ha_connect", ha_connect);
  t.add_now("ha_info", ha_info);
  t.add_now("ha_forget", ha_forget);
}
}  // namespace

TESSORAY_COMMAND_AREA("homeassistant", register_ha);

}  // namespace tessoray::devices::ha
