/*
 * Answers HTTP as a pretend Tessoray cloud, with one server for sign-in, account and API routes
 * and a second for package downloads. The constructor registers the routes as lambdas that share
 * one State. Those that use it lock its mutex, and the signed-in routes check the bearer token
 * before answering. A sign-in goes from the authorize route, which hands out a code, to the token
 * route, which trades it for tokens that later requests must carry. Tests change the answers and
 * read what was recorded through the methods at the end, under the same mutex. The market,
 * services, money and overlay parts keep state of their own behind their own mutexes.
 */
#include "cloud_fake.hpp"

#include "cloud_youtube.hpp"
#include "cloud_market.hpp"
#include "cloud_money.hpp"
#include "cloud_overlays.hpp"
#include "cloud_services.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

// Base64 with the URL alphabet and no "=" padding. Three bytes become four characters, and a tail
// of one or two bytes becomes two or three. The token route compares challenges as plain text, so
// padding added here would make every correct verifier fail.
std::string b64url(const unsigned char* p, std::size_t n) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n is unsigned: n - 2 would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < n; i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes. The bytes 4D 61 6E give
    // 0x4D616E, whose indexes 19, 22, 5 and 46 read "TWFu".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (n - i == 1) {
    // The lone byte goes to the top of the 24 bits so that the same shifts apply. 4D gives the
    // indexes 19 and 16, "TQ", with the missing low bits as zeros.
    unsigned v = p[i] << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

std::string random_text(const char* prefix) {
  // 18 bytes divide evenly by three, so exactly 24 characters follow the prefix.
  unsigned char buf[18];
  RAND_bytes(buf, sizeof buf);
  return prefix + b64url(buf, sizeof buf);
}

// The S256 challenge of PKCE: the SHA-256 of the verifier's bytes in the URL alphabet. 32 bytes
// give 43 characters, which the token route compares with what the authorize route was given.
std::string challenge_of(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return b64url(md, sizeof md);
}

// Undoes form encoding: "a+b%21" becomes "a b!". A percent sign without two hex digits after it
// stays as it stands, so "100%" comes through unchanged and nothing throws.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
             std::isxdigit((unsigned char)s[i + 2])) {
      // Both digits were checked just above, so stoi has a valid number to read. The skip that
      // follows keeps them from being copied as text as well.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Letters, digits and - . _ ~ pass through, and other bytes become a percent sign with two capital
// hex digits: "a b/" gives "a%20b%2F". A space is written %20, which form_decode reads as well as
// a plus.
std::string form_escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taking the bytes as unsigned char keeps values above 127 positive, which isalnum requires and
  // the index c >> 4 depends on.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first value of each name, as form-encoded pairs read.
std::map<std::string, std::string> form(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto pair = s.substr(0, amp);
    auto eq = pair.find('=');
    std::string k = form_decode(pair.substr(0, eq));
    // A name without "=" still counts, with an empty value, so "?html" is found by
    // contains("html"). An empty stretch between two "&" adds an empty name, which matters where a
    // caller checks the map's size.
    std::string v = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // emplace leaves a name that is already there alone, so "a=1&a=2" reads as 1. Assigning
    // through [] would let the last one win.
    out.emplace(std::move(k), std::move(v));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// An absent text is sent as an explicit null, so the key is present in the answer either way.
json::value text_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// The catalogue's sounds, made here so that the stand-in carries no audio files: a two-note
// chime and a short falling pop, 8-bit samples around the middle value 128.
std::string chime_samples() {
  std::string out;
  constexpr double rate = 8000, pi = 3.14159265358979;
  // 880 Hz for 1200 samples, then 1320 Hz for 1600: 2800 bytes in all, which the sound list
  // reports as 350 ms. Time starts again at zero for the second note, so it is struck at full
  // strength too.
  for (auto [freq, secs] : {std::pair{880.0, 0.15}, std::pair{1320.0, 0.2}}) {
    const int n = static_cast<int>(rate * secs);
    for (int i = 0; i < n; ++i) {
      double t = i / rate;
      // The exponential makes the note die away. The swing is at most 100 to either side, so the
      // byte below stays between 28 and 228 and can't wrap.
      double v = std::sin(2 * pi * freq * t) * std::exp(-t * 12) * 100;
      out += static_cast<char>(static_cast<unsigned char>(128 + std::lround(v)));
    }
  }
  return out;
}

std::string pop_samples() {
  std::string out;
  constexpr double rate = 8000, pi = 3.14159265358979;
  double phase = 0;
  const int n = static_cast<int>(rate * 0.08);
  for (int i = 0; i < n; ++i) {
    double t = i / rate;
    // The pitch falls in a straight line from 600 Hz to 150 Hz over 640 samples. The phase is
    // summed sample by sample because the frequency keeps changing: sin(2 * pi * f * t) with a
    // moving f would sweep at the wrong speed.
    phase += 2 * pi * (600 - 450 * t / 0.08) / rate;
    // The loudness runs down to zero in a straight line, so the sound ends without a click. With a
    // swing of at most 110 the bytes stay between 18 and 238.
    double v = std::sin(phase) * (1 - t / 0.08) * 110;
    out += static_cast<char>(static_cast<unsigned char>(128 + std::lround(v)));
  }
  return out;
}

Response oauth_error(int status, const char* error, std::optional<std::string> desc) {
  json::object o;
  o["error"] = error;
  // The description is left out when there is none, not sent as null. Grant::RefuseBareError
  // relies on this to answer with the error code alone.
  if (desc) o["error_description"] = *desc;
  return Response::json(json::serialize(o), status);
}

}  // namespace

// What the routes and the test methods share. The mutex isn't recursive and the methods here don't
// take it: whoever calls them must hold it already, and must not call anything that locks it
// again. load is the exception, since it runs in the constructor before there are routes.
struct CloudFake::State {
  mutable std::mutex mu;
  Grant grant = Grant::Normal;
  // When false, the account route answers 500, but only to a request whose token has passed: a bad
  // token still gets 401.
  bool me_up = true;
  bool decline = false;
  // Refuses every access token while leaving them stored, so switching it off makes the same
  // tokens work again.
  bool always_401 = false;
  bool long_tokens = false;
  // The lifetime the token answer tells the client, in seconds. Nothing here expires by the clock:
  // access tokens work until expire_access_tokens clears them.
  std::uint64_t expires_in = 3600;
  User user;
  // What the authorize route was given for a code. The token request must match both parts before
  // tokens are issued.
  struct Code {
    std::string challenge, redirect_uri;
  };
  // Codes waiting to be traded. They aren't written to the store, so a sign-in that is half done
  // doesn't survive a restart, while issued tokens do.
  std::map<std::string, Code> codes;
  std::set<std::string> refresh_tokens;
  std::set<std::string> access_tokens;
  // Token requests by grant type, counted before any check, so refused and switched-off attempts
  // are in the number too.
  std::map<std::string, int> grant_counts;
  std::vector<std::string> revoked;
  std::string last_authorization;
  std::string last_device_name;
  struct Sound {
    // The audio is a whole WAV with its 44-byte header, not bare samples. The list works out the
    // duration from its size.
    std::string name, file, audio;
    std::string category = {};  // one of the catalogue's categories, or none
  };
  std::map<std::string, Sound> sounds{
      {"chime", {"Chime", "chime.wav", CloudFake::wav(chime_samples()), "alerts"}},
      {"pop", {"Pop", "pop.wav", CloudFake::wav(pop_samples()), "effects"}},
      {"tone", {"Tone", "tone.wav", CloudFake::tone_wav(), "effects"}},
  };
  // Switched answers by sound id. They are looked up before the catalogue, so they can also answer
  // for an id that has no sound.
  std::map<std::string, SoundAnswer> sound_answers;
  std::map<std::string, CloudFake::PluginListing> plugin_listings;
  // The number of the last listing id given out. The first package published becomes "L-1".
  int published = 0;
  std::map<std::string, ProviderToken> provider_tokens;
  // Fetches of each provider's token, failed ones included. The same count supplies the number at
  // the end of a numbered token.
  std::map<std::string, int> provider_fetches;
  // The user's cloud copy of the pages' keys.
  json::object sync_data;
  // Milliseconds since the epoch of the last accepted upload. Zero means there was none, and the
  // sync route answers it as null.
  std::uint64_t sync_updated = 0;
  // Where save and load keep the account and tokens. An empty path turns both off, and all of it
  // then lives in memory alone.
  std::filesystem::path store;

  // Under mu: the account and the tokens into the store file, whole (a temporary, then a
  // rename), readable by the user only.
  void save() const {
    if (store.empty()) return;
    json::object o;
    json::object u;
    u["id"] = user.id;
    u["name"] = text_or_null(user.name);
    u["email"] = text_or_null(user.email);
    u["image"] = text_or_null(user.image);
    o["user"] = std::move(u);
    json::array rts, ats;
    for (auto& t : refresh_tokens) rts.emplace_back(t);
    for (auto& t : access_tokens) ats.emplace_back(t);
    o["refreshTokens"] = std::move(rts);
    o["accessTokens"] = std::move(ats);
    const std::string text = json::serialize(o);
    std::error_code ec;
    // A failure here isn't reported by itself: the open below then fails, and that prints the
    // message.
    std::filesystem::create_directories(store.parent_path(), ec);
    // The temporary sits beside the store, so the rename stays within one directory and swaps the
    // file in one step. A reader sees the old text or the new, not a half-written one.
    auto tmp = store;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, so a cut-off JSON text doesn't go on to the rename.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that it runs even after a failed write. Its result
    // counts because some file systems report a write error only then.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    // The rename is tried only after a complete write, so a failure leaves the previous store in
    // place. It is logged and no more: the state in memory stays in force.
    if (!ok || ::rename(tmp.c_str(), store.c_str()) != 0)
      std::cerr << "cloud stand-in: could not write " << store << ": " << std::strerror(errno) << std::endl;
  }

  // What an earlier stand-in kept; an absent file is a fresh start.
  void load() {
    std::ifstream in(store);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    // With the error code, broken text is reported below instead of throwing out of the
    // constructor.
    json::value v = json::parse(text.str(), ec);
    if (ec || !v.is_object()) {
      std::cerr << "cloud stand-in: " << store << " is not what it keeps; starting afresh" << std::endl;
      return;
    }
    auto& o = v.get_object();
    // A missing key and a value of another type both read as nothing, so one odd field doesn't
    // spoil the rest of the store.
    auto text_of = [](const json::object& from, const char* key) -> std::optional<std::string> {
      auto* x = from.if_contains(key);
      if (x && x->is_string()) return std::string(x->get_string());
      return std::nullopt;
    };
    if (auto* u = o.if_contains("user"); u && u->is_object()) {
      // The id keeps its default when the store has none. Name, email and image are overwritten
      // either way, so a null in the file clears the default.
      if (auto id = text_of(u->get_object(), "id")) user.id = *id;
      user.name = text_of(u->get_object(), "name");
      user.email = text_of(u->get_object(), "email");
      user.image = text_of(u->get_object(), "image");
    }
    // One loop fills both token sets. Entries that aren't text are skipped, and a list that is
    // missing leaves its set empty.
    for (auto [key, into] : {std::pair{"refreshTokens", &refresh_tokens}, std::pair{"accessTokens", &access_tokens}})
      if (auto* a = o.if_contains(key); a && a->is_array())
        for (auto& t : a->get_array())
          if (t.is_string()) into->insert(std::string(t.get_string()));
  }
  Feed feed;
  // Feed requests with the Authorization header they carried, or empty text, so that a test can
  // see whether a token was sent along.
  std::vector<Seen> feed_seen;
  std::map<std::string, Package> packages;
  // How often each package was asked for. It is counted only for packages with only_first set.
  std::map<std::string, std::size_t> package_asked;
  std::vector<Seen> download_seen;

  // Under mu.
  Response issue_tokens() {
    std::string at = random_text("at-"), rt = random_text("rt-");
    // The extra 1400 characters belong to the token: with "rt-" and the 24 random characters it is
    // 1427 long, and it must come back whole to be accepted.
    if (long_tokens) rt += std::string(1400, 'z');
    access_tokens.insert(at);
    refresh_tokens.insert(rt);
    // Written before the answer is built, so a token the client receives is also known after a
    // restart. This save also records the removal of the refresh token that was just traded in.
    save();
    json::object o;
    o["access_token"] = at;
    o["expires_in"] = expires_in;
    o["refresh_token"] = rt;
    json::object u;
    u["id"] = user.id;
    u["name"] = text_or_null(user.name);
    o["user"] = std::move(u);
    return Response::json(json::serialize(o));
  }

  // Under mu: the switched failure of the token route, if any.
  std::optional<Response> grant_failure() const {
    // An empty result means Normal, and the token route carries on. Anything else is sent as it
    // is, before the form is checked, so no code or refresh token is used up by a switched
    // failure.
    switch (grant) {
      case Grant::Normal: return std::nullopt;
      case Grant::Refuse: return oauth_error(400, "invalid_grant", std::string("the grant is not valid"));
      case Grant::RefuseBareError: return oauth_error(400, "invalid_grant", std::nullopt);
      case Grant::RefuseNotRecord: return Response::text("<html>no</html>", 401, "text/html");
      case Grant::Unavailable: return Response::text("down for maintenance", 503);
      case Grant::TooMany: return Response::text("slow down", 429);
      case Grant::MissingUser:
        // These tokens were not put into the sets, so a client that accepted the answer would be
        // refused on its next request.
        return Response::json(R"({"access_token":"at-x","expires_in":3600,"refresh_token":"rt-x"})");
      case Grant::NotJson: return Response::text("<html>oops</html>", 200, "text/html");
      case Grant::Drop: {
        Response r;
        r.close = true;
        return r;
      }
    }
    return std::nullopt;
  }

  AiMode ai_mode = AiMode::Normal;
  // The bodies of the jobs in the order they came. Job "j3" is at index 2, and nothing is removed,
  // so an id stays good for as long as the State lives.
  std::vector<json::object> ai_jobs;
  std::vector<std::string> ai_cancelled;
  // Each job's course, beside its body in ai_jobs (the same place): what the AI tab lists.
  struct AiRun {
    std::string status = "queued";
    // finished is both a time and a flag: while it is zero the job appears in the jobs list,
    // afterwards in the history.
    std::uint64_t created = 0, finished = 0;
    int credits = 0;
  };
  // Must grow together with ai_jobs, one entry for one body, since both are read with the same
  // index.
  std::vector<AiRun> ai_runs;
  bool ai_enabled = true;
  int ai_credits_used = 0;
  // Moves when a job is added or changes status, so a client can poll the live route and fetch the
  // lists only when this differs. Switching the AI on or off doesn't touch it.
  std::uint64_t ai_changed = 0;
  static constexpr int kAiMonthly = 100;

  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // Under mu: the account's AI as "ai" and "ai/enable" answer it.
  json::object ai_account() const {
    // Three finished jobs leave 97 of 100. The floor keeps the number from going negative, because
    // asking for a job isn't refused when the credits run out by counting: only the NoCredits mode
    // does that.
    const int left = ai_mode == AiMode::NoCredits ? 0 : std::max(0, kAiMonthly - ai_credits_used);
    return json::object{{"enabled", ai_enabled},
                        {"credits", json::object{{"left", left}, {"monthly", kAiMonthly}}},
                        {"resetsAt", "2030-01-01T00:00:00Z"}};
  }
  // Under mu: job number n (from 1) as the lists give it.
  json::object ai_entry(std::size_t n) const {
    // n must lie between 1 and the number of jobs. The callers see to that, and it isn't checked
    // here.
    const auto& job = ai_jobs[n - 1];
    const auto& run = ai_runs[n - 1];
    auto text = [&](const char* k) {
      auto* v = job.if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    // A job sent without a mode, or with one that isn't text, is listed as "ask".
    json::object o{{"id", "j" + std::to_string(n)}, {"title", text("title")}, {"mode", text("mode").empty() ? "ask" : text("mode")},
                   {"status", run.status}, {"createdAt", run.created}};
    // Time and cost appear only once the job has ended. A cancelled job shows 0 credits.
    if (run.finished) {
      o["finishedAt"] = run.finished;
      o["credits"] = run.credits;
    }
    return o;
  }
  // Under mu: a job moves on.
  void ai_move(std::size_t n, const char* status) {
    auto& run = ai_runs[n - 1];
    // Asking again about a finished job lands here, so it isn't charged a second time and its
    // finish time and ai_changed stay put.
    if (run.status == status) return;
    run.status = status;
    // Every status but "running" passed in here ends the job, a cancellation included.
    if (std::string_view(status) != "running") run.finished = now_ms();
    // Only a completed job costs a credit, so cancelling is free.
    if (std::string_view(status) == "done") {
      run.credits = 1;
      ++ai_credits_used;
    }
    ai_changed = now_ms();
  }

  // Under mu: whether the request carries a working access token.
  bool authorized(const Request& r) {
    auto h = r.header("Authorization").value_or("");
    // Kept before the checks, so a test can see a refused header too. A request without the header
    // stores empty text.
    last_authorization = h;
    if (always_401 || !h.starts_with("Bearer ")) return false;
    // 7 is the length of "Bearer ". The rest must equal an issued token exactly.
    return access_tokens.contains(h.substr(7));
  }
};

namespace {

json::object release_json(const CloudFake::Release& r) {
  json::object o;
  o["version"] = r.version;
  if (r.notes) o["notes"] = *r.notes;
  if (r.pub_date) o["pub_date"] = *r.pub_date;
  json::object where;
  // An empty url or signature is left out, which lets a test offer a release that lacks one of
  // them.
  if (!r.url.empty()) where["url"] = r.url;
  if (!r.signature.empty()) where["signature"] = r.signature;
  // The same two fields go either under the platform's name or straight into the record, so both
  // shapes of an update feed can be offered. The second platform gives the client an entry it has
  // to pass over.
  if (r.per_platform) {
    json::object platforms;
    platforms[r.platform] = std::move(where);
    platforms["windows-x86_64"] = json::object{{"url", "https://elsewhere.example/other.exe"}, {"signature", "x"}};
    o["platforms"] = std::move(platforms);
  } else {
    for (auto& kv : where) o[kv.key()] = kv.value();
  }
  return o;
}

Response package_answer(const CloudFake::Package& p) {
  using Kind = CloudFake::Package::Kind;
  switch (p.kind) {
    case Kind::NotFound: return Response::text("no such package", 404);
    case Kind::Oversize: {
      auto r = Response::large(p.oversize, p.piece, p.sized, 'O');
      r.piece_delay = p.piece_delay;
      return r;
    }
    case Kind::Serve:
    case Kind::Stall: {
      Response r;
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      if (p.sized) r.headers.emplace_back("Content-Length", std::to_string(p.bytes.size()));
      // The body and the position are shared because the stream runs after this function has
      // returned and p is gone. They also keep copies of the lambda at one common position.
      auto body = std::make_shared<std::string>(p.bytes);
      auto at = std::make_shared<std::size_t>(0);
      // At least one byte at a time: with a piece of zero the position would not move and the
      // stream would not end.
      std::size_t piece = std::max<std::size_t>(1, p.piece);
      r.stream = [body, at, piece]() -> std::optional<std::string> {
        // Nothing left ends the stream. Ten bytes in pieces of four come as 4, 4 and 2, and an
        // empty package ends at once.
        if (*at >= body->size()) return std::nullopt;
        std::string out = body->substr(*at, piece);
        *at += out.size();
        return out;
      };
      if (p.kind == Kind::Stall) {
        // Pieces before number stall_after go out without a wait, then that one is held for a
        // minute. Counting starts at zero, so 0 stalls before the first byte.
        std::size_t after = p.stall_after;
        r.piece_wait = [after](std::size_t i) {
          return i == after ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(0);
        };
      } else {
        r.piece_delay = p.piece_delay;
      }
      return r;
    }
  }
  return Response::text("", 500);
}

}  // namespace

CloudFake::CloudFake() : CloudFake(Options{}) {}

CloudFake::CloudFake(Options options) : st_(std::make_shared<State>()) {
  // The store is read before the servers are made, so a client that signed in earlier finds its
  // tokens working from the first request.
  st_->store = options.store;
  if (!options.store.empty()) st_->load();
  ServerOptions so;
  so.port = options.port;
  server_ = std::make_unique<HttpServer>(so);
  // A separate server gives the package links another origin than the API, so a test can tell
  // whether the client sends its token there.
  downloads_ = std::make_unique<HttpServer>();
  // The routes hold this copy, not the CloudFake itself, so the State lives as long as any handler
  // that may still use it.
  auto st = st_;

  // "Create a free account": every sign-in is accepted here, so there is nothing to create.
  server_->route("GET", "/login", [](const Request&) {
    return Response::text(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Create your Tessoray account</title>"
        "</head><body style=\"font-family: sans-serif; max-width: 36em; margin: 4em auto\">"
        "<h1>Create your Tessoray account</h1>"
        "<p>This is the local stand-in of the Tessoray cloud. It accepts every sign-in, so there is no "
        "account to create here.</p>"
        "<p>Go back to Tessoray and choose <b>Sign in with Tessoray</b>.</p></body></html>",
        200, "text/html; charset=utf-8");
  });

  server_->route("GET", "/api/app/update/*", [st](const Request& r) {
    std::lock_guard l(st->mu);
    // The token is noted but not checked: the feed answers signed-out clients as well.
    st->feed_seen.push_back({r.path, r.query, r.header("Authorization").value_or("")});
    Response res;
    switch (st->feed.kind) {
      case Feed::Kind::None: res = Response::text("", 204); break;
      case Feed::Kind::Status: res = Response::text("the feed is down", st->feed.status); break;
      // Valid JSON that has none of a release's fields, so it gets past a parser and fails only
      // where the record is read.
      case Feed::Kind::BadRecord: res = Response::json(R"({"releases":["not","a","record"]})"); break;
      case Feed::Kind::Offer: res = Response::json(json::serialize(release_json(st->feed.release))); break;
    }
    // Set after the switch so that the delay applies to whichever answer was chosen.
    res.delay = st->feed.delay;
    return res;
  });

  auto packages = [st](const Request& r) {
    std::lock_guard l(st->mu);
    st->download_seen.push_back({r.path, r.query, r.header("Authorization").value_or("")});
    // 10 is the length of "/packages/", so "/packages/app.bin" looks up "app.bin". Both servers
    // use this handler and find the same packages.
    auto it = st->packages.find(r.path.substr(10));
    if (it == st->packages.end()) return Response::text("no such package", 404);
    // A copy, so that changing its kind on the next line leaves the stored package as the test set
    // it.
    Package p = it->second;
    // The first only_first requests get the switched behaviour and later ones the plain file. With
    // 1, the first request compares 0 with 1 and keeps the kind, and the second compares 1 with 1
    // and is served. Zero means the kind stays for good.
    if (p.only_first && st->package_asked[it->first]++ >= p.only_first) p.kind = Package::Kind::Serve;
    return package_answer(p);
  };
  downloads_->route("GET", "/packages/*", packages);
  server_->route("GET", "/packages/*", packages);

  server_->route("GET", "/desktop/authorize", [st](const Request& r) {
    auto q = form(r.query);
    std::lock_guard l(st->mu);
    // Noted before the link is checked, so an incomplete link leaves its device name too.
    st->last_device_name = q["device_name"];
    // [] gives empty text for a missing name, so missing and empty parameters are refused alike.
    // Only the S256 method is taken, because challenge_of computes no other.
    if (q["code_challenge"].empty() || q["code_challenge_method"] != "S256" || q["redirect_uri"].empty() ||
        q["state"].empty())
      return Response::text("This sign-in link is not complete.", 400);
    // The redirect address gets a "?" added as it is, so it must come without a query of its own.
    // The state goes back with a refusal as well as with a code.
    std::string to = q["redirect_uri"] + "?state=" + form_escape(q["state"]);
    if (st->decline) return Response::redirect(to + "&error=access_denied");
    std::string code = random_text("code-");
    // Ties the code to this sign-in: trading it needs the verifier behind the challenge and the
    // same redirect address.
    st->codes[code] = {q["code_challenge"], q["redirect_uri"]};
    return Response::redirect(to + "&code=" + form_escape(code));
  });

  server_->route("POST", "/api/app/token", [st](const Request& r) {
    auto f = form(r.body);
    std::lock_guard l(st->mu);
    st->grant_counts[f["grant_type"]]++;
    if (auto fail = st->grant_failure()) return *fail;
    // The match is exact: a content type with a charset after it is refused too.
    if (r.header("Content-Type").value_or("") != "application/x-www-form-urlencoded")
      return oauth_error(400, "invalid_request", std::string("form body expected"));
    if (f["grant_type"] == "authorization_code") {
      auto it = st->codes.find(f["code"]);
      if (it == st->codes.end()) return oauth_error(400, "invalid_grant", std::string("unknown or used code"));
      // Copied first because the erase below ends the entry. The erase comes before the checks, so
      // a wrong verifier uses the code up and a second try with the right one fails.
      State::Code c = it->second;
      st->codes.erase(it);  // a code works once
      if (challenge_of(f["code_verifier"]) != c.challenge)
        return oauth_error(400, "invalid_grant", std::string("the verifier does not match"));
      if (f["redirect_uri"] != c.redirect_uri)
        return oauth_error(400, "invalid_grant", std::string("the redirect does not match"));
      return st->issue_tokens();
    }
    if (f["grant_type"] == "refresh_token") {
      // Rotation: a refresh token works once and is replaced by the new one.
      if (!st->refresh_tokens.erase(f["refresh_token"]))
        return oauth_error(400, "invalid_grant", std::string("the session has ended"));
      // The old refresh token is already gone by now. Access tokens issued earlier aren't touched
      // and go on working beside the new one.
      return st->issue_tokens();
    }
    return oauth_error(400, "unsupported_grant_type", std::nullopt);
  });

  server_->route("POST", "/api/app/revoke", [st](const Request& r) {
    auto f = form(r.body);
    std::lock_guard l(st->mu);
    // Any token is noted and answered with 200, known or not. Only a refresh token is taken away:
    // an access token sent here keeps working.
    st->revoked.push_back(f["token"]);
    if (st->refresh_tokens.erase(f["token"])) st->save();
    return Response::text("", 200);
  });

  server_->route("GET", "/api/v1/me", [st](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    if (!st->me_up) return Response::json(R"({"error":{"code":"internal_error","message":"no"}})", 500);
    json::object u;
    u["id"] = st->user.id;
    u["name"] = text_or_null(st->user.name);
    u["email"] = text_or_null(st->user.email);
    u["image"] = text_or_null(st->user.image);
    return Response::json(json::serialize(json::object{{"user", u}}));
  });

  // The catalogue and its audio; added before the catch-all of the application routes.
  server_->route("GET", "/api/v1/sounds", [st](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    json::array list;
    auto q = form(r.query);
    for (auto& [id, s] : st->sounds) {
      // No category, or an empty one, lists every sound. A sound added by put_sound has no
      // category and so appears only in the unfiltered list.
      if (!q["category"].empty() && q["category"] != s.category) continue;
      // 8 kHz, one byte a sample, after the 44-byte header.
      auto ms = s.audio.size() > 44 ? (s.audio.size() - 44) / 8 : 0;
      // Eight samples make a millisecond: the tone's 800 bytes after the header give 100. Audio no
      // longer than the header gives 0.
      list.push_back(json::object{{"id", id}, {"name", s.name}, {"file", s.file}, {"durationMs", ms}});
    }
    return Response::json(json::serialize(json::object{{"sounds", std::move(list)}}));
  });
  server_->route("GET", "/api/v1/sounds/*", [st](const Request& r) {
    constexpr std::string_view prefix = "/api/v1/sounds/", suffix = "/audio";
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    std::string_view p = r.path;
    if (p == "/api/v1/sounds/categories")
      return Response::json(R"({"categories":[{"id":"alerts","name":"Alerts"},{"id":"effects","name":"Effects"}]})");
    // The length test refuses an empty id and guards the subtraction below. In
    // "/api/v1/sounds/audio" the prefix and the suffix share a slash: 20 characters against 15 +
    // 6, which would wrap round to a huge length.
    if (!p.ends_with(suffix) || p.size() <= prefix.size() + suffix.size())
      return Response::json(R"({"error":{"code":"not_found","message":"no such route"}})", 404);
    // "/api/v1/sounds/pop/audio" has 24 characters, less 21 leaves three: "pop".
    std::string id(p.substr(prefix.size(), p.size() - prefix.size() - suffix.size()));
    if (auto a = st->sound_answers.find(id); a != st->sound_answers.end()) {
      const SoundAnswer& s = a->second;
      switch (s.kind) {
        case SoundAnswer::Kind::Status: {
          if (s.status == 204 || s.status == 304) return Response::text("", s.status);  // no body allowed
          json::object e{{"code", "sound_error"}, {"message", "the catalogue said no"}};
          return Response::json(json::serialize(json::object{{"error", e}}), s.status);
        }
        case SoundAnswer::Kind::Large: {
          auto big = Response::large(s.bytes, 64 * 1024, s.sized, 'R');
          big.piece_delay = s.piece_delay;
          // The large answer brings its own content type, which is changed here so that the client
          // takes the body for audio.
          for (auto& [k, v] : big.headers)
            if (k == "Content-Type") v = "audio/wav";
          return big;
        }
        case SoundAnswer::Kind::Empty: return Response::text("", 200, "audio/wav");
        case SoundAnswer::Kind::Drop: {
          Response d;
          d.close = true;
          return d;
        }
        case SoundAnswer::Kind::Hold: {
          // Held once only: with the entry gone, a second try gets the real sound. s refers into
          // that entry, so it must not be read after this line.
          st->sound_answers.erase(a);
          Response h;
          h.delay = std::chrono::minutes(1);
          h.close = true;
          return h;
        }
      }
    }
    auto it = st->sounds.find(id);
    if (it == st->sounds.end())
      return Response::json(R"({"error":{"code":"not_found","message":"no such sound"}})", 404);
    return Response::text(it->second.audio, 200, "audio/wav");
  });

  // The plugin marketplace: the listings, the user's own, one listing with its files, and
  // publishing a package (checked as the marketplace would: a plugin.json naming the plugin).
  auto listing_json = [](const PluginListing& p, bool with_files) {
    json::object o{{"id", p.id},          {"pluginId", p.plugin_id},     {"name", p.name},
                   {"version", p.version}, {"description", p.description}, {"publisher", p.publisher},
                   {"verified", p.verified}};
    // The files' contents go out only when one listing is asked for. The lists and the answer to
    // publishing stay short.
    if (with_files) {
      json::array files;
      for (auto& [path, content] : p.files) files.push_back(json::object{{"path", path}, {"content", content}});
      o["files"] = std::move(files);
    }
    return o;
  };
  server_->route("GET", "/api/v1/plugins", [st, listing_json](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    json::array list;
    for (auto& [id, p] : st->plugin_listings) list.push_back(listing_json(p, false));
    return Response::json(json::serialize(json::object{{"plugins", std::move(list)}}));
  });
  server_->route("GET", "/api/v1/plugins/*", [st, listing_json](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    std::string id = r.path.substr(std::string_view("/api/v1/plugins/").size());
    // "mine" is a reserved word here, so a listing stored under that id can't be fetched by it.
    if (id == "mine") {
      json::array list;
      for (auto& [lid, p] : st->plugin_listings)
        if (p.mine) list.push_back(listing_json(p, false));
      return Response::json(json::serialize(json::object{{"plugins", std::move(list)}}));
    }
    auto it = st->plugin_listings.find(id);
    if (it == st->plugin_listings.end())
      return Response::json(R"({"error":{"code":"not_found","message":"That plugin isn't in the marketplace."}})", 404);
    return Response::json(json::serialize(json::object{{"plugin", listing_json(it->second, true)}}));
  });
  server_->route("POST", "/api/v1/plugins", [st, listing_json](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    auto bad = [](const char* message) {
      return Response::json(json::serialize(json::object{{"error", json::object{{"code", "invalid"}, {"message", message}}}}), 400);
    };
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    // Null for broken JSON and for anything but an object. text and files both allow for it, so a
    // single test below covers every case.
    auto* o = ec ? nullptr : body.if_object();
    auto text = [&](const char* k) -> std::string {
      auto* v = o ? o->if_contains(k) : nullptr;
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    auto* files = o ? o->if_contains("files") : nullptr;
    if (!o || text("pluginId").empty() || text("name").empty() || text("version").empty() || !files || !files->is_array())
      return bad("A plugin needs its id, name, version and files.");
    PluginListing p;
    // Numbered before the files are checked, so a refused package may use up a number: after one
    // refused for its files, the next listing is "L-2".
    p.id = "L-" + std::to_string(++st->published);
    p.plugin_id = text("pluginId");
    p.name = text("name");
    p.version = text("version");
    p.description = text("description");
    p.publisher = st->user.name.value_or("you");
    p.mine = true;
    bool manifest = false;
    for (auto& f : files->get_array()) {
      auto* fo = f.if_object();
      auto* path = fo ? fo->if_contains("path") : nullptr;
      auto* content = fo ? fo->if_contains("content") : nullptr;
      if (!path || !path->is_string() || !content || !content->is_string()) return bad("Every file needs a path and its text.");
      // Only a plugin.json at the top counts, not one in a folder. Its text isn't read.
      manifest = manifest || path->get_string() == "plugin.json";
      p.files.emplace_back(std::string(path->get_string()), std::string(content->get_string()));
    }
    if (!manifest) return bad("There is no plugin.json in it.");
    // Built before p is moved into the map, since p is empty of its texts afterwards.
    auto out = listing_json(p, false);
    st->plugin_listings[p.id] = std::move(p);
    return Response::json(json::serialize(json::object{{"plugin", std::move(out)}}), 201);
  });

  // The account's AI: on or off, the credits left, what runs now, a cheap reading of what
  // changed, and the finished work newest first ("ai/history?limit=" 1 to 100).
  auto ai_fail = [](int status, const char* code, const char* message) {
    return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}), status);
  };
  // Registered for every method so that a wrong one gets 405 here and isn't taken by the
  // catch-all, which would echo it with 200.
  server_->route("*", "/api/v1/ai", [st, ai_fail](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return ai_fail(401, "unauthorized", "no");
    if (r.method != "GET") return ai_fail(405, "method_not_allowed", "Not here.");
    return Response::json(json::serialize(st->ai_account()));
  });
  server_->route("*", "/api/v1/ai/enable", [st, ai_fail](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return ai_fail(401, "unauthorized", "no");
    if (r.method != "POST") return ai_fail(405, "method_not_allowed", "Not here.");
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    auto* on = !ec && body.is_object() ? body.as_object().if_contains("enabled") : nullptr;
    if (!on || !on->is_bool()) return ai_fail(400, "validation_error", "Say whether the AI is on: enabled true or false.");
    // Switching off stops new jobs only. Those already taken can still be read and cancelled.
    st->ai_enabled = on->as_bool();
    return Response::json(json::serialize(st->ai_account()));
  });
  server_->route("*", "/api/v1/ai/live", [st, ai_fail](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return ai_fail(401, "unauthorized", "no");
    if (r.method != "GET") return ai_fail(405, "method_not_allowed", "Not here.");
    int running = 0, queued = 0;
    for (auto& run : st->ai_runs) {
      running += run.status == "running";
      queued += run.status == "queued";
    }
    return Response::json(json::serialize(json::object{{"running", running}, {"queued", queued}, {"changedAt", st->ai_changed}}));
  });
  server_->route("*", "/api/v1/ai/history", [st, ai_fail](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return ai_fail(401, "unauthorized", "no");
    if (r.method != "GET") return ai_fail(405, "method_not_allowed", "Not here.");
    auto q = form(r.query);
    const std::string want = q.count("limit") ? q["limit"] : "";
    std::size_t limit = 0;
    // from_chars takes no sign and no spaces and says where it stopped. The end test refuses
    // "20x", and the error code covers numbers too large for the type.
    auto [end, ec] = std::from_chars(want.data(), want.data() + want.size(), limit);
    // The limit must be the one parameter: "limit=20&page=2" is refused by the size test, and so
    // are 0 and 101 by the range.
    if (want.empty() || ec != std::errc() || end != want.data() + want.size() || limit < 1 || limit > 100 || q.size() != 1)
      return ai_fail(400, "validation_error", "Ask for 1 to 100 entries (limit).");
    json::array jobs;
    // Newest means last created, not last finished. n is unsigned and counts from 1, so the loop
    // stops at 0 without having to go below it.
    for (std::size_t n = st->ai_runs.size(); n >= 1 && jobs.size() < limit; --n)
      if (st->ai_runs[n - 1].finished) jobs.push_back(st->ai_entry(n));
    return Response::json(json::serialize(json::object{{"jobs", std::move(jobs)}}));
  });
  server_->route("*", "/api/v1/ai/jobs*", [st](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    auto fail = [](int status, const char* code, const char* message) {
      return Response::json(json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}),
                            status);
    };
    std::string_view p = r.path;
    if (r.method == "GET" && p == "/api/v1/ai/jobs") {
      json::array jobs;
      for (std::size_t n = 1; n <= st->ai_runs.size(); ++n)
        if (!st->ai_runs[n - 1].finished) jobs.push_back(st->ai_entry(n));
      return Response::json(json::serialize(json::object{{"jobs", std::move(jobs)}}));
    }
    if (r.method == "POST" && p == "/api/v1/ai/jobs") {
      // The order decides which error a client sees: the AI being off comes before the switched
      // mode, and both come before the body is read.
      if (!st->ai_enabled) return fail(403, "ai_off", "The AI is off for your account (Settings, AI).");
      switch (st->ai_mode) {
        case AiMode::NoCredits: return fail(402, "no_credits", "You're out of AI credits.");
        case AiMode::RateLimited: return fail(429, "rate_limited", "Too many AI requests. Try again in a minute.");
        case AiMode::ServerError: return fail(503, "unavailable", "The AI is resting. Try again later.");
        default: break;
      }
      // An empty body is read as an empty object, so it gets the message about the missing prompt.
      auto body = json::parse(r.body.empty() ? std::string_view("{}") : std::string_view(r.body));
      if (!body.is_object() || !body.as_object().if_contains("prompt"))
        return fail(400, "validation_error", "A job needs a prompt.");
      // Body and course are added under the same lock, so the two lists can't get out of step.
      st->ai_jobs.push_back(body.as_object());
      st->ai_runs.push_back({.status = "queued", .created = State::now_ms()});
      st->ai_changed = State::now_ms();
      // The size after adding is the job's number, so the first one is "j1".
      auto id = "j" + std::to_string(st->ai_jobs.size());
      return Response::json(json::serialize(json::object{{"job", json::object{{"id", id}, {"status", "queued"}}}}), 201);
    }
    constexpr std::string_view prefix = "/api/v1/ai/jobs/";
    if (!p.starts_with(prefix)) return fail(404, "not_found", "No such job.");
    std::string rest(p.substr(prefix.size()));
    bool cancel = rest.ends_with("/cancel");
    // 7 is the length of "/cancel": "j3/cancel" becomes "j3", which is also the id sent back.
    if (cancel) rest.resize(rest.size() - 7);
    std::size_t n = 0;
    // strtoul gives 0 when there are no digits, so "jx" and "j0" are both unknown. The upper bound
    // keeps every n - 1 below inside the lists.
    if (rest.size() < 2 || rest[0] != 'j' || (n = std::strtoul(rest.c_str() + 1, nullptr, 10)) == 0 ||
        n > st->ai_jobs.size())
      return fail(404, "not_found", "No such job.");
    if (cancel) {
      if (r.method != "POST") return fail(405, "method_not_allowed", "Not here.");
      const auto& status = st->ai_runs[n - 1].status;
      if (status == "done" || status == "failed") return fail(409, "finished", "That job has already finished.");
      // Cancelling twice succeeds twice and is noted twice here, while ai_move ignores the repeat.
      st->ai_cancelled.push_back(rest);
      st->ai_move(n, "cancelled");
      return Response::json(json::serialize(json::object{{"job", json::object{{"id", rest}, {"status", "cancelled"}}}}));
    }
    if (r.method != "GET") return fail(405, "method_not_allowed", "Not here.");
    // Must come before the moves below, or asking about a cancelled job would complete it and
    // charge for it.
    if (st->ai_runs[n - 1].status == "cancelled")
      return Response::json(json::serialize(json::object{{"job", json::object{{"id", rest}, {"status", "cancelled"}}}}));
    if (st->ai_mode == AiMode::Endless) {
      st->ai_move(n, "running");
      return Response::json(json::serialize(json::object{{"job", json::object{{"id", rest}, {"status", "running"}}}}));
    }
    // Asking is what completes a job. Nothing runs in the background, so a new job stays queued
    // until its first GET, which already brings the result.
    st->ai_move(n, "done");
    const auto& job = st->ai_jobs[n - 1];
    auto text = [&](const char* k) {
      auto* v = job.if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    json::value result;
    auto mode = text("mode");
    if (mode == "classify") {
      auto* labels = job.if_contains("labels");
      // The first label is always the answer, so a test knows the result beforehand. With no
      // labels it is null.
      json::value first = labels && labels->is_array() && !labels->as_array().empty() ? labels->as_array()[0] : nullptr;
      result = json::object{{"label", first}, {"confidence", 0.9}};
    } else if (mode == "translate") {
      // A job to translate "Hello" with the language "de" gives "[de] Hello". The mode is looked
      // at before the json flag, so that flag has no effect here.
      result = "[" + text("language") + "] " + text("prompt");
    } else if (auto* js = job.if_contains("json"); js && js->is_bool() && js->as_bool()) {
      result = json::object{{"echo", text("prompt")}};
    } else {
      result = "You asked: " + text("prompt");
    }
    return Response::json(json::serialize(
        json::object{{"job", json::object{{"id", rest}, {"status", "done"}, {"result", std::move(result)}}}}));
  });

  // The marketplace, the inventory and the feedback, added before the catch-all of the
  // application routes.
  overlays_ = std::make_shared<CloudOverlays>();
  market_ = std::make_shared<CloudMarket>();
  // The part gets a callback for the token check, so it follows the same rules without seeing the
  // State. The lock is held only for the check, not while the part answers.
  CloudMarket::add_routes(*server_, market_, overlays_, origin(), [st](const Request& r) {
    std::lock_guard l(st->mu);
    return st->authorized(r);
  });
  auto unauthorized = [] { return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401); };
  server_->route("*", "/api/v1/sync", [st, unauthorized](const Request& r) {
    std::lock_guard l(st->mu);
    if (!st->authorized(r)) return unauthorized();
    // PUT replaces the whole copy. Any other method reads it.
    if (r.method == "PUT") {
      boost::system::error_code ec;
      auto body = json::parse(r.body, ec);
      auto* data = !ec && body.is_object() ? body.as_object().if_contains("data") : nullptr;
      if (!data || !data->is_object())
        return Response::json(R"({"error":{"code":"invalid","message":"Send the keys as data."}})", 400);
      // Every value is checked before anything is stored, so a refused upload leaves the earlier
      // copy as it was.
      for (const auto& [k, v] : data->as_object())
        if (!v.is_string()) return Response::json(R"({"error":{"code":"invalid","message":"Every value must be text."}})", 400);
      // Nothing is merged: a key missing from the upload is gone from the copy.
      st->sync_data = data->as_object();
      st->sync_updated = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
      return Response::json(json::serialize(json::object{{"updatedAt", st->sync_updated}}));
    }
    auto q = form(r.query);
    json::object out{{"updatedAt", st->sync_updated ? json::value(st->sync_updated) : json::value(nullptr)}};
    json::array keys;
    for (const auto& [k, v] : st->sync_data) keys.push_back(json::string(k));
    out["keys"] = std::move(keys);
    // Without data=1 the answer holds the key names and the time, but no values.
    if (q["data"] == "1") out["data"] = st->sync_data;
    return Response::json(json::serialize(out));
  });

  yt_ = std::make_shared<CloudYoutube>();
  CloudYoutube::add_routes(*server_, yt_, [st](const Request& r) {
    std::lock_guard l(st->mu);
    return st->authorized(r);
  });

  // The connected service's token for the core's device requests, as each test switched it.
  auto provider_token = [st](const std::string& provider) {
    std::lock_guard l(st->mu);
    // Counted before the lookup, so the number covers every fetch, whatever is answered.
    int n = ++st->provider_fetches[provider];
    auto it = st->provider_tokens.find(provider);
    if (it == st->provider_tokens.end())
      return Response::json(R"({"accessToken":"provider-access","expiresAt":"2030-01-01T00:00:00Z"})");
    auto& a = it->second;
    switch (a.kind) {
      case ProviderToken::Kind::NotFound:
        return Response::json(R"({"error":{"code":"not_connected","message":"not connected"}})", 404);
      case ProviderToken::Kind::Error:
        return Response::json(
            json::serialize(json::object{{"error", json::object{{"code", "denied"}, {"message", a.message}}}}), a.status);
      case ProviderToken::Kind::Bare: return Response::json("{}", a.status);
      case ProviderToken::Kind::Token: break;
    }
    // A numbered token differs at each fetch, so a test can tell a fresh one from one the client
    // kept: "tok" comes as "tok-2" the second time.
    json::object o{{"accessToken", a.numbered ? a.token + "-" + std::to_string(n) : a.token}};
    // With no expiry set the field is missing, which is another case for the client than a date in
    // the past.
    if (a.expires_at) o["expiresAt"] = *a.expires_at;
    return Response::json(json::serialize(o));
  };
  services_ = std::make_shared<CloudServices>();
  CloudServices::add_routes(
      *server_, services_,
      [st](const Request& r) {
        std::lock_guard l(st->mu);
        return st->authorized(r);
      },
      provider_token);

  CloudOverlays::add_routes(*server_, overlays_, origin(), [st](const Request& r) {
    std::lock_guard l(st->mu);
    return st->authorized(r);
  });

  money_ = std::make_shared<CloudMoney>();
  CloudMoney::add_routes(*server_, money_, [st](const Request& r) {
    std::lock_guard l(st->mu);
    return st->authorized(r);
  });

  server_->route("*", "/api/v1/*", [st](const Request& r) {
    {
      // The lock ends with this block, since the answers below are made from the request alone.
      std::lock_guard l(st->mu);
      if (!st->authorized(r)) return Response::json(R"({"error":{"code":"unauthorized","message":"no"}})", 401);
    }
    std::string_view p = r.path;
    auto q = form(r.query);
    if (p.starts_with("/api/v1/fail/")) {
      // 13 is the length of "/api/v1/fail/": "/api/v1/fail/502" answers 502. The query picks the
      // body: html first, then a coded error, otherwise an empty one.
      int status = std::atoi(std::string(p.substr(13)).c_str());
      if (q.contains("html")) return Response::text("<html>bad gateway</html>", status, "text/html");
      if (q.contains("code")) {
        json::object e{{"code", q["code"]}, {"message", "the service said no"}};
        return Response::json(json::serialize(json::object{{"error", e}}), status);
      }
      return Response::text("", status);
    }
    if (p.starts_with("/api/v1/big/")) {
      // A JSON string of exactly this many bytes.
      std::size_t n = std::stoull(std::string(p.substr(12)));
      // The size includes the two quotes, so n must be at least 2: "/api/v1/big/10" gives eight
      // letters between quotes.
      std::string body = "\"" + std::string(n - 2, 'a') + "\"";
      return Response::json(std::move(body));
    }
    if (p == "/api/v1/drop") {
      Response r;
      r.close = true;
      return r;
    }
    if (p == "/api/v1/empty") return Response::text("", 204);
    if (p == "/api/v1/text") return Response::text("hello");
    json::object o;
    o["method"] = r.method;
    o["path"] = r.path;
    o["query"] = r.query;
    boost::system::error_code ec;
    auto body = json::parse(r.body, ec);
    // A body that is empty or isn't JSON is echoed as null, so a request without one still gets
    // its answer.
    o["body"] = ec ? json::value(nullptr) : body;
    o["contentType"] = r.header("Content-Type").value_or("");
    o["accept"] = r.header("Accept").value_or("");
    return Response::json(json::serialize(o));
  });
}

CloudFake::~CloudFake() = default;

std::string CloudFake::tone_wav() {
  std::string samples;
  // Ten samples low and ten high make a period of 20, and 8000 / 20 is 400 Hz. The two levels, 64
  // and 192, lie evenly about the middle value 128.
  for (int i = 0; i < 800; ++i) samples += static_cast<char>((i / 10) % 2 ? 0xC0 : 0x40);  // 0.1 s of 400 Hz
  return wav(samples);
}

// Puts a 44-byte header before 8-bit mono samples at 8000 a second. The data must be in that
// format already: nothing is converted, and the sound list counts on both the header's size and
// the rate.
std::string CloudFake::wav(const std::string& data) {
  constexpr std::uint32_t rate = 8000;
  const auto samples = static_cast<std::uint32_t>(data.size());
  std::string w;
  auto u32 = [&](std::uint32_t v) {
    // Lowest byte first, as WAV wants it, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    w += static_cast<char>(v & 0xFF);
    w += static_cast<char>(v >> 8);
  };
  w += "RIFF";
  // The size of all that follows this field: the 44 header bytes less the first 8, plus the
  // samples. The tone's 800 samples give 836.
  u32(36 + samples);
  w += "WAVEfmt ";
  u32(16);
  u16(1);     // PCM
  u16(1);     // mono
  u32(rate);
  u32(rate);  // bytes per second
  u16(1);     // block align
  u16(8);     // bits per sample
  w += "data";
  u32(samples);
  w += data;
  return w;
}

std::string CloudFake::origin() const { return server_->origin(); }
HttpServer& CloudFake::server() { return *server_; }

// Declares a guard that lasts to the end of the calling function, so a returned value is copied
// while the lock is still held. It covers the State alone: the parts below have mutexes of their
// own.
#define LOCKED std::lock_guard l(st_->mu)
void CloudFake::set_grant(Grant g) { LOCKED; st_->grant = g; }
void CloudFake::set_me_up(bool up) { LOCKED; st_->me_up = up; }
void CloudFake::set_decline(bool d) { LOCKED; st_->decline = d; }
void CloudFake::set_expires_in(std::uint64_t s) { LOCKED; st_->expires_in = s; }
// The account is part of the store, so a change is written at once, as are changes to the tokens.
// The switches aren't kept over a restart.
void CloudFake::set_user(User u) { LOCKED; st_->user = std::move(u); st_->save(); }
// Refresh tokens stay valid, so the next request gets 401 and the client can still renew its
// session.
void CloudFake::expire_access_tokens() { LOCKED; st_->access_tokens.clear(); st_->save(); }
void CloudFake::set_always_401(bool on) { LOCKED; st_->always_401 = on; }
void CloudFake::set_long_refresh_tokens(bool on) { LOCKED; st_->long_tokens = on; }
// The opposite case: access tokens already issued go on working, and the session ends at the next
// renewal.
void CloudFake::revoke_all_refresh_tokens() { LOCKED; st_->refresh_tokens.clear(); st_->save(); }
int CloudFake::grants(const std::string& t) const {
  LOCKED;
  // find instead of [] so that asking about a type doesn't add an entry for it.
  auto it = st_->grant_counts.find(t);
  return it == st_->grant_counts.end() ? 0 : it->second;
}
std::vector<std::string> CloudFake::revoked() const { LOCKED; return st_->revoked; }
std::set<std::string> CloudFake::valid_refresh_tokens() const { LOCKED; return st_->refresh_tokens; }
std::string CloudFake::last_authorization() const { LOCKED; return st_->last_authorization; }
std::string CloudFake::last_device_name() const { LOCKED; return st_->last_device_name; }
void CloudFake::put_sound(const std::string& id, std::string audio) {
  LOCKED;
  // Replaces the whole sound, with its id as the name and no category. A switched answer for the
  // same id stays in force and is still served first.
  st_->sounds[id] = {id, id + ".wav", std::move(audio)};
}
void CloudFake::put_plugin_listing(PluginListing listing) {
  LOCKED;
  auto id = listing.id;
  st_->plugin_listings[id] = std::move(listing);
}
std::vector<CloudFake::PluginListing> CloudFake::plugin_listings() const {
  LOCKED;
  std::vector<PluginListing> out;
  for (auto& [id, p] : st_->plugin_listings) out.push_back(p);
  return out;
}
void CloudFake::set_sound_answer(const std::string& id, SoundAnswer a) { LOCKED; st_->sound_answers[id] = a; }
void CloudFake::set_provider_token(const std::string& provider, ProviderToken a) {
  LOCKED;
  st_->provider_tokens[provider] = std::move(a);
}
int CloudFake::provider_token_fetches(const std::string& provider) const {
  LOCKED;
  auto it = st_->provider_fetches.find(provider);
  return it == st_->provider_fetches.end() ? 0 : it->second;
}
void CloudFake::set_feed(Feed f) { LOCKED; st_->feed = std::move(f); }
void CloudFake::put_package(const std::string& name, Package p) { LOCKED; st_->packages[name] = std::move(p); }
// Only builds the address: the package may be put there later, and until then a request gets 404.
std::string CloudFake::package_url(const std::string& name) const { return downloads_->url("/packages/" + name); }
// The same package under the API's own origin, for comparing how the client treats the two.
std::string CloudFake::package_url_on_cloud(const std::string& name) const { return server_->url("/packages/" + name); }
HttpServer& CloudFake::download_server() { return *downloads_; }
std::vector<CloudFake::Seen> CloudFake::feed_requests() const { LOCKED; return st_->feed_seen; }
std::vector<CloudFake::Seen> CloudFake::downloads() const { LOCKED; return st_->download_seen; }
#undef LOCKED

void CloudFake::set_ai_mode(AiMode mode) {
  std::lock_guard l(st_->mu);
  st_->ai_mode = mode;
}
std::vector<json::object> CloudFake::ai_jobs() const {
  std::lock_guard l(st_->mu);
  return st_->ai_jobs;
}
std::vector<std::string> CloudFake::ai_cancelled() const {
  std::lock_guard l(st_->mu);
  return st_->ai_cancelled;
}

void CloudFake::set_fx_rate(const std::string& code, double rate) {
  std::lock_guard l(money_->mu);
  money_->rates[code] = rate;
}
void CloudFake::set_fx_down(bool down) {
  std::lock_guard l(money_->mu);
  money_->down = down;
}

void CloudFake::connect_service(const std::string& provider, const std::string& account) {
  std::lock_guard l(services_->mu);
  // Adds the connection if there is none. An existing one keeps its scopes and changes its account
  // only.
  services_->connections[provider].account = account;
}
bool CloudFake::service_connected(const std::string& provider) const {
  std::lock_guard l(services_->mu);
  return services_->connections.contains(provider);
}
std::string CloudFake::youtube_channel() const {
  std::lock_guard l(services_->mu);
  return services_->youtube_channel;
}
void CloudFake::set_discord_linked(bool linked) {
  std::lock_guard l(services_->mu);
  services_->discord_linked = linked;
}
std::vector<json::object> CloudFake::discord_posts() const {
  std::lock_guard l(services_->mu);
  return services_->discord_posts;
}
void CloudFake::add_kofi_tip(json::object tip) {
  std::lock_guard l(services_->mu);
  services_->kofi_tips.push_back(std::move(tip));
}
std::string CloudFake::kofi_token() const {
  std::lock_guard l(services_->mu);
  return services_->kofi_token;
}
std::vector<std::string> CloudFake::service_scopes(const std::string& provider) const {
  std::lock_guard l(services_->mu);
  auto it = services_->connections.find(provider);
  return it == services_->connections.end() ? std::vector<std::string>{} : it->second.scopes;
}

void CloudFake::change_overlay_copies() {
  std::lock_guard l(overlays_->mu);
  // Raises the revision of twelve names for each copy, from "copy-0" to "copy-11" with the copy's
  // own id in front, so a client comparing revisions sees them all as changed.
  for (const auto& [copy, from] : overlays_->copies)
    for (int i = 0; i < 12; ++i) ++overlays_->revision[copy + "-" + std::to_string(i)];
}

void CloudFake::take_overlay_copies_away() {
  std::lock_guard l(overlays_->mu);
  // Marks the same twelve names of each copy as gone. The copies themselves stay in the map, so
  // overlay_copies still counts them.
  for (const auto& [copy, from] : overlays_->copies)
    for (int i = 0; i < 12; ++i) overlays_->gone.insert(copy + "-" + std::to_string(i));
}

int CloudFake::overlay_copies() const {
  std::lock_guard l(overlays_->mu);
  return static_cast<int>(overlays_->copies.size());
}

void CloudFake::fill_inventory(int n) { market_->fill(n, origin()); }

std::vector<json::object> CloudFake::feedback() const {
  // The feedback belongs to the market part, so its mutex is the one to hold while the list is
  // copied.
  std::lock_guard l(market_->mu);
  return market_->feedback;
}

}  // namespace tessoray::fakes
