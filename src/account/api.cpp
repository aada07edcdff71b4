#include "account/api.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/auth.hpp"
#include "sys/traffic.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray {
namespace asio = boost::asio;
namespace json = boost::json;

std::expected<ApiRequest, std::string> ApiRequest::from_json(const json::value& v) {
  auto& o = v.get_object();
  ApiRequest r;
  auto* m = o.if_contains("method");
  if (!m) return std::unexpected("missing field `method`");
  if (!m->is_string()) return std::unexpected("method must be a string");
  r.method = m->get_string();
  auto* p = o.if_contains("path");
  if (!p) return std::unexpected("missing field `path`");
  if (!p->is_string()) return std::unexpected("path must be a string");
  r.path = p->get_string();
  if (auto* b = o.if_contains("body"); b && !b->is_null()) r.body = *b;
  return r;
}

namespace api {

namespace {

constexpr std::string_view kPrefix = "/api/v1/";

bool has_dot_segment(std::string_view decoded_path) {
  std::size_t i = 0;
  while (i <= decoded_path.size()) {
    auto j = decoded_path.find('/', i);
    if (j == std::string_view::npos) j = decoded_path.size();
    auto seg = decoded_path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

AppError not_allowed() { return AppError::message(kNotAllowed); }

}  // namespace

void request_bearer_auth(util::HttpRequest& req, std::string_view token) {
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

Result<std::string> resolve_path(std::string_view origin, std::string_view path) {
  if (path.size() < 8 || path.size() > 2048 || path.substr(0, 8) != kPrefix) return std::unexpected(not_allowed());
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x5C || c == 0x7F) return std::unexpected(not_allowed());
  auto base = boost::urls::parse_absolute_uri(origin);
  if (!base) return std::unexpected(not_allowed());
  const std::string encoded = util::percent_encode_reference(path);  // the view below points into it
  auto ref = boost::urls::parse_relative_ref(encoded);
  if (!ref) return std::unexpected(not_allowed());
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return std::unexpected(not_allowed());
  out.remove_fragment();
  // Read back from the text: after `resolve` removed dot segments, the resolved URL's own
  // decoded path keeps its old length (the removed bytes read as NULs).
  auto final_url = boost::urls::parse_absolute_uri(out.buffer());
  if (!final_url) return std::unexpected(not_allowed());
  std::string decoded = final_url->path();
  if (out.scheme() != base->scheme() || out.encoded_host() != base->encoded_host() ||
      out.port_number() != base->port_number() || out.has_userinfo() ||
      out.encoded_path().substr(0, 8) != kPrefix || decoded.substr(0, 8) != kPrefix ||
      // An encoded dot segment ("%2e%2e") would be undone by the server, after our check.
      has_dot_segment(decoded) ||
      // A server that reads matrix parameters (";a") or stops at a NUL would route the path
      // to somewhere else than the one checked here.
      decoded.find_first_of(std::string_view(";\0", 2)) != std::string::npos ||
      (final_url->has_query() && final_url->query().find('\0') != std::string::npos))
    return std::unexpected(not_allowed());
  return std::string(out.buffer());
}

bool is_provider_token_route(std::string_view resolved_url) {
  auto u = boost::urls::parse_absolute_uri(resolved_url);
  if (!u) return true;  // nothing we can't read is sent
  // Compared as a server that merges slashes and ignores case would route it.
  std::string p;
  for (char c : u->path()) {
    if (c == '/' && !p.empty() && p.back() == '/') continue;
    p.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  constexpr std::string_view head = "/api/v1/oauth/", tail = "/token";
  return p.starts_with(head) && p.ends_with(tail);
}

asio::awaitable<Result<ApiAnswer>> send(App& app, std::string method, std::string path,
                                        std::optional<json::value> body) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    co_return std::unexpected(AppError::message(kMethodNotAllowed));
  CO_TRY_ASSIGN(url, resolve_path(app.state->site_origin, path));
  std::optional<std::string> body_text;
  if (body && !body->is_null()) {
    body_text = util::write_json(*body, util::Layout::Compact, util::KeyOrder::AsBuilt);
    if (body_text->size() > kMaxBody) co_return std::unexpected(AppError::message(kTooLarge));
  }
  CO_TRY_ASSIGN(token, co_await auth::access_token(app, false));

  auto attempt = [&](const std::string& bearer) {
    util::HttpRequest req;
    req.method = method;
    req.url = url;
    request_bearer_auth(req, bearer);
    req.headers.emplace_back("Accept", "application/json");
    if (body_text) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body_text;
    }
    // Reading stops one byte past the limit, so an oversized answer is never held whole.
    req.max_body = kMaxAnswer;
    return app.state->http->send(std::move(req));
  };

  auto r = co_await attempt(token);
  if (r && r->status == 401) {
    CO_TRY_ASSIGN(renewed, co_await auth::access_token(app, true));
    r = co_await attempt(renewed);
  }
  if (!r) {
    if (r.error().kind == util::HttpErrorKind::TooLarge) {
      // An oversized answer still crossed the wire and counts in the traffic; reading stopped
      // one byte past the limit, so that is the length counted. A 5xx body that can't be read
      // whole can't pass the error-code check and so, like any 5xx not passed on, isn't counted.
      if (r.error().status < 500) stats::count_http(app, body_text ? body_text->size() : 0, kMaxAnswer + 1);
      co_return std::unexpected(AppError::message(kAnswerTooLarge));
    }
    util::log("api", "request failed: " + r.error().message);
    co_return std::unexpected(AppError::offline());
  }
  if (r->status >= 500) {
    bool pass = false;
    if (auto v = util::parse(r->body); v && v->is_object())
      if (auto* e = v->get_object().if_contains("error"); e && e->is_object())
        if (auto* c = e->get_object().if_contains("code"); c && c->is_string())
          pass = !c->get_string().empty() && c->get_string() != "internal_error";
    if (!pass) co_return std::unexpected(AppError::offline());
  }
  stats::count_http(app, body_text ? body_text->size() : 0, r->body.size());
  if (r->body.size() > kMaxAnswer) co_return std::unexpected(AppError::message(kAnswerTooLarge));
  ApiAnswer out;
  out.status = r->status;
  if (!r->body.empty())
    if (auto v = util::parse(r->body)) out.body = std::move(*v);
  co_return out;
}

namespace {

void register_api(CommandTable& t) {
  t.add_task("api_request", [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
    CO_TRY_ASSIGN(state, c.state());
    CO_TRY_ASSIGN(req, c.arg<ApiRequest>("req"));
    // The provider-token routes are closed to the pages, however the path spells them.
    // (A path that does not resolve is refused by the sender, after its method check.)
    if (auto url = resolve_path(state->site_origin, req.path); url && is_provider_token_route(*url))
      co_return std::unexpected(not_allowed());
    CO_TRY_ASSIGN(answer, co_await send(c.app(), req.method, req.path, std::move(req.body)));
    json::object o;
    o["status"] = answer.status;
    o["body"] = std::move(answer.body);
    co_return CommandOutput::record(std::move(o));
  });
}

}  // namespace
}  // namespace api

TESSORAY_COMMAND_AREA("api", api::register_api);

}  // namespace tessoray
