// A stand-in for the cloud service on 127.0.0.1: the browser sign-in page, the sign-up page,
// the token route (code and refresh grants, with refresh-token rotation), revoke, the
// profile, the sound catalogue (its list and audio), the update feed with a download host on
// a port of its own, and a few application routes, with switches for the failures the
// client must survive.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

struct CloudYoutube;
struct CloudServices;
struct CloudMoney;
struct CloudOverlays;
struct CloudMarket;

class CloudFake {
 public:
  // How the token route answers.
  enum class Grant {
    Normal,
    Refuse,            // 400 {"error":"invalid_grant","error_description":...}
    RefuseBareError,   // 400 {"error":"invalid_grant"} (no description)
    RefuseNotRecord,   // 401 with an HTML body
    Unavailable,       // 503
    TooMany,           // 429
    MissingUser,       // 200 without "user"
    NotJson,           // 200 with a body that is not JSON
    Drop,              // the connection is closed without an answer
  };

  struct User {
    std::string id = "u-1";
    std::optional<std::string> name = "Ada";
    std::optional<std::string> email = "ada@example.test";
    std::optional<std::string> image = "https://img.example.test/ada.png";
  };

  // How the audio route answers for one catalogue id.
  struct SoundAnswer {
    enum class Kind {
      Status,  // `status` with a short JSON error body
      Large,   // `bytes` bytes of audio-like filler, streamed; Content-Length only when `sized`
      Empty,   // 200 with no body
      Drop,    // the connection is closed without an answer
      Hold,    // once: no answer for a minute (end it with server().drop_all()); then as usual
    };
    Kind kind = Kind::Status;
    int status = 500;
    std::uint64_t bytes = 0;
    bool sized = true;
    std::chrono::milliseconds piece_delay{0};  // Large: a wait before each piece
  };

  // The release record the update feed answers with.
  struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // empty: the record has no "url"
    std::string signature;  // empty: the record has no "signature"
    // The per-platform form ("platforms" keyed by `platform`) instead of the flat one.
    bool per_platform = false;
    std::string platform = "linux-x86_64";
  };
  // How the update feed answers.
  struct Feed {
    enum class Kind {
      None,       // 204: nothing offered (the start)
      Offer,      // 200 with `release`
      Status,     // `status` with a short text body
      BadRecord,  // 200 with JSON that is not a release record
    };
    Kind kind = Kind::None;
    Release release;
    int status = 500;
    std::chrono::milliseconds delay{0};  // before the answer
  };
  // One request the feed or the download host saw.
  struct Seen {
    std::string path;
    std::string query;
    std::string authorization;  // empty when none was sent
  };
  // What the download host serves under one name.
  struct Package {
    enum class Kind {
      Serve,     // `bytes`, with a Content-Length when `sized`
      NotFound,  // 404
      Stall,     // the head and `stall_after` pieces, then nothing for a minute
      Oversize,  // `oversize` bytes of filler, announced when `sized`
    };
    Kind kind = Kind::Serve;
    std::string bytes;
    bool sized = true;
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds piece_delay{0};  // slow pieces
    std::size_t stall_after = 1;
    std::uint64_t oversize = 0;
    // When not 0: only the first this many requests get `kind`; later ones are served.
    std::size_t only_first = 0;
  };

  // How "/api/v1/oauth/<provider>/token" answers for one provider. A provider without one
  // gets {"accessToken":"provider-access","expiresAt":"2030-01-01T00:00:00Z"}.
  struct ProviderToken {
    enum class Kind {
      Token,     // 200 {"accessToken": token, "expiresAt": expires_at (when given)}
      NotFound,  // 404: the provider isn't connected
      Error,     // `status` with {"error":{"code":"denied","message": message}}
      Bare,      // `status` with {} (no message)
    };
    Kind kind = Kind::Token;
    std::string token;
    std::optional<std::string> expires_at;
    int status = 400;
    std::string message;
    // Token: each fetch gives token + "-" + the fetch's number (from 1), so a test sees which
    // fetch a request used.
    bool numbered = false;
  };

  struct Options {
    std::uint16_t port = 0;  // 0: one the system chooses; a taken port throws boost::system::system_error
    // When set, the account and the tokens given out are read from this file at the start and
    // written to it (whole, mode 0600) whenever they change, so that a new stand-in on the
    // same file honours the tokens of the one before.
    std::filesystem::path store;
  };

  CloudFake();
  explicit CloudFake(Options options);
  ~CloudFake();

  std::string origin() const;
  HttpServer& server();

  // ---- switches (any thread) ----
  void set_grant(Grant g);
  void set_me_up(bool up);              // false: /api/v1/me answers 500
  void set_decline(bool decline);       // the authorize page answers error=access_denied
  void set_expires_in(std::uint64_t s);
  void set_user(User u);
  // Every access token given out so far stops working (the next use gets 401).
  void expire_access_tokens();
  // Every application route answers 401, whatever the token.
  void set_always_401(bool on);
  // Refresh tokens given out from now on are too long for the credential store.
  void set_long_refresh_tokens(bool on);
  // Every refresh token given out so far is refused from now on.
  void revoke_all_refresh_tokens();

  // The catalogue: GET /api/v1/sounds lists it ({"sounds": [{id, name, file, durationMs}]})
  // and GET /api/v1/sounds/<id>/audio answers `audio` as audio/wav, both to a working bearer
  // token. Unknown ids answer 404. "chime", "pop" and "tone" are there from the start.
  // A sound put here is listed under its id as its name, in "<id>.wav".
  void put_sound(const std::string& id, std::string audio);
  // The plugin marketplace: listings with their files. A listing put here is the cloud's
  // ("mine" false); POST /api/v1/plugins publishes one of the user's ("mine" true).
  struct PluginListing {
    std::string id;         // the listing's id
    std::string plugin_id;  // the id in its plugin.json
    std::string name, version, description, publisher;
    bool verified = false;
    bool mine = false;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
  };
  void put_plugin_listing(PluginListing listing);
  std::vector<PluginListing> plugin_listings() const;
  // Replaces the answer for `id` (whether or not it is in the catalogue).
  void set_sound_answer(const std::string& id, SoundAnswer answer);
  void set_provider_token(const std::string& provider, ProviderToken answer);
  // How many times the provider's token was asked for.
  int provider_token_fetches(const std::string& provider) const;
  // A short, well-formed WAV file (8 kHz, 8-bit mono square wave), the audio of "tone".
  static std::string tone_wav();
  // 8 kHz, 8-bit mono PCM samples in a WAV file.
  static std::string wav(const std::string& samples);

  // The update feed: GET /api/app/update/<target>/<arch>/<version>?channel=<channel>.
  void set_feed(Feed feed);
  // The download host, on a port of its own: GET /packages/<name>.
  void put_package(const std::string& name, Package package);
  std::string package_url(const std::string& name) const;
  // The same package served by the cloud service's own origin.
  std::string package_url_on_cloud(const std::string& name) const;
  HttpServer& download_server();

  // ---- what the fake saw ----
  std::vector<Seen> feed_requests() const;
  std::vector<Seen> downloads() const;
  int grants(const std::string& grant_type) const;
  std::vector<std::string> revoked() const;
  std::set<std::string> valid_refresh_tokens() const;
  std::string last_authorization() const;  // the last Authorization header on /api/v1/
  std::string last_device_name() const;

  // The AI's job routes (POST /api/v1/ai/jobs, GET /api/v1/ai/jobs/<id>, POST .../cancel): each
  // job is done at its first reading with a predictable answer ("You asked: <prompt>"; for json,
  // {"echo": prompt}; classify: the first label with confidence 0.9; translate: "[<language>]
  // <prompt>"), unless the mode says otherwise.
  enum class AiMode { Normal, NoCredits, RateLimited, ServerError, Endless };
  void set_ai_mode(AiMode mode);
  // The jobs asked for, as their bodies came; and the ids cancelled.
  std::vector<boost::json::object> ai_jobs() const;
  std::vector<std::string> ai_cancelled() const;

  // Exchange rates ("rates", "fx/latest", "fx/history"): units of `code` worth one US dollar
  // today (EUR 0.9, INR 83 and ten more from the start), and a switch that makes all three
  // answer 503.
  void set_fx_rate(const std::string& code, double rate);
  void set_fx_down(bool down);

  // The linked channel's YouTube actions (/api/v1/youtube/: "chat", "chat/<id>", "polls", "videos",
  // "polls/end", "bans", "bans/<id>", "broadcasts", "broadcasts/<id>", "health", "stats",
  // "quota"). The switches make every route but the allowance's refuse as the cloud does:
  // 409 "not_linked" (the allowance then says state "not_linked"), 429 "rate_limited" with
  // details.retryAfterSec 30, or 503.
  enum class YoutubeMode { Linked, NotLinked, RateLimited, ServerError };
  void set_youtube_mode(YoutubeMode mode);
  // The channel's stream that is live now (an empty id: none live) and one scheduled later.
  void set_youtube_live(const std::string& video_id, const std::string& title = "Live now");
  void add_youtube_upcoming(const std::string& video_id, const std::string& title, const std::string& scheduled_start);
  // An upload of the channel ("videos" lists the newest first).
  void add_youtube_video(const std::string& video_id, const std::string& title, const std::string& published_at,
                         std::int64_t views = 0);
  // Called on the server's thread with each chat message accepted: the live video's id, the
  // new message's id and its text (a test appends it to the fake YouTube's chat of that video).
  void on_youtube_chat(std::function<void(const std::string& video, const std::string& id, const std::string& text)> f);
  // The YouTube requests answered so far, in order, with their JSON bodies (null when none).
  struct YoutubeCall {
    std::string method, path, query;
    boost::json::value body;
  };
  std::vector<YoutubeCall> youtube_calls() const;
  // A broadcast's title and description as they stand now (empty when there's no such broadcast).
  std::pair<std::string, std::string> youtube_broadcast(const std::string& video_id) const;

  // Connections: a provider the streamer connected with its account (the pages list them,
  // connect them through a sign-in attempt the browser finishes under /connect/, and make sure
  // of a plugin's permissions), the YouTube channel chosen among the Google account's two, and
  // the Discord bot in the streamer's server with the posts it made, as their bodies came.
  void connect_service(const std::string& provider, const std::string& account);
  bool service_connected(const std::string& provider) const;
  std::string youtube_channel() const;  // empty while none is chosen
  void set_discord_linked(bool linked);
  std::vector<boost::json::object> discord_posts() const;
  std::vector<std::string> service_scopes(const std::string& provider) const;
  // Ko-fi: a tip as Ko-fi told the cloud ({id, name, amount {value, currency}, message, ts}), and
  // the verification token it was linked with (empty while not linked).
  void add_kofi_tip(boost::json::object tip);

  // The user's copies of catalogue overlays: a copy's piece documents change (the label gains a
  // number), or the service stops giving them (404), as when the author takes one away.
  void change_overlay_copies();
  void take_overlay_copies_away();
  int overlay_copies() const;
  std::string kofi_token() const;

  // The marketplace's inventory ("/api/v1/inventory", newest first, paged by cursor): `n` more
  // widget looks the user owns that the marketplace no longer lists ("goal-look-1", …).
  void fill_inventory(int n);
  // The feedback the streamer sent ("/api/v1/feedback"), as its bodies came.
  std::vector<boost::json::object> feedback() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::shared_ptr<CloudYoutube> yt_;
  std::shared_ptr<CloudServices> services_;
  std::shared_ptr<CloudMoney> money_;
  std::shared_ptr<CloudOverlays> overlays_;
  std::shared_ptr<CloudMarket> market_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpServer> downloads_;
};

}  // namespace tessoray::fakes
