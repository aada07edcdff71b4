// Tips from Streamlabs and StreamElements: one WebSocket connection per linked service, kept
// open for the whole run and opened again when it drops. Every donation becomes one tip that
// goes to the pages; nothing is kept after it is handed on. The tokens live in the credential
// store only.
#pragma once
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devices/devices.hpp"

namespace tessoray::util {
class Clock;
}

namespace tessoray::devices::donations {

enum class Source { Streamlabs = 0, Streamelements = 1 };
inline constexpr std::array<Source, 2> kSources{Source::Streamlabs, Source::Streamelements};
std::string_view source_name(Source s);

inline constexpr const char* kNotASource = "That isn't a tips service Tessoray links.";
inline constexpr const char* kStreamlabsTokenHint =
    "That isn't a Streamlabs socket API token (Streamlabs, Settings, API Settings, API Tokens).";
inline constexpr const char* kStreamelementsTokenHint =
    "That isn't a StreamElements JWT token (StreamElements, your account, Channels, Show secrets).";
inline constexpr const char* kTokenNotKept = "Tessoray couldn't keep the token in the credential store.";
inline constexpr const char* kStreamlabsRefused = "Streamlabs refused the token. Copy the socket API token again.";
inline constexpr const char* kStreamelementsRefused = "StreamElements refused the token. Copy the JWT token again.";

inline constexpr auto kFirstWait = std::chrono::seconds(2);
inline constexpr auto kLongestWait = std::chrono::seconds(60);
inline constexpr auto kConnectLimit = std::chrono::seconds(15);
inline constexpr auto kPingEvery = std::chrono::seconds(25);
// A confirmed connection that lasted this long puts the wait back to the first one.
inline constexpr auto kSteadyConnection = std::chrono::seconds(60);
// Closes before the service confirmed the connection, in a row, that count as a refusal: one
// or two are what a restart of the service looks like.
inline constexpr int kUnconfirmedClosesForRefusal = 3;
inline constexpr std::size_t kMaxTipsPerEvent = 20;
// Tips passed on from one service within a window: far above what a stream receives, and a
// feed that floods (a broken service, or anyone who holds the token) can't bury the pages.
inline constexpr std::size_t kMaxTipsPerWindow = 60;
inline constexpr auto kTipWindow = std::chrono::seconds(10);

// The instants of the tips passed on from one service within the last window.
struct TipWindow {
  std::deque<std::chrono::steady_clock::time_point> passed;
  bool told = false;  // the log has the drop of this flood already
};

// A one-shot stop that is remembered: fired while nobody waits, it still stops the next wait.
struct StopSignal;

struct DonationEvent {
  enum class Kind { Changed, Tip } kind = Kind::Changed;
  boost::json::value payload;  // the status JSON, or one tip
};
using Listener = std::function<void(const DonationEvent&)>;

// Where each service is reached; always wss. The real services unless the environment names
// others (TESSORAY_STREAMLABS_URL, TESSORAY_STREAMELEMENTS_URL, with TESSORAY_TIPS_CA_FILE for
// certificates to trust in place of the system's), which is how tests reach local fakes.
struct Endpoints {
  std::string streamlabs = "wss://sockets.streamlabs.com";
  std::string streamelements = "wss://astro.streamelements.com";
  std::string ca_file;
  static Endpoints from_environment();
};

struct SourceEntry {
  std::string status = "off";  // "off", "connecting", "connected" or "error"
  std::optional<std::string> error;
  std::shared_ptr<StopSignal> stop;
};

struct DonationFeeds {
  DonationFeeds(util::Clock& clock, boost::asio::any_io_executor ex, SecretAccess secrets, Endpoints endpoints);
  util::Clock& clock;
  boost::asio::any_io_executor executor;
  SecretAccess secrets;
  Endpoints endpoints;

  std::mutex mu;
  std::array<SourceEntry, 2> sources;

  std::mutex listener_mu;
  Listener listener;

  std::mutex tips_mu;
  std::array<TipWindow, 2> tip_windows;
};

std::expected<Source, std::string> parse_source(std::string_view text);
std::string credential_user(Source s);
boost::json::value status_json(DonationFeeds& feeds);
void set_listener(DonationFeeds& feeds, Listener listener);
void set_status(DonationFeeds& feeds, Source s, std::string status, std::optional<std::string> error);
// Starts, or restarts, the connection task of a source.
void start_source(const std::shared_ptr<DonationFeeds>& feeds, Source s, std::string token);
// Checks the token's form, stores it and starts the source; the status JSON or the sentence.
std::expected<boost::json::value, std::string> check_token(const std::shared_ptr<DonationFeeds>& feeds, Source s,
                                                           std::string_view token);
// Stops the source, deletes its token and puts it "off"; the status JSON.
boost::json::value disconnect(DonationFeeds& feeds, Source s);
// At start: every source whose token is stored, Streamlabs first.
void start_stored(const std::shared_ptr<DonationFeeds>& feeds);

// The pieces of the protocols, for the connection task and its tests.
std::string streamlabs_url(std::string_view base, std::string_view token);
std::string subscribe_message(std::string_view token, std::int64_t now_ms);
// {"value", "currency"} or null.
boost::json::value amount(const boost::json::value* value, const boost::json::value* currency);
boost::json::object streamlabs_tip(const boost::json::value& item, const boost::json::value& event, std::int64_t now_ms);
boost::json::object streamelements_tip(const boost::json::value& data, std::int64_t now_ms);
// Whether one more tip from the source may go on now, within its window; the first refusal
// of a flood is logged.
bool take_tip(DonationFeeds& feeds, Source s);

}  // namespace tessoray::devices::donations
