// The token route: its forms, the exchange of a code or a refresh token, the stored refresh
// token and the access token every cloud call asks for.
#include <boost/json.hpp>

#include "account/auth_internal.hpp"
#include "sys/secrets.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::auth {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace detail;


// The '&' goes in front of every pair but the first: once one pair is written, out holds at least
// its '=', even when key and value are empty. The pairs (a, 1) and (b, 2) give a=1&b=2.
std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += util::form_urlencode(k);
    out += '=';
    out += util::form_urlencode(v);
  }
  return out;
}

std::string status_text(int status) {
  auto reason = util::http_reason(status);
  return "HTTP " + std::to_string(status) + " " + std::string(reason.value_or("<unknown status code>"));
}

namespace detail {

// (Built outside the coroutines: GCC 12 mishandles braced lists in a coroutine frame.)
FormPairs refresh_pairs(const std::string& refresh_token) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
}
FormPairs code_pairs(const std::string& code, const std::string& verifier) {
  // The verifier is the secret whose challenge authorize_url sent, so the service can tie the code
  // to the sign-in that asked for it. OAuth also wants the redirect_uri repeated exactly as in the
  // authorize request, hence the same constant in both.
  return {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"redirect_uri", kRedirectUri}};
}
std::string revoke_body(const std::string& token) { return form_encode({{"token", token}}); }
std::string authorize_url(const std::string& origin, const Pending& p, const std::string& device) {
  return origin + "/desktop/authorize?" +
         form_encode({{"code_challenge", code_challenge(p.verifier)},
                            {"code_challenge_method", "S256"},
                            {"redirect_uri", kRedirectUri},
                            {"state", p.state},
                            {"device_name", device}});
}

}  // namespace detail

// ---- tokens ----------------------------------------------------------------------------

asio::awaitable<std::expected<TokenResponse, GrantError>> token_request(App& app, FormPairs pairs) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = app.state->site_origin + "/api/app/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_encode(pairs);
  auto r = co_await http(app).send(std::move(req));
  // The true sets unreachable, on which access_token keeps the session and reports offline. A
  // failed send, a success body that can't be read and a status other than 2xx, 400 or 401 all
  // count as that; a refusal carries false and ends the session.
  if (!r) co_return std::unexpected(GrantError{true, r.error().message});
  if (r->status >= 200 && r->status < 300) {
    auto v = util::parse(r->body);
    if (!v) co_return std::unexpected(GrantError{true, "unexpected answer: " + v.error()});
    auto t = TokenResponse::from_json(*v);
    if (!t) co_return std::unexpected(GrantError{true, "unexpected answer: " + t.error()});
    co_return *t;
  }
  if (r->status == 400 || r->status == 401) {
    std::string msg = "The sign-in was refused.";
    // A body that isn't a JSON object keeps the general message. Otherwise a non-empty
    // error_description wins, and without one the error code itself is shown.
    if (auto v = util::parse(r->body); v && v->is_object()) {
      auto& o = v->get_object();
      auto err = req_text(o, "error");
      auto desc = opt_text(o, "error_description");
      if (err && desc) msg = (*desc && !(*desc)->empty()) ? **desc : *err;
    }
    co_return std::unexpected(GrantError{false, msg});
  }
  co_return std::unexpected(GrantError{true, status_text(r->status)});
}

std::expected<void, std::string> store_tokens(App& app, std::optional<Tokens>& slot, const TokenResponse& answer) {
  // The credential store is written first, so a failure returns with slot untouched and the caller
  // decides what to keep.
  if (auto s = secrets::set(kRefreshTokenUser, answer.refresh_token); !s) return std::unexpected(s.error());
  // Tokens count as expired 30 seconds early, so one handed out isn't about to lapse in use.
  // Taking the maximum before subtracting keeps the unsigned value from wrapping: 3600 gives 3570,
  // and 10 gives 0, which makes the next call refresh.
  auto secs = std::max<std::uint64_t>(answer.expires_in, 30) - 30;
  slot = Tokens{answer.access_token, answer.refresh_token, app.clock.now() + std::chrono::seconds(secs), answer.user};
  return {};
}

asio::awaitable<Result<std::string>> access_token(App& app, bool force) {
  auto& a = st(app);
  // Held across the network request, so callers that arrive during a refresh wait and then find
  // the new token instead of spending the same refresh token again.
  auto guard = co_await a.token_lock.lock();
  if (!a.tokens) {
    auto rt = secrets::get(kRefreshTokenUser);
    if (!rt) co_return std::unexpected(AppError::signed_out());
    // The empty access token marks this entry as good for refreshing only, so the check below
    // can't return it.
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
      a.tokens = Tokens{r->access_token, r->refresh_token, app.clock.now() + std::chrono::seconds(secs), r->user};
      guard.release();
      log_line("" + s.error());
      co_return std::unexpected(AppError::message(s.error()));
    }
    // Copied while the lock is held: after the release another caller may replace or reset
    // a.tokens.
    std::string token = a.tokens->access_token;
    guard.release();
    auto cur = read_status(app);
    // Only a signed-in status marked offline changes, so an ordinary refresh sets no status.
    if (cur.kind == AuthStatus::Kind::SignedIn && cur.offline) set_status(app, AuthStatus::signed_in(cur.user, false));
    co_return token;
  }
  // The tokens stay in memory here, so a later call can try the same refresh token again.
  if (r.error().unreachable) {
    log_line("refresh could not reach the website: " + r.error().message);
    guard.release();
    auto cur = read_status(app);
    if (cur.kind == AuthStatus::Kind::SignedIn && !cur.offline) set_status(app, AuthStatus::signed_in(cur.user, true));
    co_return std::unexpected(AppError::offline());
  }
  // From here the refusal is final: the memory copy goes under the lock, then the stored
  // credentials and any resume state, and the signed-out status comes last.
  a.tokens.reset();
  guard.release();
  log_line("the session was rejected: " + r.error().message);
  clear_credentials(app);
  {
    std::lock_guard l(a.pending_mu);
    a.resume.reset();
  }
  set_status(app, AuthStatus::signed_out("This computer was signed out of your Tessoray account. Please sign in again."));
  co_return std::unexpected(AppError::signed_out());
}

}  // namespace tessoray::auth
