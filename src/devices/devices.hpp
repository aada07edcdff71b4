// The device manager: one object, made by the setup step right after the shared state and
// kept for the whole run, that holds every device integration. Each member is shared, so
// that a task working for one member keeps that member rather than the whole manager.
#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessoray {
struct App;
}

namespace tessoray::devices {

struct DeckHub;
namespace lights {
struct LightManager;
}
namespace ha {
struct HomeAssistantState;
}
namespace donations {
struct DonationFeeds;
}
namespace midi {
class MidiManager;
}
namespace speech {
class SpeechManager;
}

// One operation on the credential store: read, store a text, or delete (store none).
struct SecretOp {
  enum class Kind { Read, Write } kind = Kind::Read;
  std::optional<std::string> value;
  static SecretOp read() { return {}; }
  static SecretOp write(std::optional<std::string> v) { return {Kind::Write, std::move(v)}; }
};

// The device manager's one door to the credential store. Read answers the secret or none;
// a store answers an empty text on success and none on failure; a delete always none.
std::optional<std::string> secret_access(std::string_view user, const SecretOp& op);
using SecretAccess = std::function<std::optional<std::string>(std::string_view user, const SecretOp& op)>;

struct Devices {
  std::shared_ptr<lights::LightManager> lights;
  std::shared_ptr<ha::HomeAssistantState> home_assistant;
  std::shared_ptr<DeckHub> deck;
  std::shared_ptr<donations::DonationFeeds> donations;
  std::shared_ptr<midi::MidiManager> midi;
  // The plugins that asked to hear MIDI input.
  std::mutex midi_listeners_mu;
  std::set<std::string> midi_listeners;
  std::shared_ptr<speech::SpeechManager> speech;
  // Where device events for plugins go: the plugin manager's broadcast, handed over by its
  // setup step (which runs after this manager is made); until then they are dropped.
  std::mutex plugin_events_mu;
  std::function<void(const std::string& event, const boost::json::value& payload)> plugin_events;
};

// Hands the device manager the plugins' broadcast.
void set_device_plugin_events(App& app,
                              std::function<void(const std::string& event, const boost::json::value& payload)> sink);
// Broadcasts one event to the running plugins; false when no broadcast is installed yet.
bool emit_to_plugins(Devices& d, const std::string& event, const boost::json::value& payload);

// The registered device manager, or none before the setup step made it.
Devices* devices_state_lookup(App& app);
std::shared_ptr<Devices> devices_shared(App& app);

}  // namespace tessoray::devices
