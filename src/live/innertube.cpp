/*
 * Fetches YouTube pages and JSON answers through the client's HTTP connection and turns them into
 * text, a JSON value or a WatchInfo. A JSON call runs from post to post_text, which needs a key
 * and a client version: it copies the cached pair, or loads an embed page with fetch_page, scrapes
 * the pair and stores it. A watch page is fetched by fetch_watch_page and then read by
 * scrape_watch_page, which sends nothing and hands back the keys it finds without caching them.
 * The cache is shared between calls and guarded by keys_mu, which is released before a co_await.
 * Failures come back as std::unexpected values, and error_text gives the sentence for a
 * YoutubeError.
 */
#include "live/innertube.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "live/hosts.hpp"
#include "live/input.hpp"
#include "live/parse.hpp"
#include "sys/traffic.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::live {
namespace json = boost::json;
namespace asio = boost::asio;

util::HttpClientOptions youtube_http_options() {
  util::HttpClientOptions o;
  o.user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
      "Safari/537.36";
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(25);
  // Up to four redirects may be followed, which is why fetch_page looks at final_url and not at
  // the address it asked for.
  o.max_redirects = 4;
  // Reading stops at the answer limit, so an oversized answer is never held whole.
  o.max_body = kAnswerLimit;
  return o;
}

namespace innertube {
namespace {
constexpr const char* kLanguage = "en-US,en;q=0.9";
constexpr const char* kCookie = "SOCS=CAI";

// The endpoint goes into the request path as it stands, so only these exact texts pass. A new feed
// must be added here, or post_text answers kNotAllowed before it sends anything.
bool allowed_endpoint(std::string_view e) {
  return e == "updated_metadata" || e == "live_chat/get_live_chat" || e == "browse" || e == "navigation/resolve_url";
}

// The scraped key is put into a query string without escaping. This set leaves out "&", "#", "%"
// and "=", so text from a page can't add parameters to the request. Empty text and text over 79
// bytes are refused.
bool key_chars(std::string_view s) {
  if (s.empty() || s.size() > 79) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

// An oversized body gets a sentence of its own, worded for a page or an answer. Other failures
// keep the client's cause in text, which error_text leaves out of the sentence it shows for
// Network.
YoutubeError from_http(const util::HttpError& e, bool page) {
  if (e.kind == util::HttpErrorKind::TooLarge) return YoutubeError::message(page ? kLargePage : kLargeAnswer);
  return YoutubeError::network(e.message);
}

}  // namespace

// The special codes are tested before the general ones: 429 gives the limiting text, 503 the
// "problem answering" text, and 400 falls through to "YouTube refused the request (400)."
std::string error_text(const YoutubeError& e) {
  switch (e.kind) {
    case YoutubeError::Kind::Network: return "Can't reach YouTube. Check your connection.";
    case YoutubeError::Kind::Status:
      if (e.status == 403 || e.status == 429)
        return "YouTube is limiting requests from this network right now. Tessoray will keep trying, slower.";
      if (e.status == 404) return "YouTube couldn't find that.";
      if (e.status >= 500) return "YouTube had a problem answering. Tessoray will try again.";
      return "YouTube refused the request (" + std::to_string(e.status) + ").";
    case YoutubeError::Kind::Consent:
      return "YouTube is asking for cookie consent in your region, so Tessoray couldn't read it.";
    case YoutubeError::Kind::Message: return e.text;
  }
  // Reached only with a value outside the enum, since each named kind returns above.
  return e.text;
}

// Gives both values or nothing, so a key is never paired with a missing version.
std::optional<std::pair<std::string, std::string>> scrape_keys(std::string_view page) {
  auto key = parse::string_after(page, "\"INNERTUBE_API_KEY\":\"");
  auto ver = parse::string_after(page, "\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"");
  // The second name is tried only when the first is absent. A version found under the first name
  // but holding refused characters ends in nullopt.
  if (!ver) ver = parse::string_after(page, "\"INNERTUBE_CLIENT_VERSION\":\"");
  if (!key || !ver || !key_chars(*key) || !key_chars(*ver)) return std::nullopt;
  return std::pair{*key, *ver};
}

// Replaces key, version and time together under the lock, so a reader never sees a key from one
// page with a version from another. The time comes from the client's clock, the same one post_text
// measures the age with.
void store_keys(InnertubeClient& c, std::string key, std::string version) {
  std::lock_guard l(c.keys_mu);
  c.keys = InnertubeKeys{std::move(key), std::move(version), c.clock().now()};
}

// Makes the next post_text load the embed page again. A call already past its cache check goes on
// with its own copy.
void forget_keys(InnertubeClient& c) {
  std::lock_guard l(c.keys_mu);
  c.keys.reset();
}

// Takes the URL by value because the coroutine outlives the caller's expression; the client is
// held by reference and must live until the coroutine ends.
asio::awaitable<std::expected<std::string, YoutubeError>> fetch_page(InnertubeClient& c, std::string url) {
  util::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = {{"Accept-Language", kLanguage}, {"Cookie", kCookie}};
  req.max_body = kAnswerLimit;
  // Counted before sending, so a request that fails still counts here, while the traffic counters
  // below see only exchanges that gave an answer.
  c.requests_.fetch_add(1);
  auto r = co_await c.http()->send(std::move(req));
  if (!r) co_return std::unexpected(from_http(r.error(), true));
  if (auto* t = c.traffic()) t->count_http(0, r->body.size());
  // A redirect to the consent host is looked for before the status, because a consent page can
  // answer 200 and would then pass for the page asked for. A final address that doesn't parse or
  // has no host skips this test.
  if (auto u = boost::urls::parse_uri_reference(r->final_url); u && u->has_authority()) {
    std::string host = u->host();
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (host.starts_with(hosts::kConsentPrefix)) co_return std::unexpected(YoutubeError::consent());
  }
  if (r->status < 200 || r->status > 299) co_return std::unexpected(YoutubeError::of_status(static_cast<std::uint16_t>(r->status)));
  if (r->body.size() > kAnswerLimit) co_return std::unexpected(YoutubeError::message(kLargePage));
  // Valid text is moved out without a copy; broken UTF-8 is repaired first, so the page readers
  // work on repaired text.
  co_return util::is_utf8(r->body) ? std::move(r->body) : util::repair_utf8_per_run(r->body);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// The endpoint is only a view and is read again after the page fetch has suspended, so its text
// must outlive the whole call.
asio::awaitable<std::expected<std::string, YoutubeError>> post_text(InnertubeClient& c, std::string_view endpoint,
                                                                    json::object body) {
  if (!allowed_endpoint(endpoint)) co_return std::unexpected(YoutubeError::message(kNotAllowed));
  std::optional<InnertubeKeys> keys;
  {
    // The pair is copied out so that the lock ends with this block. A std::mutex must be unlocked
    // by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard l(c.keys_mu);
    // 21,600 seconds are six hours; an older pair counts as missing and is scraped anew.
    if (c.keys && c.clock().now() - c.keys->stored < std::chrono::seconds(21'600)) keys = c.keys;
  }
  // Two calls that find the cache empty at the same time both load the page, and the later store
  // stands. This fetch adds one to the request count besides the POST itself.
  if (!keys) {
    std::string embed = hosts::web_origin() + "/embed/" + hosts::kKeyVideo + "?hl=en";
    auto page = co_await fetch_page(c, std::move(embed));
    if (!page) co_return std::unexpected(page.error());
    auto k = scrape_keys(*page);
    if (!k) co_return std::unexpected(YoutubeError::message(kChangedPage));
    store_keys(c, k->first, k->second);
    // The time stays unset in this local copy, as only the key and version are read from here on.
    keys = InnertubeKeys{k->first, k->second, {}};
  }
  json::object client;
  client["clientName"] = "WEB";
  client["clientVersion"] = keys->version;
  client["hl"] = "en";
  client["gl"] = "US";
  json::object context;
  context["client"] = std::move(client);
  // Overwrites a "context" the caller may have put into the body.
  body["context"] = std::move(context);
  c.requests_.fetch_add(1);
  util::HttpRequest req;
  req.method = "POST";
  req.url = hosts::web_origin() + "/youtubei/v1/" + std::string(endpoint) + "?key=" + keys->key + "&prettyPrint=false";
  req.headers = {{"Accept-Language", kLanguage},
                 {"Cookie", kCookie},
                 {"Origin", hosts::web_origin()},
                 {"Content-Type", "application/json"}};
  req.body = json::serialize(body);
  req.max_body = kAnswerLimit;
  // Noted now because req is moved into send and its body can't be read afterwards.
  const std::uint64_t sent = req.body.size();
  auto r = co_await c.http()->send(std::move(req));
  if (!r) co_return std::unexpected(from_http(r.error(), false));
  // Counted before the status check, so the bytes of a refused request are included.
  if (auto* t = c.traffic()) t->count_http(sent, r->body.size());
  if (r->status < 200 || r->status > 299) co_return std::unexpected(YoutubeError::of_status(static_cast<std::uint16_t>(r->status)));
  if (r->body.size() > kAnswerLimit) co_return std::unexpected(YoutubeError::message(kLargeAnswer));
  co_return std::move(r->body);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Parses what post_text returns; its errors pass through unchanged, and text that isn't valid JSON
// becomes kUnreadable.
asio::awaitable<std::expected<json::value, YoutubeError>> post(InnertubeClient& c, std::string_view endpoint,
                                                               json::object body) {
  auto text = co_await post_text(c, endpoint, std::move(body));
  if (!text) co_return std::unexpected(text.error());
  boost::system::error_code ec;
  json::parse_options opts;
  // Boost.JSON stops at 32 levels by default. Nesting deeper than 128 is reported as a parse
  // error.
  opts.max_depth = 128;
  // One arena per answer: its many small nodes are freed together with the value.
  auto v = json::parse(*text, ec, json::make_shared_resource<json::monotonic_resource>(), opts);
  if (ec) co_return std::unexpected(YoutubeError::message(kUnreadable));
  co_return v;
}

asio::awaitable<std::expected<std::string, PageFailure>> fetch_watch_page(InnertubeClient& c, std::string video_id) {
  // Checked before the id enters the URL: eleven id characters need no escaping there. This
  // failure is the plain string of PageFailure, while a failed fetch carries the YoutubeError.
  if (!input::is_video_id(video_id)) co_return std::unexpected(PageFailure(std::string(kNotVideoId)));
  std::string url = hosts::web_origin() + "/watch?v=" + video_id + "&hl=en";
  auto page = co_await fetch_page(c, std::move(url));
  if (!page) co_return std::unexpected(PageFailure(page.error()));
  co_return std::move(*page);
}

namespace {
// Tries two ways a page may assign the data. For "ytInitialData" the markers are 'ytInitialData =
// ' and then 'ytInitialData"] = ', the end of an assignment by quoted name.
std::optional<json::value> document(std::string_view page, std::string_view name) {
  std::string m1 = std::string(name) + " = ";
  if (auto v = parse::json_after_marker(page, m1)) return v;
  std::string m2 = std::string(name) + "\"] = ";
  return parse::json_after_marker(page, m2);
}
// Accepts only a JSON true: a missing value, the number 1 and the string "true" all give false.
bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }
}  // namespace

// Combines two documents: title, channel, times and state come from the player one, while viewers,
// likes, subscribers and chat come from the layout one. Without the layout those fields stay
// empty; without the player there are no details and the call fails.
std::expected<WatchInfo, std::string> scrape_watch_page(std::string_view page, std::string_view video_id) {
  auto layout_doc = document(page, "ytInitialData");
  auto player_doc = document(page, "ytInitialPlayerResponse");
  if (!layout_doc && !player_doc) {
    // Looked for only when neither document was found, so a normal page that mentions the consent
    // host isn't taken for a consent page.
    if (page.find(hosts::kConsentHost) != std::string_view::npos ||
        page.find("Before you continue to YouTube") != std::string_view::npos)
      return std::unexpected("YouTube is asking for cookie consent in your region, so Tessoray couldn't read the page.");
    return std::unexpected(kChangedPage);
  }
  json::value layout = layout_doc ? std::move(*layout_doc) : json::value(nullptr);
  json::value player = player_doc ? std::move(*player_doc) : json::value(nullptr);
  auto* st = parse::at(&player, "/playabilityStatus/status");
  std::string status = st && st->is_string() ? std::string(st->get_string()) : "OK";
  auto* rs = parse::at(&player, "/playabilityStatus/reason");
  auto* details = parse::member(&player, "videoDetails");
  // Without details there is nothing to show. The reason given by the page is preferred, and the
  // sentences here are used only when it has none.
  if (!details) {
    if (rs && rs->is_string()) return std::unexpected(std::string(rs->get_string()));
    if (status == "LOGIN_REQUIRED")
      return std::unexpected("That video needs a signed-in account to watch (it may be private or age-restricted).");
    if (status == "ERROR") return std::unexpected("That video isn't available.");
    return std::unexpected("Tessoray couldn't open that video.");
  }
  auto* micro = parse::at(&player, "/microformat/playerMicroformatRenderer");
  bool live = false;
  // Either source can make the stream live: an isLiveNow that is false or absent still leaves the
  // decision to isLive.
  if (auto* now = parse::at(micro, "/liveBroadcastDetails/isLiveNow"); is_true(now)) live = true;
  else if (auto* il = parse::member(details, "isLive"); il && il->is_bool()) live = il->get_bool();
  bool has_end = micro && parse::at(micro, "/liveBroadcastDetails/endTimestamp");
  WatchInfo w;
  using K = WatchInfo::Kind;
  // Live wins in all three branches. Otherwise the upcoming flag gives Upcoming, and an offline
  // stream is Ended only with an end time. With status "OK", no end time and isLiveContent true
  // the result is Ended; with isLiveContent false it is NotLive.
  if (is_true(parse::member(details, "isUpcoming"))) w.kind = live ? K::Live : K::Upcoming;
  else if (status == "LIVE_STREAM_OFFLINE") w.kind = live ? K::Live : (!has_end ? K::Upcoming : K::Ended);
  else w.kind = live ? K::Live : ((has_end || is_true(parse::member(details, "isLiveContent"))) ? K::Ended : K::NotLive);
  auto* start = parse::at(micro, "/liveBroadcastDetails/startTimestamp");
  w.startedAt = parse::iso_time_ms(start && start->is_string() ? std::optional<std::string_view>(start->get_string())
                                                             : std::nullopt);
  auto sched = parse::number_value(parse::at(
      &player,
      "/playabilityStatus/liveStreamability/liveStreamabilityRenderer/offlineSlate/liveStreamOfflineSlateRenderer/"
      "scheduledStartTime"));
  // The slate gives seconds and the record holds milliseconds: 1,700,000,000 becomes
  // 1,700,000,000,000. An upcoming stream without a slate time falls back to its start time.
  if (sched) w.scheduledAt = *sched * 1000;
  else if (w.kind == K::Upcoming) w.scheduledAt = w.startedAt;
  if (w.kind == K::Live || w.kind == K::Upcoming) w.viewers = parse::view_count(parse::find_key(layout, "videoViewCountRenderer"));
  if (auto* cid = parse::member(details, "channelId"); cid && cid->is_string() && parse::is_channel_id(cid->get_string()))
    w.channelId = std::string(cid->get_string());
  if (auto* owner = parse::find_key(layout, "videoOwnerRenderer"); owner && owner->is_object()) {
    auto t = parse::trim(parse::text_of(parse::member(owner, "subscriberCountText")));
    if (!t.empty()) w.subscribersText = t;
  }
  w.keys = scrape_keys(page);
  auto* title = parse::member(details, "title");
  w.title = parse::clean_text(title && title->is_string() ? std::string_view(title->get_string()) : std::string_view(), 200);
  if (auto* a = parse::member(details, "author"); a && a->is_string()) {
    auto n = parse::clean_text(a->get_string(), 100);
    if (!n.empty()) w.channelName = n;
  }
  w.thumbnail = parse::thumbnail_url(parse::member(details, "thumbnail"));
  // Likes are first read from the accessibility sentence. From "like this video along with 1,234
  // other people" the text "1,234 other people" goes to count_text.
  if (auto* vm = parse::find_key(layout, "segmentedLikeDislikeButtonViewModel")) {
    std::vector<std::string> texts;
    parse::strings_for_key(*vm, "accessibilityText", texts);
    for (const auto& t : texts) {
      auto p = t.find("along with ");
      if (p == std::string::npos) continue;
      // 11 is the length of "along with ". If the phrase occurs twice, only the text between the
      // two is read.
      std::string_view rest = std::string_view(t).substr(p + 11);
      if (auto q = rest.find("along with "); q != std::string_view::npos) rest = rest.substr(0, q);
      if (auto n = parse::count_text(rest)) {
        w.likes = n;
        break;
      }
    }
    // Falls back to the button titles. The first one starting with a digit, such as "1,234",
    // decides, so a worded title is passed over.
    if (!w.likes) {
      std::vector<std::string> titles;
      parse::strings_for_key(*vm, "title", titles);
      for (const auto& t : titles)
        if (!t.empty()) {
          if (t[0] >= '0' && t[0] <= '9') {
            w.likes = parse::count_text(t);
            break;
          }
        }
    }
  }
  w.totalViews = parse::number_value(parse::member(details, "viewCount"));
  if (auto* chat = parse::find_key(layout, "liveChatRenderer")) {
    // A replay or an ended stream gets the mark and no token. When the page has no chat at all,
    // both stay unset.
    if ((chat->is_object() && is_true(parse::member(chat, "isReplay"))) || w.kind == K::Ended) {
      w.replay = true;
    } else {
      // The first of these paths that exists decides, and the later ones aren't tried even if its
      // value is no string.
      for (const char* p : {"/continuations/0/reloadContinuationData/continuation",
                            "/continuations/0/timedContinuationData/continuation",
                            "/continuations/0/invalidationContinuationData/continuation"}) {
        if (auto* v = parse::at(chat, p)) {
          if (v->is_string()) w.continuation = std::string(v->get_string());
          break;
        }
      }
    }
  }
  (void)video_id;
  return w;
}

}  // namespace innertube
}  // namespace tessoray::live
