/*
 * Signs the user in through the browser, keeps the session's tokens fresh, and signs out again. A
 * sign-in leaves a verifier and state waiting while the browser is open; the link that comes back
 * is matched against them, its code is exchanged for tokens, and the profile is fetched and
 * cached. Start-up reuses the stored refresh token instead. The shared AuthState is split between
 * locks: status_mu guards the status, pending_mu the waiting sign-in and the status to resume,
 * token_lock the tokens, also across network calls, and restore_lock the single restore. Outcomes
 * are published through set_status.
 */
#include "account/auth.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "app/boot.hpp"
#include "app/deeplink.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "sys/secrets.hpp"
#include "util/base64.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tessoray {
namespace asio = boost::asio;
namespace json = boost::json;

// ---- records -----------------------------------------------------------------------------

namespace {

// The outer expected carries a type error and the inner optional carries absence. A missing key
// and an explicit null both give an empty optional, while an empty string stays a value.
std::expected<std::optional<std::string>, std::string> opt_text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(std::string(key) + " must be a string or null");
  return std::optional<std::string>(std::string(v->get_string()));
}

// Unlike opt_text, null is refused here: it reports that the key must be a string, while an absent
// key reports a missing field.
std::expected<std::string, std::string> req_text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return std::unexpected(std::string(key) + " must be a string");
  return std::string(v->get_string());
}

json::value text_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

void log_line(const std::string& s) { util::log("auth", s); }

}  // namespace

json::value UserInfo::to_json() const {
  json::object o;
  o["id"] = id;
  o["name"] = text_or_null(name);
  o["email"] = text_or_null(email);
  o["image"] = text_or_null(image);
  return o;
}

std::expected<UserInfo, std::string> UserInfo::from_json(const json::value& v) {
  if (!v.is_object()) return std::unexpected("user must be an object");
  auto& o = v.get_object();
  UserInfo u;
  auto id = req_text(o, "id");
  if (!id) return std::unexpected(id.error());
  u.id = *id;
  // Each key is paired with the member it fills, so the three optional fields share one check; the
  // first wrong type rejects the whole record.
  for (auto [key, slot] : {std::pair{"name", &u.name}, {"email", &u.email}, {"image", &u.image}}) {
    auto t = opt_text(o, key);
    if (!t) return std::unexpected(t.error());
    *slot = *t;
  }
  return u;
}

// The kind is not set here, so this relies on a fresh AuthStatus starting as signed out. The other
// two builders set theirs.
AuthStatus AuthStatus::signed_out(std::optional<std::string> error) {
  AuthStatus s;
  s.error = std::move(error);
  return s;
}
AuthStatus AuthStatus::signing_in(std::string url, std::int64_t started_at_ms) {
  AuthStatus s;
  s.kind = Kind::SigningIn;
  s.url = std::move(url);
  s.started_at_ms = started_at_ms;
  return s;
}
AuthStatus AuthStatus::signed_in(UserInfo user, bool offline) {
  AuthStatus s;
  s.kind = Kind::SignedIn;
  s.user = std::move(user);
  s.offline = offline;
  return s;
}

// Only the fields that belong to the current kind are written, so readers must look at "status"
// before expecting "url", "user" or "offline".
json::value AuthStatus::to_json() const {
  json::object o;
  switch (kind) {
    case Kind::SignedOut:
      o["status"] = "signed_out";
      if (error) o["error"] = *error;
      break;
    case Kind::SigningIn:
      o["status"] = "signing_in";
      o["url"] = url;
      o["startedAt"] = started_at_ms;
      break;
    case Kind::SignedIn:
      o["status"] = "signed_in";
      o["user"] = user.to_json();
      o["offline"] = offline;
      break;
  }
  return o;
}

namespace auth {

// ---- records of the token route --------------------------------------------------------------

std::expected<TokenResponse, std::string> TokenResponse::from_json(const json::value& v) {
  // Any missing or mistyped field rejects the whole answer, and token_request then treats it as a
  // passing failure, not as a refusal. From the user object just id and name are taken;
  // fetch_profile gets the rest.
  if (!v.is_object()) return std::unexpected("the answer is not an object");
  auto& o = v.get_object();
  TokenResponse r;
  auto at = req_text(o, "access_token");
  if (!at) return std::unexpected(at.error());
  r.access_token = *at;
  auto* ei = o.if_contains("expires_in");
  if (!ei) return std::unexpected("missing field `expires_in`");
  // Boost.JSON parses an integer that fits as int64 and uses uint64 only above that range, so 3600
  // takes the second branch. Negative numbers and fractions such as 3600.5 are refused.
  if (ei->is_uint64()) r.expires_in = ei->get_uint64();
  else if (ei->is_int64() && ei->get_int64() >= 0) r.expires_in = static_cast<std::uint64_t>(ei->get_int64());
  else return std::unexpected("expires_in must be an unsigned integer");
  auto rt = req_text(o, "refresh_token");
  if (!rt) return std::unexpected(rt.error());
  r.refresh_token = *rt;
  auto* u = o.if_contains("user");
  if (!u) return std::unexpected("missing field `user`");
  if (!u->is_object()) return std::unexpected("user must be an object");
  auto id = req_text(u->get_object(), "id");
  if (!id) return std::unexpected(id.error());
  r.user.id = *id;
  auto name = opt_text(u->get_object(), "name");
  if (!name) return std::unexpected(name.error());
  r.user.name = *name;
  return r;
}

// This text goes into the secret store, because the verifier is what proves that the code exchange
// comes from the one who began the sign-in.
std::string Pending::to_json_text() const {
  json::object o;
  o["verifier"] = verifier;
  o["state"] = state;
  o["started_at"] = started_at;
  return util::write_json(o, util::Layout::Compact, util::KeyOrder::AsBuilt);
}

// Damaged or incomplete text gives nullopt, which callers treat the same as no sign-in waiting.
std::optional<Pending> Pending::from_json_text(std::string_view text) {
  auto v = util::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto& o = v->get_object();
  auto ve = req_text(o, "verifier");
  auto st = req_text(o, "state");
  auto* sa = o.if_contains("started_at");
  if (!ve || !st || !sa) return std::nullopt;
  Pending p{*ve, *st, 0};
  if (sa->is_uint64()) p.started_at = sa->get_uint64();
  else if (sa->is_int64() && sa->get_int64() >= 0) p.started_at = static_cast<std::uint64_t>(sa->get_int64());
  else return std::nullopt;
  return p;
}

// ---- helpers ---------------------------------------------------------------------------

namespace {

// Dereferences without a check: the state builder at the end of the file has to have created
// AuthState first.
AuthState& st(App& app) { return *app.state->auth; }
util::HttpClient& http(App& app) { return *app.state->http; }

// Escapes byte by byte for a form body, so a UTF-8 letter becomes several escapes: "a b~" gives
// "a+b%7E" and "é" gives "%C3%A9". The unsigned char matters, since isalnum is undefined for
// negative values.
std::string form_escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// (Built outside the coroutines: GCC 12 mishandles braced lists in a coroutine frame.)
FormPairs refresh_pairs(const std::string& refresh_token) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
}
FormPairs code_pairs(const std::string& code, const std::string& verifier) {
  return {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"redirect_uri", kRedirectUri}};
}
// Declared ahead because the two helpers below need it; the definition further down hands over to
// form_encode.
std::string form_encode_pairs(const FormPairs& p);
std::string revoke_body(const std::string& token) { return form_encode_pairs({{"token", token}}); }
// Only the hash of the verifier goes into the address. The verifier itself is sent later, with the
// code, so seeing this URL is not enough to redeem the code.
std::string authorize_url(const std::string& origin, const Pending& p, const std::string& device) {
  return origin + "/desktop/authorize?" +
         form_encode_pairs({{"code_challenge", code_challenge(p.verifier)},
                            {"code_challenge_method", "S256"},
                            {"redirect_uri", kRedirectUri},
                            {"state", p.state},
                            {"device_name", device}});
}

// Whole seconds, rounded down: 1999 ms gives 1. A clock set before 1970 gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t now_unix_s(App& app) {
  auto ms = app.clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void bring_main_forward(App& app) {
  if (!app.shell.window_exists("main")) return;
  (void)app.shell.show("main");
  (void)app.shell.focus("main");
}

// Ends a browser sign-in that did not finish. When the sign-in was started over a session
// that is still held, that session's status comes back (the failure is logged), so the
// status never says signed out while tokens are kept; otherwise signed out with the text.
asio::awaitable<AuthStatus> end_sign_in(App& app, std::string error) {
  auto& a = st(app);
  std::optional<AuthStatus> resume;
  {
    std::lock_guard l(a.pending_mu);
    // Taking the value out means that one failed sign-in can bring the earlier session back just
    // once. pending_mu is released before token_lock is awaited.
    resume = std::exchange(a.resume, std::nullopt);
  }
  if (resume) {
    bool held;
    {
      auto g = co_await a.token_lock.lock();
      held = a.tokens.has_value();
    }
    // Memory may be empty although a session exists, for instance when nothing has loaded the
    // refresh token yet, so the store is asked as well.
    if (!held) held = secrets::get(kRefreshTokenUser).has_value();
    if (held) {
      log_line("the sign-in did not finish, keeping the current session: " + error);
      co_return set_status(app, *resume);
    }
  }
  co_return set_status(app, AuthStatus::signed_out(std::move(error)));
}

// Accepts the unreserved URL characters, which covers base64url text. An empty string passes, so
// the caller has to check the length itself.
bool link_chars_ok(std::string_view s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  return true;
}

// Looks without consuming, so a link with a wrong state leaves the real sign-in waiting. The
// stored copy lets a link be matched after the app was restarted in the meantime.
std::optional<Pending> peek_pending(App& app) {
  auto& a = st(app);
  {
    std::lock_guard l(a.pending_mu);
    if (a.pending) return a.pending;
  }
  if (auto text = secrets::get(kPendingUser)) return Pending::from_json_text(*text);
  return std::nullopt;
}

std::string form_encode_pairs(const FormPairs& p) { return form_encode(p); }

}  // namespace

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_escape(k);
    out += '=';
    out += form_escape(v);
  }
  return out;
}

// Gives "HTTP 404 Not Found" for a listed code and "HTTP 418 <unknown status code>" for one
// outside the table.
std::string status_text(int status) {
  static const std::pair<int, const char*> table[] = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (auto& [code, text] : table)
    if (code == status) return "HTTP " + std::to_string(status) + " " + text;
  return "HTTP " + std::to_string(status) + " <unknown status code>";
}

// Throws instead of returning the zero-filled buffer, so a predictable verifier or state is not
// used. The length counts random bytes; the encoded text is about a third longer.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("the system's random generator failed");
  return util::base64url_encode(raw);
}

// The S256 challenge: base64url over the 32 raw hash bytes, not over their hex form. The service
// repeats this on the verifier it receives, so both sides must hash the same text.
std::string code_challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Builds the label sent as device_name: "studio.local" gives "studio (Tessoray Desktop)". A name
// that is absent, blank or left empty by the clean-up gives plain "Tessoray Desktop".
std::string device_name(std::optional<std::string> computer_name, std::optional<std::string> host_name) {
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  std::optional<std::string> name;
  // A computer name made only of white space counts as absent, so the host name gets its turn.
  if (computer_name && !blank(*computer_name)) name = computer_name;
  else name = host_name;
  if (!name) return "Tessoray Desktop";
  std::string n = *name;
  while (n.size() >= 6 && n.compare(n.size() - 6, 6, ".local") == 0) n.resize(n.size() - 6);
  // Keep at most 60 characters that are not control characters (C0, DEL and C1).
  std::string kept;
  // Counts characters, not bytes, so 60 accented letters fit although they take 120 bytes. Dropped
  // control characters use up none of the 60.
  std::size_t count = 0;
  for (std::size_t i = 0; i < n.size() && count < 60;) {
    unsigned char c = n[i];
    // The lead byte of a UTF-8 sequence tells its length: 0x41 is one byte, 0xC3 two, 0xE2 three,
    // 0xF0 four. Stepping by whole sequences keeps the cut from splitting a character.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the name would otherwise reach past the string.
    len = std::min(len, n.size() - i);
    std::string_view ch(n.data() + i, len);
    bool control = (len == 1 && (c < 0x20 || c == 0x7F)) ||
                   (len == 2 && c == 0xC2 && static_cast<unsigned char>(n[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(n[i + 1]) <= 0x9F);
    if (!control) {
      kept += ch;
      ++count;
    }
    i += len;
  }
  // Trimmed after the cut, because the cut or a removed control character can leave a space at
  // either end.
  auto b = kept.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "Tessoray Desktop";
  auto e = kept.find_last_not_of(" \t\r\n\f\v");
  return kept.substr(b, e - b + 1) + " (Tessoray Desktop)";
}

// ---- status ----------------------------------------------------------------------------

AuthStatus read_status(App& app) {
  auto& a = st(app);
  // Returns a copy made under the lock, so callers can keep and compare it while other tasks
  // change the status.
  std::lock_guard l(a.status_mu);
  return a.status;
}

AuthStatus auth_state(App& app) { return read_status(app); }

// The one place that writes the status. It returns what it was given, so callers can store,
// announce and answer in a single statement.
AuthStatus set_status(App& app, AuthStatus status) {
  auto& a = st(app);
  {
    std::lock_guard l(a.status_mu);
    a.status = status;
  }
  try {
    // Sent after status_mu is released, so a listener that reads the status does not meet a held
    // lock. A failed event is swallowed because the new status is already stored.
    emit_event(app, "auth://changed", status.to_json());
  } catch (...) {
  }
  return status;
}

json::value status_reply(const AuthStatus& s) { return s.to_json(); }

// ---- tokens ----------------------------------------------------------------------------

asio::awaitable<std::expected<TokenResponse, GrantError>> token_request(App& app, FormPairs pairs) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = app.state->site_origin + "/api/app/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_encode(pairs);
  auto r = co_await http(app).send(std::move(req));
  // The first member of GrantError decides the session's fate: true means the tokens may still be
  // good and are kept, false means the service refused them.
  if (!r) co_return std::unexpected(GrantError{true, r.error().message});
  if (r->status >= 200 && r->status < 300) {
    auto v = util::parse(r->body);
    // A 2xx answer that can't be read counts as unreachable, not as refused, so a garbled page
    // from a proxy does not sign the user out.
    if (!v) co_return std::unexpected(GrantError{true, "unexpected answer: " + v.error()});
    auto t = TokenResponse::from_json(*v);
    if (!t) co_return std::unexpected(GrantError{true, "unexpected answer: " + t.error()});
    co_return *t;
  }
  // Just these two codes count as a refusal. A 429 or 503 falls through to the last line and
  // leaves the session alone.
  if (r->status == 400 || r->status == 401) {
    std::string msg = "The sign-in was refused.";
    if (auto v = util::parse(r->body); v && v->is_object()) {
      auto& o = v->get_object();
      auto err = req_text(o, "error");
      auto desc = opt_text(o, "error_description");
      // Prefers the description and falls back to the error code when it is absent, null or empty.
      // If "error" is missing or either field has the wrong type, the general text stays.
      if (err && desc) msg = (*desc && !(*desc)->empty()) ? **desc : *err;
    }
    co_return std::unexpected(GrantError{false, msg});
  }
  co_return std::unexpected(GrantError{true, status_text(r->status)});
}

// The caller must hold token_lock, since slot is the shared token set. The store is written first,
// so on failure slot is unchanged and the caller decides what to do with the new tokens.
std::expected<void, std::string> store_tokens(App& app, std::optional<Tokens>& slot, const TokenResponse& answer) {
  if (auto s = secrets::set(kRefreshTokenUser, answer.refresh_token); !s) return std::unexpected(s.error());
  // Ends the token's life 30 seconds early so that it does not run out on the way to the service:
  // 3600 becomes 3570. The max keeps the unsigned subtraction from wrapping, so 20 becomes 0 and
  // the next use refreshes.
  auto secs = std::max<std::uint64_t>(answer.expires_in, 30) - 30;
  slot = Tokens{answer.access_token, answer.refresh_token, app.clock.now() + std::chrono::seconds(secs)};
  return {};
}

// Gives a usable access token, refreshing when there is none, when it has expired or when force is
// set. token_lock is held across the request, so callers arriving together wait and, unless they
// force, find the fresh token instead of spending the refresh token twice.
asio::awaitable<Result<std::string>> access_token(App& app, bool force) {
  auto& a = st(app);
  auto guard = co_await a.token_lock.lock();
  if (!a.tokens) {
    auto rt = secrets::get(kRefreshTokenUser);
    if (!rt) co_return std::unexpected(AppError::signed_out());
    // The empty access token marks a session known only by its refresh token; the check below then
    // always refreshes.
    a.tokens = Tokens{"", *rt, app.clock.now()};
  }
  if (!force && !a.tokens->access_token.empty() && a.tokens->expiry > app.clock.now())
    co_return a.tokens->access_token;
  auto r = co_await token_request(app, refresh_pairs(a.tokens->refresh_token));
  if (r) {
    if (auto s = store_tokens(app, a.tokens, *r); !s) {
      // The service has already replaced the old refresh token: the new one is kept in
      // memory for this run (and stored again at the next refresh) rather than dropped.
      auto secs = std::max<std::uint64_t>(r->expires_in, 30) - 30;
      a.tokens = Tokens{r->access_token, r->refresh_token, app.clock.now() + std::chrono::seconds(secs)};
      guard.release();
      log_line("" + s.error());
      co_return std::unexpected(AppError::message(s.error()));
    }
    // Copied before the lock is released, because another task may replace or drop the tokens
    // right after.
    std::string token = a.tokens->access_token;
    guard.release();
    auto cur = read_status(app);
    // Publishes only when the session was marked offline, so an ordinary refresh causes no event.
    if (cur.kind == AuthStatus::Kind::SignedIn && cur.offline) set_status(app, AuthStatus::signed_in(cur.user, false));
    co_return token;
  }
  if (r.error().unreachable) {
    log_line("refresh could not reach the website: " + r.error().message);
    guard.release();
    auto cur = read_status(app);
    // The session stays signed in and is marked offline. The tokens are untouched, so the next
    // call tries the refresh again.
    if (cur.kind == AuthStatus::Kind::SignedIn && !cur.offline) set_status(app, AuthStatus::signed_in(cur.user, true));
    co_return std::unexpected(AppError::offline());
  }
  // Reached only when the service refused the refresh token. It is dropped while the lock is still
  // held, so a waiting caller does not send the same token again.
  a.tokens.reset();
  guard.release();
  log_line("the session was rejected: " + r.error().message);
  clear_credentials(app);
  {
    std::lock_guard l(a.pending_mu);
    // Without this, a status saved by a sign-in in progress would outlive the session it
    // describes.
    a.resume.reset();
  }
  set_status(app, AuthStatus::signed_out("This computer was signed out of your Tessoray account. Please sign in again."));
  co_return std::unexpected(AppError::signed_out());
}

// ---- session ---------------------------------------------------------------------------

std::filesystem::path session_path(App& app) { return app_data_dir(app) / "session.json"; }

// The cache holds just the user record, no tokens. A file that is missing, unreadable or malformed
// gives nullopt, so callers simply go on without it.
std::optional<CachedSession> read_cached_session(App& app) {
  auto text = read_file(session_path(app), 1 << 20);
  if (!text) return std::nullopt;
  auto v = util::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto* u = v->get_object().if_contains("user");
  if (!u) return std::nullopt;
  auto user = UserInfo::from_json(*u);
  if (!user) return std::nullopt;
  return CachedSession{*user};
}

// Clears what is kept on disk and in the secret store; the tokens in memory are left to the
// caller. The error_code overload keeps a missing session file from throwing.
void clear_credentials(App& app) {
  secrets::remove(kRefreshTokenUser);
  secrets::remove(kPendingUser);
  std::error_code ec;
  std::filesystem::remove(session_path(app), ec);
}

// Finishes a sign-in that already has its tokens, so it can't fail: when the profile route gives
// no usable user, the token answer's id and name are used. The result is cached for offline starts
// and published as signed in.
asio::awaitable<AuthStatus> fetch_profile(App& app, const TokenResponse& answer) {
  auto cached = read_cached_session(app);
  util::HttpRequest req;
  req.url = app.state->site_origin + "/api/v1/me";
  req.headers = {{"Authorization", "Bearer " + answer.access_token}};
  req.timeout = std::chrono::seconds(8);
  auto r = co_await http(app).send(std::move(req));
  std::optional<UserInfo> user;
  if (r && r->status >= 200 && r->status < 300) {
    if (auto v = util::parse(r->body); v && v->is_object())
      if (auto* u = v->get_object().if_contains("user"))
        if (auto mu = UserInfo::from_json(*u)) user = *mu;
  }
  if (!user) {
    UserInfo u{answer.user.id, answer.user.name, std::nullopt, std::nullopt};
    // The email and image are borrowed from the cache only for the same user id; otherwise a
    // second account would show the first one's address and picture.
    if (cached && cached->user.id == u.id) {
      u.email = cached->user.email;
      u.image = cached->user.image;
    }
    user = u;
  }
  json::object root;
  root["user"] = user->to_json();
  (void)safe_save_json(session_path(app), root, util::Layout::Pretty, util::KeyOrder::AsBuilt);
  co_return set_status(app, AuthStatus::signed_in(*user, false));
}

// Turns the stored refresh token into a session, once per run. The optional callback runs between
// reading the store and going to the network, which lets the boot change its waiting text.
asio::awaitable<AuthStatus> restore(App& app, void (*after_store_read)(App&)) {
  auto& a = st(app);
  auto restore_guard = co_await a.restore_lock.lock();
  // A second caller waits on restore_lock for the first to finish, then gets the status that one
  // set. The flag is also raised by a sign-out or a finished sign-in, after which no restore may
  // run.
  if (a.restored.exchange(true)) co_return read_status(app);
  auto rt = secrets::get(kRefreshTokenUser);
  if (after_store_read) after_store_read(app);
  if (!rt) co_return set_status(app, AuthStatus::signed_out());
  auto guard = co_await a.token_lock.lock();
  auto r = co_await token_request(app, refresh_pairs(*rt));
  if (r) {
    if (auto s = store_tokens(app, a.tokens, *r); !s) {
      guard.release();
      co_return set_status(app, AuthStatus::signed_out(s.error()));
    }
    guard.release();
    co_return co_await fetch_profile(app, *r);
  }
  if (r.error().unreachable) {
    log_line("restore could not reach the website: " + r.error().message);
    // Keeps the refresh token with an empty, already expired access token, so the first
    // access_token call after the connection returns does the refresh.
    a.tokens = Tokens{"", *rt, app.clock.now()};
    guard.release();
    if (auto cached = read_cached_session(app)) co_return set_status(app, AuthStatus::signed_in(cached->user, true));
    co_return set_status(app, AuthStatus::signed_out(kOfflineText));
  }
  // The service refused the stored token, so it is deleted; kept, it would be sent and refused
  // again at every start.
  guard.release();
  clear_credentials(app);
  co_return set_status(app, AuthStatus::signed_out("Your sign-in ended. Please sign in again."));
}

// ---- browser sign-in -------------------------------------------------------------------

void clear_pending(App& app) {
  {
    std::lock_guard l(st(app).pending_mu);
    st(app).pending.reset();
  }
  secrets::remove(kPendingUser);
}

// Consumes the waiting sign-in from memory and store alike, so a link can be used once. Memory
// wins over the stored copy.
std::optional<Pending> take_pending(App& app) {
  std::optional<Pending> p;
  {
    std::lock_guard l(st(app).pending_mu);
    p = std::exchange(st(app).pending, std::nullopt);
  }
  if (!p)
    if (auto text = secrets::get(kPendingUser)) p = Pending::from_json_text(*text);
  secrets::remove(kPendingUser);
  if (!p) return std::nullopt;
  auto now = now_unix_s(app);
  // If the clock was set back after the start, the age counts as 0 instead of wrapping to a huge
  // number that would look expired.
  std::uint64_t age = now > p->started_at ? now - p->started_at : 0;
  // An age exactly at the limit still passes. The sign-in was removed above, so one that is too
  // old can't be tried again.
  if (age > kSignInMaxAgeS) return std::nullopt;
  return p;
}

// Starts a browser sign-in and returns while it is still waiting. It ends later through
// handle_deep_link, cancel or sign_in_timeout, whichever takes the pending record first.
asio::awaitable<Result<AuthStatus>> begin(App& app) {
  auto& a = st(app);
  Pending p;
  p.verifier = random_token(64);
  p.state = random_token(32);
  const char* cn = std::getenv("COMPUTERNAME");
  std::optional<std::string> host;
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the text even when
  // a long host name is cut without a terminator.
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  std::string url = authorize_url(app.state->site_origin, p,
                                  device_name(cn ? std::optional<std::string>(cn) : std::nullopt, host));
  p.started_at = now_unix_s(app);
  // A failed save is only logged: the copy in memory is enough as long as the app keeps running.
  if (auto s = secrets::set(kPendingUser, p.to_json_text()); !s) log_line("" + s.error());
  // Read before the signing-in status is set below, which would hide the session to come back to.
  auto before = read_status(app);
  {
    std::lock_guard l(a.pending_mu);
    a.pending = p;
    // Pressing sign-in twice keeps the first saved session: the second call sees the signing-in
    // status and leaves resume as it is.
    if (before.kind == AuthStatus::Kind::SignedIn) a.resume = before;
  }
  // The sign-in waits (and can time out) before the browser is asked: when no browser can be
  // opened, the waiting screen still has the sign-in address, for the user to open by hand.
  auto status = set_status(app, AuthStatus::signing_in(url, static_cast<std::int64_t>(p.started_at) * 1000));
  asio::co_spawn(app.runtime.executor(), sign_in_timeout(app, p.state), asio::detached);
  // A browser that won't open is reported, but the pending record and its timeout stay, so a link
  // from an address opened by hand is still accepted.
  if (auto o = app.shell.open_url(url); !o)
    co_return std::unexpected(AppError::message("Couldn't open your browser: " + o.error().text()));
  co_return status;
}

// One runs for each sign-in begun. The state is passed by value because the coroutine outlives the
// call that started it.
asio::awaitable<void> sign_in_timeout(App& app, std::string state) {
  co_await app.clock.sleep_for(std::chrono::seconds(kSignInMaxAgeS));
  bool mine;
  {
    std::lock_guard l(st(app).pending_mu);
    // The state tells the sign-ins apart. If this one was finished, cancelled or replaced by a
    // newer one, the timer ends without touching anything.
    mine = st(app).pending && st(app).pending->state == state;
  }
  if (!mine) co_return;
  clear_pending(app);
  co_await end_sign_in(app, "The sign-in timed out. Please try again.");
}

asio::awaitable<AuthStatus> cancel(App& app) {
  // Done first: from here a late link finds nothing waiting and the timeout no longer recognises
  // its sign-in.
  clear_pending(app);
  auto cur = read_status(app);
  // Cancelling a sign-in never ends a session that is still held.
  if (cur.kind == AuthStatus::Kind::SignedIn) {
    std::lock_guard l(st(app).pending_mu);
    st(app).resume.reset();
    co_return cur;
  }
  std::optional<AuthStatus> resume;
  {
    std::lock_guard l(st(app).pending_mu);
    resume = std::exchange(st(app).resume, std::nullopt);
  }
  if (resume) {
    bool held;
    {
      auto g = co_await st(app).token_lock.lock();
      held = st(app).tokens.has_value();
    }
    // The earlier session comes back only if its tokens are still in memory or in the store; it
    // may have been rejected while the browser was open.
    if (held || secrets::get(kRefreshTokenUser)) co_return set_status(app, *resume);
  }
  co_return set_status(app, AuthStatus::signed_out());
}

// Forgets the tokens locally, then tells the service, then clears the remaining traces. The locks
// are taken in the same order as in restore, restore_lock before token_lock, so the two can't
// block each other.
asio::awaitable<AuthStatus> logout(App& app) {
  auto& a = st(app);
  // A start-up restore still running would store a fresh token after this sign-out: wait
  // for it, and mark the restore done so that none starts later.
  auto restore_guard = co_await a.restore_lock.lock();
  a.restored.store(true);
  std::optional<std::string> rt;
  {
    auto g = co_await a.token_lock.lock();
    if (a.tokens) rt = a.tokens->refresh_token;
    a.tokens.reset();
    // The stored token is used only when memory has none, for example when no restore loaded it.
    // It is read before the removal below, since the service needs it for the revocation.
    if (!rt) rt = secrets::get(kRefreshTokenUser);
    // Gone from the store before the lock is released, so no refresh can pick it up again.
    secrets::remove(kRefreshTokenUser);
  }
  // Released before the network call, so a slow service doesn't hold up others waiting for this
  // lock.
  restore_guard.release();
  if (rt && !rt->empty()) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = app.state->site_origin + "/api/app/revoke";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = revoke_body(*rt);
    req.timeout = std::chrono::seconds(6);
    auto r = co_await http(app).send(std::move(req));
    // An unreachable service doesn't stop the sign-out: this computer's copy is already gone.
    if (!r) log_line("could not tell the website about the sign-out: " + r.error().message);
  }
  clear_pending(app);
  clear_credentials(app);
  {
    std::lock_guard l(a.pending_mu);
    a.resume.reset();
  }
  co_return set_status(app, AuthStatus::signed_out());
}

namespace {
constexpr const char* kNotCallback = "ignoring a link that is not a sign-in callback";
bool is_connected_service(std::string_view host) {
  for (std::string_view svc : {"youtube", "spotify", "discord", "google", "integrations"})
    if (host == svc) return true;
  return false;
}
}  // namespace

asio::awaitable<void> handle_deep_link(App& app, std::string link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) {
    log_line(kNotCallback);
    co_return;
  }
  boost::urls::url_view u = *parsed;
  bool plain = u.scheme() == "tessoray" && !u.has_userinfo() && !u.has_port() && u.has_authority();
  std::string host = u.host();
  std::string path = u.path();
  if (plain && path == "/connected" && is_connected_service(host)) {
    try {
      emit_event(app, "integrations://changed", json::value(host));
    } catch (...) {
    }
    bring_main_forward(app);
    co_return;
  }
  if (!plain || host != "auth" || path != "/callback") {
    log_line(kNotCallback);
    co_return;
  }
  std::optional<std::string> state, error, code;
  // The option decodes "+" as a space, which the character check below then refuses in a state or
  // code.
  for (auto param : u.params(boost::urls::encoding_opts(true))) {
    std::optional<std::string>* slot = param.key == "state" ? &state
                                      : param.key == "error" ? &error
                                      : param.key == "code"  ? &code
                                                             : nullptr;
    // The first occurrence wins: "state=a&state=b" keeps "a". A key without a value becomes an
    // empty string, which fails the length checks for state and code.
    if (slot && !*slot) *slot = param.has_value ? param.value : std::string();
  }
  auto valid = [](const std::optional<std::string>& s, std::size_t lo, std::size_t hi) {
    return s && s->size() >= lo && s->size() <= hi && link_chars_ok(*s);
  };
  // A link that carries an error needs no code, but the state is required either way. The error's
  // own text is only compared below, not shown or logged.
  if (!valid(state, 8, 128) || (!error && !valid(code, 1, 512))) {
    log_line(kNotCallback);
    co_return;
  }
  // Looked at before it is taken, so a stray or forged link can't use up the sign-in the user is
  // really waiting for.
  auto waiting = peek_pending(app);
  if (!waiting) {
    log_line("a sign-in link arrived but no sign-in is waiting");
    co_return;
  }
  if (waiting->state != *state) {
    log_line("ignoring a sign-in link with the wrong state");
    co_return;
  }
  // Checked again after the taking, because the record may be too old, or another link, a cancel
  // or the timeout may have got there first.
  auto p = take_pending(app);
  if (!p || p->state != *state) {
    co_await end_sign_in(app, "The sign-in took too long. Please try again.");
    bring_main_forward(app);
    co_return;
  }
  if (error) {
    co_await end_sign_in(app, *error == "access_denied" ? "Sign-in was cancelled in the browser."
                                                        : "The sign-in didn't go through. Please try again.");
    bring_main_forward(app);
    co_return;
  }
  auto& a = st(app);
  // Held across the exchange so that a refresh of the earlier session can't store its tokens over
  // the new ones.
  auto guard = co_await a.token_lock.lock();
  auto r = co_await token_request(app, code_pairs(*code, p->verifier));
  if (!r) {
    guard.release();
    if (!r.error().unreachable) {
      log_line("the code was refused: " + r.error().message);
      co_await end_sign_in(app, "The website refused this sign-in (the link may have expired). Please try again.");
    } else {
      log_line("could not finish the sign-in: " + r.error().message);
      co_await end_sign_in(app, "Couldn't reach Tessoray to finish signing in. Check your connection and try again.");
    }
    bring_main_forward(app);
    co_return;
  }
  if (auto s = store_tokens(app, a.tokens, *r); !s) {
    guard.release();
    co_await end_sign_in(app, s.error());
    bring_main_forward(app);
    co_return;
  }
  guard.release();
  {
    // The new session replaces the earlier one, so the status saved for an unfinished sign-in must
    // not come back.
    std::lock_guard l(a.pending_mu);
    a.resume.reset();
  }
  // A restore asked for later would only spend the new refresh token again, so it is marked as
  // done.
  a.restored.store(true);
  co_await fetch_profile(app, *r);
  bring_main_forward(app);
}

// ---- commands --------------------------------------------------------------------------

namespace {

CommandOutput reply(const AuthStatus& s) { return CommandOutput::record(status_reply(s)); }

// Ties the page commands to the functions above. Reading the status answers at once; the others
// are tasks because they wait for locks or the network. Each asks for the state first, since
// st(app) needs it.
void register_auth(CommandTable& t) {
  t.add_now("auth_state", [](CommandContext& c) -> Result<CommandOutput> {
    TRY_ASSIGN(state, c.state());
    (void)state;
    return reply(auth_state(c.app()));
  });
  t.add_task(
      "auth_begin",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        auto r = co_await begin(c.app());
        if (!r) co_return std::unexpected(r.error());
        co_return reply(*r);
      },
      true);
  t.add_task(
      "auth_cancel",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await cancel(c.app()));
      },
      true);
  t.add_task(
      "auth_logout",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await logout(c.app()));
      },
      true);
  t.add_task(
      "auth_restore",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await restore(c.app()));
      },
      true);
}

// Every link on the app's scheme reaches the sign-in's handler as a task of its own.
Status subscribe_links(App& app) {
  // The link is copied into a string that the handler owns, so it no longer depends on the URL
  // object passed in.
  lib::subscribe_deep_links(app, [](App& a, boost::urls::url link) -> asio::awaitable<void> {
    co_await handle_deep_link(a, std::string(link.buffer()));
  });
  return {};
}

// The boot waits for the stored sign-in to be restored; the pages learn the outcome from
// "auth://changed", so the result is not looked at here.
const bool kBootStep = boot::register_step(boot::kAccountStepOrder, "account",
                                           [](App& app) -> asio::awaitable<boot::StepOutcome> {
                                             // The splash can name the wait while the keyring
                                             // (which may ask for its password) is read.
                                             boot::set_status(app, "account", "Restoring your account…", {}, {},
                                                              false, std::string(boot::kKeyringWait));
                                             // The callback replaces the keyring text once the
                                             // store has been read, so the splash doesn't blame
                                             // the keyring for a slow network.
                                             auto restoring = restore(app, [](App& a) {
                                               boot::set_status(a, "account", "Restoring your account…");
                                             });
                                             (void)co_await std::move(restoring);
                                             // The boot goes on whether the user ended up signed
                                             // in, offline or signed out.
                                             co_return boot::StepOutcome::Continue;
                                           });

// The http helper dereferences the client without a check, so a client that is absent has to be
// reported here, during setup.
Status check_http_client(App& app) {
  if (!app.state || !app.state->http) return std::unexpected(AppError::message("the HTTP client could not be built"));
  return {};
}

}  // namespace
}  // namespace auth

TESSORAY_COMMAND_AREA("auth", auth::register_auth);
TESSORAY_SETUP_STEP("http-client", lib::setup_order::kHttpClient, auth::check_http_client);
TESSORAY_SETUP_STEP("sign-in links", lib::setup_order::kDeepLinkHandlers, auth::subscribe_links);
// Creates the shared record that st(app) hands out; it has to exist before the first command, link
// or boot step runs.
TESSORAY_STATE_BUILDER([](App&, AppState& s) { s.auth = std::make_shared<auth::AuthState>(); });

}  // namespace tessoray
