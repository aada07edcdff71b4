// The YouTube web client: calls of the JSON endpoints YouTube's own pages use, the page
// fetcher, the cached public key and client version, and the watch-page reader.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "sys/traffic.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"

namespace tessoray::live {

struct YoutubeError {
  enum class Kind { Network, Status, Consent, Message } kind = Kind::Message;
  std::uint16_t status = 0;  // Status
  std::string text;          // Network: the cause; Message: the sentence
  static YoutubeError network(std::string cause) { return {Kind::Network, 0, std::move(cause)}; }
  static YoutubeError of_status(std::uint16_t code) { return {Kind::Status, code, {}}; }
  static YoutubeError consent() { return {Kind::Consent, 0, {}}; }
  static YoutubeError message(std::string s) { return {Kind::Message, 0, std::move(s)}; }
};

struct InnertubeKeys {
  std::string key;
  std::string version;
  util::Clock::TimePoint stored{};
};

inline constexpr std::size_t kAnswerLimit = 12'582'912;
inline constexpr const char* kLargeAnswer = "YouTube sent an unexpectedly large answer.";
inline constexpr const char* kLargePage = "YouTube sent an unexpectedly large page.";
inline constexpr const char* kUnreadable = "YouTube sent an answer Tessoray couldn't read.";
inline constexpr const char* kNotAllowed = "That YouTube feed isn't allowed.";
inline constexpr const char* kChangedPage =
    "YouTube's page didn't look the way Tessoray expects. YouTube may have changed it; try again later.";

class InnertubeClient {
 public:
  // Each exchange read in full is counted in `traffic` (the app's counters), when given.
  InnertubeClient(std::shared_ptr<util::HttpClient> http, util::Clock& clock,
                  std::shared_ptr<stats::TrafficCounters> traffic = nullptr)
      : http_(std::move(http)), clock_(clock), traffic_(std::move(traffic)) {}
  util::HttpClient* http() const { return http_.get(); }
  util::Clock& clock() const { return clock_; }
  stats::TrafficCounters* traffic() const { return traffic_.get(); }
  std::uint64_t requests() const { return requests_.load(); }

  std::mutex keys_mu;
  std::optional<InnertubeKeys> keys;  // guarded by keys_mu
  std::atomic<std::uint64_t> requests_{0};

 private:
  std::shared_ptr<util::HttpClient> http_;
  util::Clock& clock_;
  std::shared_ptr<stats::TrafficCounters> traffic_;
};

// The settings of YouTube's HTTP client.
util::HttpClientOptions youtube_http_options();

namespace innertube {

// Callers name their arguments before the co_await (GCC 12 copies class temporaries made
// inside a co_await expression bit for bit into the frame); the endpoint is a fixed text.
boost::asio::awaitable<std::expected<boost::json::value, YoutubeError>> post(InnertubeClient& c, std::string_view endpoint,
                                                                             boost::json::object body);
// The same call answering the answer's text unparsed (size limit and status checked), for
// readers that go straight from text to records.
boost::asio::awaitable<std::expected<std::string, YoutubeError>> post_text(InnertubeClient& c, std::string_view endpoint,
                                                                         boost::json::object body);
boost::asio::awaitable<std::expected<std::string, YoutubeError>> fetch_page(InnertubeClient& c, std::string url);
std::optional<std::pair<std::string, std::string>> scrape_keys(std::string_view page);
void store_keys(InnertubeClient& c, std::string key, std::string version);
void forget_keys(InnertubeClient& c);
std::string error_text(const YoutubeError& e);

struct WatchInfo {
  enum class Kind { Live, Upcoming, Ended, NotLive } kind = Kind::NotLive;
  std::string title;
  std::optional<std::string> channelId;
  std::optional<std::string> channelName;
  std::optional<std::string> thumbnail;
  std::optional<std::uint64_t> startedAt;
  std::optional<std::uint64_t> scheduledAt;
  std::optional<std::uint64_t> viewers;
  std::optional<std::uint64_t> likes;
  std::optional<std::uint64_t> totalViews;
  std::optional<std::string> subscribersText;
  // A continuation token, or the replay mark, or nothing.
  std::optional<std::string> continuation;
  bool replay = false;
  std::optional<std::pair<std::string, std::string>> keys;
};

inline constexpr const char* kNotVideoId = "That isn't a YouTube video id.";
// The page's failure: a sentence of its own, or a YouTube error.
using PageFailure = std::variant<std::string, YoutubeError>;
boost::asio::awaitable<std::expected<std::string, PageFailure>> fetch_watch_page(InnertubeClient& c,
                                                                               std::string video_id);
std::expected<WatchInfo, std::string> scrape_watch_page(std::string_view page, std::string_view video_id);

}  // namespace innertube
}  // namespace tessoray::live
