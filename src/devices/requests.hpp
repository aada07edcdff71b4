// The work behind a plugin's device request: one task per request, answering its reply once.
// "oauth.request" goes to a connected service with the token the cloud service hands out;
// the light, Home Assistant and MIDI operations reach their devices once those are part of
// the program, and until then answer that devices aren't ready.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/lights/lights.hpp"
#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::devices {

inline constexpr const char* kNotReady = "Devices aren't ready yet.";
inline constexpr const char* kUnknownOp = "That isn't something Tessoray can do.";

// Starts the task for one request and returns at once.
void device_request(App& app, const std::string& op, boost::json::value args, plugins::CallbackReply reply);

// The MIDI bytes of "bytes": every non-negative integer element's low eight bits, in order.
std::vector<std::uint8_t> bytes_from_json(const boost::json::value* bytes);

// When an "expiresAt" time ("2030-01-31T12:00:00.250Z") falls, in milliseconds since 1970;
// none when it can't be read.
std::optional<std::uint64_t> read_expires_at(std::string_view text);

// A provider's access token as the cloud service gave it, kept in the app's cache (made with
// its state, `AppState::oauth_access`) for the app's life.
struct CachedAccessToken {
  std::string token;
  std::uint64_t expires_ms = 0;
};
std::optional<CachedAccessToken> cached_access(App& app, const std::string& provider);
void forget_access_cache(App& app);

// The app's OAuth tokens and provider clients (requests.cpp).
struct OauthAccess;

inline constexpr std::size_t kOauthAnswerLimit = 2'097'152;

// The services a plugin may call signed in as the streamer, and their API hosts; Google's
// general host ("www.googleapis.com") only for Calendar and Drive.
struct OauthProvider {
  const char* name;
  std::vector<const char*> hosts;
};
const std::vector<OauthProvider>& oauth_providers();
const OauthProvider* oauth_provider(std::string_view name);
// Whether the streamer's token may go to `url`: https to one of the provider's hosts, no user
// name, no port but 443, and on Google's general host a Calendar or Drive path. The path is
// judged decoded and with its dot segments resolved, as the service will read it; an encoded
// "." or "/" in it is refused, since it would be undone only after this check. The sentence
// for the plugin otherwise.
std::expected<void, std::string> check_oauth_url(const OauthProvider& provider, std::string_view url);

// A test's route to its fake providers: the providers' own host names, reached on loopback.
// It comes only from the environment a test sets (TESSORAY_OAUTH_CONNECT_TO: comma-separated
// "host:443:127.x.y.z:port" entries, one per provider host; TESSORAY_OAUTH_CA_FILE: the
// certificates trusted in place of the system's for those requests), read where the requests
// are made; nothing a plugin sends reaches it. Every entry must name a provider's host on port
// 443 and a loopback IPv4 address, and the cloud origin must be a loopback one (the stand-in's),
// or none of it is taken; the CA file is taken only with a route. Unset, the requests are as
// they always were.
struct OauthTestRoute {
  std::vector<std::string> connect_to;
  std::string ca_file;
  bool operator==(const OauthTestRoute&) const = default;
};
inline constexpr const char* kOauthConnectToVariable = "TESSORAY_OAUTH_CONNECT_TO";
inline constexpr const char* kOauthCaFileVariable = "TESSORAY_OAUTH_CA_FILE";
// The route the two values give (null: unset) beside `cloud_origin`: an empty route when
// both are unset, the sentence saying why they are ignored when they can't be taken.
std::expected<OauthTestRoute, std::string> read_oauth_test_route(const char* connect_to, const char* ca_file,
                                                                 std::string_view cloud_origin);

}  // namespace tessoray::devices
