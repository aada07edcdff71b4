// Sounds from the cloud catalog: a preview handed straight back, or a download stored in
// the sound library with progress events.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <set>

#include "account/api.hpp"
#include "account/auth.hpp"
#include "core/commands.hpp"
#include "core/state.hpp"
#include "overlay/files.hpp"
#include "overlay/request.hpp"
#include "sys/traffic.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::sounds {

// The sounds being downloaded, by id: a sound is fetched once at a time.
struct Downloads {
  std::mutex mu;
  std::set<std::string> ids;
};

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using Task = asio::awaitable<Result<CommandOutput>>;

constexpr std::size_t kMaxAudio = 10'485'760;
constexpr const char* kPrefix = "/api/v1/sounds/";
constexpr const char* kSuffix = "/audio";
AppError msg(std::string t) { return AppError::message(std::move(t)); }
AppError not_allowed() { return msg("That address isn't allowed."); }

bool id_text_ok(std::string_view id) {
  if (id.empty() || id.size() > 600) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// The id as written and the id the service will see once it decodes the path must both
// pass, so "%2e%2e" or "%2F" cannot carry the bearer token to another route.
bool audio_path_ok(std::string_view path) {
  if (path.size() < 22 || path.size() > 621 || !path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  auto id = path.substr(15, path.size() - 15 - 6);
  if (!id_text_ok(id)) return false;
  auto decoded = util::percent_decode(id);
  return id_text_ok(decoded) && decoded.find('%') == std::string::npos;
}

bool resolved_ok(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string p = u->path();
  if (!p.starts_with(kPrefix) || !p.ends_with(kSuffix) || p.size() < 22) return false;
  return id_text_ok(std::string_view(p).substr(15, p.size() - 15 - 6));
}

using Progress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

asio::awaitable<Result<std::string>> fetch_catalog_audio(App& app, std::string path, Progress progress) {
  if (!audio_path_ok(path)) co_return std::unexpected(not_allowed());
  auto* state = app_state_lookup(app);
  if (!state || !state->http) co_return std::unexpected(AppError::offline());
  auto url = api::resolve_path(state->site_origin, path);
  if (!url) co_return std::unexpected(url.error());
  if (!resolved_ok(*url)) co_return std::unexpected(not_allowed());
  // The audio arrives piece by piece: the progress callback sees it grow, and the limit
  // holds while it is read. Receivers run on the client's transfer thread, one at a time.
  struct Download {
    std::string audio;
    std::optional<std::uint64_t> total;
    bool started = false;
    bool too_large = false;
  };
  std::shared_ptr<Download> d;
  std::expected<util::HttpResponse, util::HttpError> answer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await auth::access_token(app, attempt > 0);
    if (!token) co_return std::unexpected(token.error());
    d = std::make_shared<Download>();
    util::HttpRequest req;
    req.url = *url;
    req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "audio/*"}};
    req.timeout = std::chrono::seconds(120);
    req.max_body = kMaxAudio;
    req.on_head = [d, progress](const util::HttpHead& head, std::optional<std::uint64_t> announced) {
      if (head.status != 200) return true;  // mapped below; this body is not audio
      d->started = true;
      if (announced && *announced > 0) d->total = announced;
      d->audio.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d->total.value_or(65'536), kMaxAudio)));
      progress(0, d->total);
      return true;
    };
    req.on_piece = [d, progress](std::string_view piece) {
      if (!d->started) return true;
      if (d->audio.size() + piece.size() > kMaxAudio) {
        d->too_large = true;
        return false;
      }
      d->audio.append(piece);
      progress(d->audio.size(), d->total);
      return true;
    };
    answer = co_await state->http->send(std::move(req));
    if (!answer) {
      if (answer.error().kind == util::HttpErrorKind::TooLarge || d->too_large)
        co_return std::unexpected(msg("That sound's file is too large."));
      util::log("sounds", std::string(d->started ? "the download broke off: " : "request failed: ") + answer.error().message);
      co_return std::unexpected(AppError::offline());
    }
    if (answer->status != 401) break;
  }
  int st = answer->status;
  if (st == 401 || st == 403) co_return std::unexpected(AppError::signed_out());
  if (st == 404) co_return std::unexpected(msg("That sound isn't available any more."));
  if (st == 413) co_return std::unexpected(msg("That sound's file is too large."));
  if (st == 429) co_return std::unexpected(msg("You're getting sounds too quickly. Wait a minute and try again."));
  if (st >= 500 && st <= 599) co_return std::unexpected(msg("The sound catalog isn't answering right now. Try again in a moment."));
  if (st != 200)
    co_return std::unexpected(msg("The download didn't work (the website answered " + std::to_string(st) + ")."));
  if (d->audio.empty()) co_return std::unexpected(msg("The sound came through empty."));
  stats::count_http(app, 0, d->audio.size());
  co_return std::move(d->audio);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Holds a sound's place among the downloads under way until its download ends.
struct InFlight {
  std::shared_ptr<Downloads> downloads;
  std::string id;
  ~InFlight() {
    std::lock_guard l(downloads->mu);
    downloads->ids.erase(id);
  }
};

Task sound_preview(CommandContext& c) {
  CO_TRY_ASSIGN(path, c.arg<std::string>("path"));
  Progress none = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto bytes = co_await fetch_catalog_audio(c.app(), std::move(path), std::move(none));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return CommandOutput::bytes(std::move(*bytes));
}

Task sound_download(CommandContext& c) {
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(path, c.arg<std::string>("path"));
  CO_TRY_ASSIGN(file, c.arg<std::string>("file"));
  if (id.empty() || id.size() > 200) co_return std::unexpected(msg("That isn't a sound."));
  auto name = clean_sound_name(file);
  if (!name) co_return std::unexpected(msg("That sound's file name isn't allowed."));
  auto dir = sounds_dir(app_data_dir(c.app()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return std::unexpected(AppError::files(ec));
  if (list_folder(dir).size() >= kMaxSounds)
    co_return std::unexpected(msg("The sounds folder is full (1000 sounds). Delete some to add more."));
  auto* state = app_state_lookup(c.app());
  if (!state || !state->sound_downloads) co_return std::unexpected(msg("The app isn't ready yet."));
  {
    std::lock_guard l(state->sound_downloads->mu);
    if (!state->sound_downloads->ids.insert(id).second)
      co_return std::unexpected(msg("That sound is already being downloaded."));
  }
  InFlight guard{state->sound_downloads, id};
  auto& app = c.app();
  auto last = std::make_shared<std::optional<util::Clock::TimePoint>>();
  Progress report = [&app, id, last](std::uint64_t received, std::optional<std::uint64_t> total) {
    auto now = app.clock.now();
    bool send = received == 0 || (total && received >= *total) || !*last ||
                now - **last >= std::chrono::milliseconds(60);
    if (!send) return;
    *last = now;
    json::object o;
    o["id"] = id;
    o["received"] = received;
    if (total) o["total"] = *total;
    else o["total"] = nullptr;
    emit_event(app, "sounds://progress", o);
  };
  auto bytes = co_await fetch_catalog_audio(app, std::move(path), std::move(report));
  if (!bytes) co_return std::unexpected(bytes.error());
  auto now = now_ms(app);
  // The store never overwrites: the clash names are tried and each is created exclusively.
  // The folder was counted before the fetch; a folder that filled meanwhile still takes it.
  auto job = [dir, name = *name, b = std::move(*bytes), now]() mutable -> Result<CommandOutput> {
    auto r = store_task(dir, name, std::move(b), false, now, false);
    if (!r) return std::unexpected(r.error());
    return CommandOutput::record(file_entry_json(*r));
  };
  auto run = [p = &job]() -> Result<CommandOutput> { return (*p)(); };
  co_return co_await app.runtime.run_blocking(std::move(run));
}

void register_catalog(CommandTable& t) {
  t.add_task("sound_preview", sound_preview);
  t.add_task("sound_download", sound_download);
}
}  // namespace

TESSORAY_COMMAND_AREA("sound-catalog", register_catalog);
TESSORAY_STATE_BUILDER([](App&, AppState& s) { s.sound_downloads = std::make_shared<Downloads>(); });

}  // namespace tessoray::sounds
