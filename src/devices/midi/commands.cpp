// The pages' MIDI command, and where the MIDI manager's messages go.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "devices/devices.hpp"
#include "devices/midi/midi.hpp"
#include "devices/midi_events.hpp"

namespace tessoray::devices::midi {

namespace {
// Answers with an error while the devices or their MIDI part don't exist, so a page can tell that
// from an empty list of ports.
Result<CommandOutput> midi_devices(CommandContext& c) {
  auto d = devices_shared(c.app());
  if (!d || !d->midi) return std::unexpected(AppError::message("Devices aren't ready yet."));
  return CommandOutput::record(d->midi->list_ports());
}

void register_midi(CommandTable& t) { t.add_now("midi_devices", midi_devices); }
}  // namespace

TESSORAY_COMMAND_AREA("midi", register_midi);

}  // namespace tessoray::devices::midi

namespace tessoray::devices {
// Without a MIDI manager the sink is dropped, not kept for later, so this has to be called once
// the manager exists.
void set_midi_plugin_events(App& app, std::function<void(const boost::json::value& message)> sink) {
  if (auto d = devices_shared(app); d && d->midi) d->midi->set_emitter(std::move(sink));
}
}  // namespace tessoray::devices
