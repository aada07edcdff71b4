// Lights on the local network: the saved light records, the light share of the device
// manager, the drivers of the four kinds, colour conversions, group changes and flashes,
// pairing and discovery. Asio and curl stay in the .cpp files.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.hpp"

namespace tessoray::util {
class HttpClient;
class Clock;
}  // namespace tessoray::util

namespace tessoray::devices::lights {

enum class LightKind { Elgato, Hue, Nanoleaf, Govee };

// "elgato", "hue", "nanoleaf", "govee": the name in files, views and ids.
std::string_view kind_name(LightKind k);
// "Elgato", "Philips Hue", "Nanoleaf", "Govee".
std::string_view kind_label(LightKind k);
// Text a user or a plugin typed: trimmed, lowered; "philips hue" reads as Hue too.
std::optional<LightKind> parse_kind(std::string_view text);
// The strict file form: only the four lower-case names.
std::optional<LightKind> kind_from_name(std::string_view name);
std::uint16_t default_port(LightKind k);

struct Light {
  std::string id;
  LightKind kind = LightKind::Elgato;
  std::string name;
  std::string address;
  bool color = false;
  bool operator==(const Light&) const = default;
};

using Rgb = std::array<std::uint8_t, 3>;

// One change to a light; every field optional. No `on` means on.
struct LightAction {
  std::optional<bool> on;
  std::optional<Rgb> color;
  std::optional<std::uint8_t> brightness;
  std::optional<std::uint16_t> kelvin;
  bool operator==(const LightAction&) const = default;
};

// An IPv4 address with its port.
struct Endpoint {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  std::string ip_text() const;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const Endpoint&) const = default;
};

inline constexpr const char* kNotAnAddress = "That isn't an address on your network (like 192.168.1.20).";
inline constexpr const char* kNoAnswer = "The light didn't answer. Check it's on and on the same network.";
inline constexpr const char* kPressHue = "Press the round button on your Hue Bridge, then press Add again within 30 seconds.";
inline constexpr const char* kHoldNanoleaf =
    "Hold the power button on your Nanoleaf for 5 to 7 seconds until its lights flash, then press Add again.";
inline constexpr const char* kHueForgot = "The Hue Bridge forgot Tessoray: remove it in Devices and add it again.";
inline constexpr const char* kNanoleafForgot = "The Nanoleaf forgot Tessoray: remove it in Devices and add it again.";
inline constexpr const char* kGoveeUnreachable = "Couldn't reach the Govee light.";
inline constexpr const char* kNoLightByName = "No light by that name.";
inline constexpr const char* kNoLightsYet = "No lights are added yet (Devices in Tessoray).";
inline constexpr const char* kNoneAnswered = "None of the lights answered.";
inline constexpr const char* kLightGone = "That light isn't there any more.";
inline constexpr std::size_t kMaxLights = 24;
// What one discovery keeps of each search: far more lights than anyone has, and no more than
// answers from anyone on the network can make it hold.
inline constexpr std::size_t kMaxDiscovered = 256;
inline constexpr std::uint16_t kGoveeStatusPort = 4002;

// ASCII letters lowered.
std::string ascii_lower(std::string_view s);

// True for 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16.
bool is_local_ipv4(const std::array<std::uint8_t, 4>& ip);
// Four decimal numbers 0..255, no leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::expected<Endpoint, std::string> parse_address(std::string_view text, LightKind kind);

// Colour units of the light families.
struct Hsv {
  std::uint16_t hue = 0;
  std::uint8_t saturation = 0;
  std::uint8_t value = 0;
  bool operator==(const Hsv&) const = default;
};
Hsv rgb_to_hsv(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::pair<double, double> rgb_to_xy(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint16_t kelvin_to_mireds(std::uint16_t kelvin);
// A colour a plugin names: trimmed, lowered, one of red, green, blue, white, yellow, orange,
// purple, pink, cyan, or "#" with three or six hexadecimal digits.
std::optional<Rgb> parse_color(std::string_view text);
// The bridge's brightness (1..254) for a percentage.
std::uint8_t hue_bri(std::uint8_t percent);

// The light share of the device manager. The client, the credential access and the clock
// are fixed at creation; each other item has its own lock, never held across a request.
struct LightManager {
  std::shared_ptr<util::HttpClient> http;
  SecretAccess secrets;
  util::Clock* clock = nullptr;

  std::mutex list_mu;
  std::vector<Light> list;
  std::mutex online_mu;
  std::map<std::string, bool> online;
  std::mutex remembered_mu;
  std::map<std::string, LightAction> remembered;
  // Held across a whole save, from the copy of the list to the rename.
  std::mutex file_mu;
  std::optional<std::filesystem::path> file;
  // The file held something that could not be read: it is moved aside before the next save.
  bool file_damaged = false;

  // The local port of Govee status queries and scans (fixed by the lights' protocol).
  std::uint16_t govee_status_port = kGoveeStatusPort;
  // Where the scan goes (the lights' multicast group and port).
  std::string govee_scan_group = "239.255.255.250";
  std::uint16_t govee_scan_port = 4001;
};

// Light client: 2 s to connect, 3 s in all, never through a proxy.
std::shared_ptr<LightManager> make_light_manager(util::Clock& clock, SecretAccess secrets);

// The light share's state.
std::vector<Light> saved_lights(LightManager& m);
void set_online(LightManager& m, const std::string& id, bool answered);
void remember_action(LightManager& m, const std::string& id, const LightAction& change);
std::optional<LightAction> remembered_action(LightManager& m, const std::string& id);

// The lights file.
struct ReadResult {
  std::vector<Light> lights;
  // The file could not be parsed as a whole (it is moved aside at the next save).
  bool damaged = false;
  // Lights that were malformed and skipped.
  std::size_t skipped = 0;
};
ReadResult read_saved(std::string_view bytes);
std::string saved_text(const std::vector<Light>& lights);
// Writes the current list; the copy is taken under the file lock so an older list is never
// written after a newer one. A failure is the files error.
std::expected<void, std::string> write_saved(LightManager& m);
// Loads the file at start (a missing file gives an empty list) and keeps its path.
void load(LightManager& m, const std::filesystem::path& file);

boost::json::value light_view(const Light& light, std::optional<bool> online);
// Same kind, and the same address once read (default port filled in); an address that
// cannot be read compares by its text.
bool same_address(LightKind kind, std::string_view a, std::string_view b);
bool is_added(LightManager& m, LightKind kind, std::string_view address);

// Transport.
struct LightError {
  std::string text;
};
std::expected<std::string, std::string> base_url(const Light& light);
// `body` (none: no body) and the method are read before the request leaves.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> light_request(
    util::HttpClient& client, std::string_view method, std::string url, const boost::json::value* body);
std::optional<std::pair<std::int64_t, std::string>> hue_error(const boost::json::value& answer);
// Letters, digits, "-" and "_", 1 to 128 of them: the only keys that enter a URL path.
bool is_safe_key(std::string_view key);
std::optional<std::string> read_light_key(LightManager& m, const std::string& id);
std::vector<boost::json::value> govee_command(const LightAction& change);
boost::asio::awaitable<std::expected<void, std::string>> govee_send(LightManager& m, Endpoint to,
                                                                    std::vector<boost::json::value> messages);
// The status object, or none. `port_busy` (when given) says whether the local port could
// not be bound, so that silence can be told from a reply that could not reach us.
boost::asio::awaitable<std::optional<boost::json::value>> govee_status(LightManager& m, Endpoint to,
                                                                      std::uint16_t local_port,
                                                                      bool* port_busy = nullptr);
// Whether the local UDP port can be bound right now (it is let go at once).
bool udp_port_free(std::uint16_t port);
boost::asio::awaitable<std::expected<void, std::string>> apply_to_light(LightManager& m, Light light,
                                                                        std::optional<std::string> key,
                                                                        LightAction change);

// Group work.
std::vector<Light> select_lights(LightManager& m, const std::optional<std::string>& target);
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> set(std::shared_ptr<LightManager> m,
                                                                      std::optional<std::string> target,
                                                                      LightAction change);
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> flash(std::shared_ptr<LightManager> m,
                                                                        std::optional<std::string> target, Rgb color,
                                                                        std::uint32_t count, std::uint64_t ms);
boost::json::value list(LightManager& m);

// Pairing: the new light's view, or the sentence for the page.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> add(std::shared_ptr<LightManager> m,
                                                                           std::string kind, std::string address,
                                                                           std::optional<std::string> name);
std::string new_light_id(LightKind kind);
// A typed name: white space trimmed (util::trim_white_space), then its first 40 characters.
std::string cut_name(std::string_view name);

// Discovery.
struct DiscoveredLight {
  LightKind kind = LightKind::Elgato;
  std::string name;
  std::string address;
  bool needs_pairing = false;
  bool known = false;
};
// A resolved DNS-SD service as the browser reports it.
struct ResolvedService {
  std::string full_name;  // "<instance>._hue._tcp.local."
  std::vector<std::array<std::uint8_t, 4>> ipv4;
  std::uint16_t port = 0;
};
std::optional<DiscoveredLight> from_service(LightKind kind, const ResolvedService& s);
std::optional<DiscoveredLight> from_govee_reply(std::string_view datagram);
// Sorts by label then address, drops repeats, fills `known`.
std::vector<DiscoveredLight> finish_discovery(LightManager& m, std::vector<DiscoveredLight> found);
boost::json::value discovered_json(const std::vector<DiscoveredLight>& found);
// Replies count only from the networks this computer is on; at most kMaxDiscovered lights.
boost::asio::awaitable<std::vector<DiscoveredLight>> govee_scan(LightManager& m, std::chrono::milliseconds span);
// Blocking: browses the three service types for `span` of real time. Only answers from the
// networks this computer is on count, and what it keeps is bounded by kMaxDiscovered.
std::vector<DiscoveredLight> discover_lights_mdns(std::chrono::milliseconds span);

}  // namespace tessoray::devices::lights
