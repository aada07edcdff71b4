// The Home Assistant link: one server reached through its REST API with a long-lived
// access token kept in the credential store; its address in devices/homeassistant.json.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devices/devices.hpp"

namespace tessoray::util {
class HttpClient;
}

namespace tessoray::devices::ha {

inline constexpr const char* kTokenUser = "ha:token";
inline constexpr std::size_t kMaxAnswerBytes = 4'000'000;
inline constexpr const char* kNotConnected = "Home Assistant isn't connected (Devices in Tessoray).";
inline constexpr const char* kNoAnswer = "Home Assistant didn't answer. Check its address and that this PC can reach it.";
inline constexpr const char* kAddressHint = "Type Home Assistant's address, like http://homeassistant.local:8123";
inline constexpr const char* kTokenHint =
    "That doesn't look like a long-lived access token (make one in your Home Assistant profile).";
inline constexpr const char* kNeedsHttps =
    "Use Home Assistant's https address: the token goes over plain http only to a server on your own network.";
inline constexpr const char* kEntityText = "an entity is \"domain.name\", like \"light.desk\"";

struct HomeAssistantState {
  // For https addresses; plain-http ones go through `plain_http`, which connects only where
  // `plain_http_reaches` allows and resolves the name again for each request.
  std::shared_ptr<util::HttpClient> http;
  std::shared_ptr<util::HttpClient> plain_http;
  SecretAccess secrets;
  std::mutex address_mu;
  std::optional<std::string> address;
  std::mutex version_mu;
  std::optional<std::string> version;
  std::mutex error_mu;
  std::optional<std::string> last_error;
  // Held for a whole save (then the address lock, for its copy).
  std::mutex file_mu;
  std::optional<std::filesystem::path> file;
};

// 3 s to connect, 6 s in all, the environment's proxy for https only. TESSORAY_HA_CA_FILE
// names a file of certificates to trust in place of the system's (for local test servers).
std::shared_ptr<HomeAssistantState> make_state(SecretAccess secrets);
// Reads the saved address (a missing or unreadable file leaves none) and keeps the path.
void load(HomeAssistantState& s, const std::filesystem::path& file);
// Writes {"url": address or null}; a failure is the files sentence.
std::expected<void, std::string> save(HomeAssistantState& s);
boost::json::value info(HomeAssistantState& s);

// Whether plain http may carry the token to this numeric address ("192.168.1.5", "::1"): an
// address of the local network (10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, IPv6
// loopback, and IPv4 ones in their IPv6-mapped form), or one of this computer's own as its
// interfaces have them now. Judged for every connection a plain-http request makes, so a
// saved name that later resolves elsewhere never gets the token.
bool plain_http_reaches(std::string_view address);

// The base address of a typed one, or the hint.
std::expected<std::string, std::string> normalize_url(std::string_view typed);
bool token_looks_right(std::string_view trimmed);

using Outcome = std::expected<boost::json::value, std::string>;
// Every argument is read before the request leaves; `body` may be none.
boost::asio::awaitable<Outcome> request(HomeAssistantState& s, std::string_view method, std::string_view base,
                                        std::string_view token, std::string_view path, const boost::json::value* body);
std::expected<std::pair<std::string, std::string>, std::string> connection(HomeAssistantState& s);
void set_last_error(HomeAssistantState& s, const Outcome& outcome);

boost::asio::awaitable<std::expected<boost::json::value, std::string>> connect(std::shared_ptr<HomeAssistantState> s,
                                                                               std::string url, std::string token);
std::expected<boost::json::value, std::string> forget(HomeAssistantState& s);

// For plugins.
bool is_entity(std::string_view text);
boost::asio::awaitable<Outcome> states(std::shared_ptr<HomeAssistantState> s, std::optional<std::string> domain);
boost::asio::awaitable<Outcome> state(std::shared_ptr<HomeAssistantState> s, std::string entity);
boost::asio::awaitable<Outcome> service_call(std::shared_ptr<HomeAssistantState> s, std::string domain,
                                             std::string service, boost::json::value data);

}  // namespace tessoray::devices::ha
