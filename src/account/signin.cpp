// The browser sign-in: PKCE, the waiting sign-in in the credential store, its time limit,
// cancel and sign-out, and the links on the app's scheme that finish it.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/auth_internal.hpp"
#include "sys/secrets.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::auth {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace detail;

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("the system's random generator failed");
  return util::base64url_encode(raw);
}

std::string code_challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string device_name(std::optional<std::string> computer_name, std::optional<std::string> host_name) {
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  std::optional<std::string> name;
  if (computer_name && !blank(*computer_name)) name = computer_name;
  else name = host_name;
  if (!name) return "Tessoray Desktop";
  std::string n = *name;
  while (n.size() >= 6 && n.compare(n.size() - 6, 6, ".local") == 0) n.resize(n.size() - 6);
  // Keep at most 60 characters that are not control characters (C0, DEL and C1).
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n.size() && count < 60;) {
    const auto ch = util::decode_utf8_loose(n, i);
    // Only a control written in its own short form is one (an overlong form spells nothing).
    bool control = !ch.stray && util::is_control(ch.value) && ch.length == (ch.value < 0x80 ? 1u : 2u);
    if (!control) {
      kept.append(n, i, ch.length);
      ++count;
    }
    i += ch.length;
  }
  auto b = kept.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "Tessoray Desktop";
  auto e = kept.find_last_not_of(" \t\r\n\f\v");
  return kept.substr(b, e - b + 1) + " (Tessoray Desktop)";
}

namespace detail {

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
    resume = std::exchange(a.resume, std::nullopt);
  }
  if (resume) {
    bool held;
    {
      auto g = co_await a.token_lock.lock();
      held = a.tokens.has_value();
    }
    if (!held) held = secrets::get(kRefreshTokenUser).has_value();
    if (held) {
      log_line("the sign-in did not finish, keeping the current session: " + error);
      co_return set_status(app, *resume);
    }
  }
  co_return set_status(app, AuthStatus::signed_out(std::move(error)));
}

bool link_chars_ok(std::string_view s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  return true;
}

std::optional<Pending> peek_pending(App& app) {
  auto& a = st(app);
  {
    std::lock_guard l(a.pending_mu);
    if (a.pending) return a.pending;
  }
  if (auto text = secrets::get(kPendingUser)) return Pending::from_json_text(*text);
  return std::nullopt;
}

}  // namespace detail

// ---- browser sign-in -------------------------------------------------------------------

void clear_pending(App& app) {
  {
    std::lock_guard l(st(app).pending_mu);
    st(app).pending.reset();
  }
  secrets::remove(kPendingUser);
}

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
  std::uint64_t age = now > p->started_at ? now - p->started_at : 0;
  if (age > kSignInMaxAgeS) return std::nullopt;
  return p;
}

asio::awaitable<Result<AuthStatus>> begin(App& app) {
  auto& a = st(app);
  Pending p;
  p.verifier = random_token(64);
  p.state = random_token(32);
  const char* cn = std::getenv("COMPUTERNAME");
  std::optional<std::string> host;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  std::string url = authorize_url(app.state->site_origin, p,
                                  device_name(cn ? std::optional<std::string>(cn) : std::nullopt, host));
  p.started_at = now_unix_s(app);
  if (auto s = secrets::set(kPendingUser, p.to_json_text()); !s) log_line("" + s.error());
  auto before = read_status(app);
  {
    std::lock_guard l(a.pending_mu);
    a.pending = p;
    if (before.kind == AuthStatus::Kind::SignedIn) a.resume = before;
  }
  // The sign-in waits (and can time out) before the browser is asked: when no browser can be
  // opened, the waiting screen still has the sign-in address, for the user to open by hand.
  auto status = set_status(app, AuthStatus::signing_in(url, static_cast<std::int64_t>(p.started_at) * 1000));
  asio::co_spawn(app.runtime.executor(), sign_in_timeout(app, p.state), asio::detached);
  if (auto o = app.shell.open_url(url); !o)
    co_return std::unexpected(AppError::message("Couldn't open your browser: " + o.error().text()));
  co_return status;
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<void> sign_in_timeout(App& app, std::string state) {
  co_await app.clock.sleep_for(std::chrono::seconds(kSignInMaxAgeS));
  bool mine;
  {
    std::lock_guard l(st(app).pending_mu);
    mine = st(app).pending && st(app).pending->state == state;
  }
  if (!mine) co_return;
  clear_pending(app);
  co_await end_sign_in(app, "The sign-in timed out. Please try again.");
}

asio::awaitable<AuthStatus> cancel(App& app) {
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
    if (held || secrets::get(kRefreshTokenUser)) co_return set_status(app, *resume);
  }
  co_return set_status(app, AuthStatus::signed_out());
}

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
    if (!rt) rt = secrets::get(kRefreshTokenUser);
    // Gone from the store before the lock is released, so no refresh can pick it up again.
    secrets::remove(kRefreshTokenUser);
  }
  restore_guard.release();
  if (rt && !rt->empty()) {
    util::HttpRequest req;
    req.method = "POST";
    req.url = app.state->site_origin + "/api/app/revoke";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = revoke_body(*rt);
    req.timeout = std::chrono::seconds(6);
    auto r = co_await http(app).send(std::move(req));
    if (!r) log_line("could not tell the website about the sign-out: " + r.error().message);
  }
  clear_pending(app);
  clear_credentials(app);
  {
    std::lock_guard l(a.pending_mu);
    a.resume.reset();
  }
  co_return set_status(app, AuthStatus::signed_out());
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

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
  for (auto param : u.params(boost::urls::encoding_opts(true))) {
    std::optional<std::string>* slot = param.key == "state" ? &state
                                      : param.key == "error" ? &error
                                      : param.key == "code"  ? &code
                                                             : nullptr;
    if (slot && !*slot) *slot = param.has_value ? param.value : std::string();
  }
  auto valid = [](const std::optional<std::string>& s, std::size_t lo, std::size_t hi) {
    return s && s->size() >= lo && s->size() <= hi && link_chars_ok(*s);
  };
  if (!valid(state, 8, 128) || (!error && !valid(code, 1, 512))) {
    log_line(kNotCallback);
    co_return;
  }
  auto waiting = peek_pending(app);
  if (!waiting) {
    log_line("a sign-in link arrived but no sign-in is waiting");
    co_return;
  }
  if (waiting->state != *state) {
    log_line("ignoring a sign-in link with the wrong state");
    co_return;
  }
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
    std::lock_guard l(a.pending_mu);
    a.resume.reset();
  }
  a.restored.store(true);
  co_await fetch_profile(app, *r);
  bring_main_forward(app);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace tessoray::auth
