// The obs-websocket 5 frames: reading incoming messages, writing requests, the
// authentication answer and the sentences for close codes.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessoray::obs::protocol {

// Event subscription bits as obs-websocket numbers them.
inline constexpr std::uint64_t kSubGeneral = 1;
inline constexpr std::uint64_t kSubConfig = 2;
inline constexpr std::uint64_t kSubScenes = 4;
inline constexpr std::uint64_t kSubInputs = 8;
inline constexpr std::uint64_t kSubOutputs = 64;
inline constexpr std::uint64_t kSubMeters = 65536;
// Config is included so that a scene-collection or profile switch refreshes the lists.
inline constexpr std::uint64_t kBaseSubscriptions = kSubGeneral | kSubConfig | kSubScenes | kSubInputs | kSubOutputs;

struct Identified {};
struct Event {
  std::string type;
  boost::json::value data;
};
// The outcome of a request: OBS's data, or one sentence.
struct Outcome {
  bool ok = false;
  boost::json::value data;  // when ok
  std::string failure;      // when not
};
struct Response {
  std::string id;
  Outcome outcome;
};
struct Ignored {};
using Message = std::variant<Identified, Event, Response, Ignored>;

Message read_message(std::string_view text);

// What OBS says first: its WebSocket version ("?" when it gives none) and, when it asks for
// a password, the salt and the challenge (both texts, or it counts as asking for none).
struct Hello {
  std::string version = "?";
  struct Auth {
    std::string salt;
    std::string challenge;
  };
  std::optional<Auth> auth;
};
// None unless the text is a JSON object whose "op" is exactly 0.
std::optional<Hello> read_hello(std::string_view text);

// The op-1 Identify frame, compact, keys in byte order; it carries the authentication answer
// only when the Hello asked for one.
std::string identify_frame(const Hello& hello, std::string_view password, std::uint64_t subscriptions);
// The op-3 Reidentify frame that changes the event subscriptions.
std::string reidentify_frame(std::uint64_t subscriptions);

// The op-6 request frame, compact, keys in byte order; `data` absent leaves out requestData.
std::string request_frame(std::string_view id, std::string_view type, const std::optional<boost::json::value>& data);

// What a request changes, when it changes one thing in OBS: the setting (SetInputMute and
// ToggleInputMute both change "InputMute") with the names and ids that say of which scene,
// input, source, filter or item; "CurrentProgramScene" for any scene switch; "Record" for a
// start, stop or pause of the recording. Empty for a request that only reads. Two requests
// with one target are two changes of the same thing.
std::string change_target(std::string_view type, const std::optional<boost::json::value>& data);

// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string auth_answer(std::string_view password, std::string_view salt, std::string_view challenge);

// The sentence for a WebSocket close (none: closed without a code).
std::string close_text(std::optional<std::uint16_t> code);

}  // namespace tessoray::obs::protocol
