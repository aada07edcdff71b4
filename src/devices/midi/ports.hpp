// The MIDI port facility: what the MIDI manager needs of the system's MIDI, over RtMidi on
// the ALSA sequencer, or on the JACK library when TESSORAY_MIDI_API is "jack". Ports are listed by
// name in the system's order; our own ports are never listed, so that an input is never
// connected to one of our outputs (a loop) and plugins can't send to our inputs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::devices::midi {

// Called on the facility's own thread with every complete incoming message, nothing filtered.
using InputCallback = std::function<void(std::span<const std::uint8_t> message)>;

// An open input; closed when destroyed.
class InputPort {
 public:
  virtual ~InputPort() = default;
  // False once it can hear nothing more (its backend went away, as a JACK server that ends):
  // the manager lets it go and opens the port again when it is listed again.
  virtual bool alive() const { return true; }
};

// An open output; reset (all notes off) and closed when destroyed.
class OutputPort {
 public:
  virtual ~OutputPort() = default;
  // One message: 1 to 3 bytes, or a system-exclusive message (first byte 0xF0) of any length.
  virtual bool send(std::span<const std::uint8_t> message) = 0;
  // As InputPort::alive: false once every send would fail.
  virtual bool alive() const { return true; }
};

class PortFacility {
 public:
  virtual ~PortFacility() = default;
  virtual std::vector<std::string> input_names() = 0;
  virtual std::vector<std::string> output_names() = 0;
  // The first port named exactly `name`, opened; none when no port has the name or it
  // won't open.
  virtual std::unique_ptr<InputPort> open_input(const std::string& name, InputCallback callback) = 0;
  virtual std::unique_ptr<OutputPort> open_output(const std::string& name) = 0;
};

// Whether a send may carry `message` as one message.
bool sendable(std::span<const std::uint8_t> message);

// The all-notes-off messages an output's reset sends: controller 123 on channels 1 to 16.
std::vector<std::vector<std::uint8_t>> reset_messages();

// The name of our clients on either backend.
inline constexpr std::string_view kOwnClient = "Tessoray";
// Whether a port is one of ours: JACK names a second client of the same name "Tessoray-01".
bool own_port(std::string_view name);

// The facility of this PC: the one TESSORAY_MIDI_API names ("jack" or "alsa"; ALSA when
// unset). A backend that can't start lists no ports and opens nothing.
std::shared_ptr<PortFacility> make_port_facility();
// The two backends (rtmidi_ports.cpp, jack_ports.cpp).
std::shared_ptr<PortFacility> make_alsa_facility();
std::shared_ptr<PortFacility> make_jack_facility();

}  // namespace tessoray::devices::midi
