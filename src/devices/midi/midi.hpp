// MIDI for plugins: while at least one plugin listens, every input port is open and each
// channel message from it goes to the plugins as "midi.message"; a pass every 3 s takes new
// ports and lets vanished ones go. Outputs open on the first send to them and stay open
// until a send on them fails or the manager goes.
#pragma once
#include <boost/json/value.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/ports.hpp"

namespace tessoray::util {
class Clock;
}

namespace tessoray::devices {
struct Devices;
}

namespace tessoray::devices::midi {

// Hands one decoded message to the plugins.
using Emitter = std::function<void(const boost::json::value& message)>;

// The "midi.message" of one incoming message from port `device`; none for what plugins
// don't hear (empty, running status without a status byte, system messages).
std::optional<boost::json::object> decode_message(const std::string& device, std::span<const std::uint8_t> bytes);

inline constexpr std::chrono::seconds kPortPass{3};

class MidiManager {
 public:
  // Starts the "midi-inputs" thread running `body`; throws std::system_error when it can't.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  MidiManager(std::shared_ptr<PortFacility> ports, util::Clock& clock, ThreadStarter start_thread = {});
  // Closes every input and resets and closes every output.
  ~MidiManager();
  MidiManager(const MidiManager&) = delete;
  MidiManager& operator=(const MidiManager&) = delete;

  // {inputs, outputs, listening}: the port names in the system's order.
  boost::json::value list_ports();
  std::expected<void, std::string> send_output(const std::string& device, std::span<const std::uint8_t> bytes);
  // Listening follows whether any plugin listens.
  void set_listening(bool on);
  // A change of the listener set: its number is taken under the listeners' lock, so numbers
  // follow the order of the changes; listening then follows the set's new size, unless a later
  // change was applied first (two plugins starting and stopping at once would otherwise leave
  // listening on with nobody listening, or off while one listens).
  std::uint64_t next_change();
  void listeners_changed(std::uint64_t change, std::size_t size);
  bool listening();
  // Where decoded messages go; messages before it are dropped.
  void set_emitter(Emitter emitter);

  // What is open, for the pages' status and for tests.
  std::vector<std::string> open_inputs();
  std::vector<std::string> open_outputs();
  // The number of finished input passes, and whether the input thread now waits for the next.
  std::pair<std::uint64_t, bool> pass_state();

 private:
  struct InputConnection {
    std::string name;
    std::unique_ptr<InputPort> port;
  };
  struct State {
    std::vector<InputConnection> inputs;
    std::map<std::string, std::unique_ptr<OutputPort>> outputs;
    bool listening = false;
    // Changes whenever listening turns on or off: a thread of an earlier period sees it and ends.
    std::uint64_t period = 0;
    std::uint64_t passes = 0;
    bool waiting = false;
  };
  struct EmitterSlot {
    std::mutex mu;
    std::shared_ptr<const Emitter> emitter;
  };

  void input_thread(std::uint64_t period);
  void reconcile_locked(const std::vector<std::string>& names);

  std::shared_ptr<PortFacility> ports_;
  util::Clock& clock_;
  ThreadStarter start_thread_;
  std::shared_ptr<EmitterSlot> emitter_ = std::make_shared<EmitterSlot>();

  std::mutex mu_;  // the state; never held with the listeners lock
  std::condition_variable cv_;
  State s_;

  void change_listening(bool on, std::uint64_t change);

  std::atomic<std::uint64_t> changes_{0};
  std::uint64_t applied_change_ = 0;  // under mu_
  std::mutex thread_mu_;  // the input thread's handle
  std::thread thread_;
};

// A plugin starts or stops listening (`on`): the first listener turns listening on, the last
// one leaving turns it off and closes every input at once.
void start_listening(Devices& devices, const std::string& plugin, bool on);

}  // namespace tessoray::devices::midi
