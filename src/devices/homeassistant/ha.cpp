/*
 * Keeps the link to one Home Assistant server and carries requests to it. connect() checks the
 * typed address and token, tries them on the server and only then stores them; forget() undoes
 * that, and both put the earlier link back if the file can't be written. states(), state() and
 * service_call() follow one path: connection() reads the address and token, request() sends,
 * set_last_error() records the outcome, and the answer is cut down to a few fields. Each shared
 * value in the state has its own mutex, and none is held across a co_await.
 */
#include "devices/homeassistant/ha.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "core/appdata.hpp"
#include "core/errors.hpp"
#include "devices/lights/lights.hpp"
#include "util/addresses.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::devices::ha {
namespace asio = boost::asio;
namespace json = boost::json;

// Builds two clients, one for https and one for plain http; request() picks between them by the
// base address's scheme.
std::shared_ptr<HomeAssistantState> make_state(SecretAccess secrets) {
  auto s = std::make_shared<HomeAssistantState>();
  util::HttpClientOptions o;
  o.user_agent = "Tessoray/" TESSORAY_VERSION " (Linux; desktop)";
  o.connect_timeout = std::chrono::seconds(3);
  o.timeout = std::chrono::seconds(6);
  // With no redirect followed, the bearer token goes only to the address the request was built
  // for.
  o.max_redirects = 0;
  o.max_body = kMaxAnswerBytes;
  if (const char* ca = std::getenv("TESSORAY_HA_CA_FILE"); ca && *ca) o.ca_file = ca;
  // Copied once the limits and the certificate file are set, so both clients share them and differ
  // only in the three settings below. It must also come before `o` is moved from.
  auto plain = o;
  // The token never goes to a proxy in the clear, nor to a server the name has moved to.
  plain.use_proxy = false;
  plain.resolve_each_request = true;
  plain.allow_address = [](std::string_view address) { return plain_http_reaches(address); };
  if (auto c = util::HttpClient::create(std::move(o))) s->http = *c;
  if (auto c = util::HttpClient::create(std::move(plain))) s->plain_http = *c;
  s->secrets = std::move(secrets);
  return s;
}

// The address is replaced whatever happens: a file that is missing, isn't JSON or holds a null
// "url" (what save() writes after forget()) clears it.
void load(HomeAssistantState& s, const std::filesystem::path& file) {
  std::optional<std::string> address;
  if (auto bytes = read_file(file, 1u << 20)) {
    if (auto v = util::parse(*bytes); v && v->is_object())
      if (auto* u = v->get_object().if_contains("url"); u && u->is_string()) address = std::string(u->get_string());
  }
  {
    std::lock_guard l(s.address_mu);
    s.address = std::move(address);
  }
  // Taken after the address lock is released, never inside it: save() locks file_mu and then
  // address_mu, and the opposite nesting here could deadlock.
  std::lock_guard f(s.file_mu);
  s.file = file;
}

// Until load() has set a path, this succeeds without writing. file_mu is held to the end so that
// two saves can't use the same temporary file at once.
std::expected<void, std::string> save(HomeAssistantState& s) {
  std::lock_guard f(s.file_mu);
  if (!s.file) return {};
  // The result is ignored because a folder that couldn't be made shows up as a failed write below.
  std::error_code ec;
  std::filesystem::create_directories(s.file->parent_path(), ec);
  std::lock_guard a(s.address_mu);
  json::object o;
  if (s.address) {
    o["url"] = *s.address;
  } else {
    o["url"] = nullptr;
  }
  // homeassistant.json gives homeassistant.json.tmp beside it, in the same folder as the file it
  // replaces.
  auto tmp = *s.file;
  tmp.replace_extension("json.tmp");
  if (auto e = util::replace_through(tmp, *s.file, util::write_json(o, util::Layout::Pretty)))
    return std::unexpected(AppError::files(e).text());
  return {};
}

namespace {
// Copies under the lock and lets go at once, so callers can go on to the credential store or the
// network without holding it.
template <class T>
std::optional<T> copy_of(std::mutex& mu, const std::optional<T>& v) {
  std::lock_guard l(mu);
  return v;
}
json::value or_null(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
}  // namespace

// "connected" means that an address and a token are stored; no request is made to find out. Each
// field is read under its own lock, so a connect running meanwhile can show up in some fields and
// not in others.
json::value info(HomeAssistantState& s) {
  auto address = copy_of(s.address_mu, s.address);
  bool connected = false;
  if (address && s.secrets) connected = s.secrets(kTokenUser, SecretOp::read()).has_value();
  auto version = copy_of(s.version_mu, s.version);
  auto error = copy_of(s.error_mu, s.last_error);
  json::object o;
  o["url"] = or_null(address);
  o["connected"] = connected;
  o["version"] = or_null(version);
  o["error"] = or_null(error);
  return o;
}

std::expected<std::string, std::string> normalize_url(std::string_view typed) {
  auto hint = [] { return std::unexpected(std::string(kAddressHint)); };
  auto parsed = boost::urls::parse_absolute_uri(util::trim_white_space(typed));
  if (!parsed) return hint();
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  std::string scheme(u.scheme());
  if (scheme != "http" && scheme != "https") return hint();
  if (!u.has_authority() || u.encoded_host().empty()) return hint();
  // A fragment would swallow every request path appended to the address.
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return hint();
  if (u.has_port() && ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443")))
    u.remove_port();
  if (u.has_port() && u.port().empty()) u.remove_port();
  // The request paths begin with "/", so a slash left at the end here would be doubled.
  std::string out(u.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A plausibility check only: 20 to 1000 bytes with no white space anywhere, which also keeps line
// breaks out of the Authorization header. The caller trims the ends first, or a pasted trailing
// newline would fail it.
bool token_looks_right(std::string_view t) {
  if (t.size() < 20 || t.size() > 1000) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (util::white_space_length(t, i) > 0) return false;
  return true;
}

// Turns each failure into a sentence for the user and leaves last_error alone: callers record the
// outcome themselves, and connect() doesn't, since its attempt may concern a server that is never
// kept.
asio::awaitable<Outcome> request(HomeAssistantState& s, std::string_view method, std::string_view base,
                                 std::string_view token, std::string_view path, const json::value* body) {
  util::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.body = util::write_json(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  bool plain = base.starts_with("http://");
  auto& client = plain ? s.plain_http : s.http;
  // The callbacks share ownership of the buffer and the flag, so these live as long as either the
  // callbacks or this coroutine does.
  auto got = std::make_shared<std::string>();
  auto head_seen = std::make_shared<bool>(false);
  req.on_head = [head_seen](const util::HttpHead&, std::optional<std::uint64_t>) {
    *head_seen = true;
    return true;
  };
  req.on_piece = [got](std::string_view piece) {
    got->append(piece);
    return true;
  };
  auto r = co_await client->send(std::move(req));
  if (!r) {
    // These two come before the head_seen test: an oversized answer may already have delivered its
    // head and would otherwise be reported as cut short.
    if (r.error().kind == util::HttpErrorKind::AddressRefused) co_return std::unexpected(std::string(kNeedsHttps));
    if (r.error().kind == util::HttpErrorKind::TooLarge) co_return std::unexpected(std::string("Home Assistant's answer was too big."));
    if (*head_seen) co_return std::unexpected(std::string("Home Assistant's answer was cut short."));
    co_return std::unexpected(std::string(kNoAnswer));
  }
  int st = r->status;
  if (st == 400) co_return std::unexpected(std::string("Home Assistant refused that (check the service and its data)."));
  if (st == 401 || st == 403)
    co_return std::unexpected(
        std::string("Home Assistant didn't accept the token. Make a new long-lived access token and connect again."));
  if (st == 404) co_return std::unexpected(std::string("Home Assistant doesn't know that."));
  if (st < 200 || st > 299) co_return std::unexpected("Home Assistant answered with an error (" + std::to_string(st) + ").");
  // A 2xx status counts as success even when the body is empty or isn't JSON; the result is then
  // null, so callers must check its shape before using it.
  if (got->empty()) co_return json::value(nullptr);
  auto v = util::parse(*got);
  co_return v ? std::move(*v) : json::value(nullptr);
}

// Gives copies of the address and token, which stay valid while the caller waits on the network.
// The token is read from the store each time, and an empty one counts as not connected.
std::expected<std::pair<std::string, std::string>, std::string> connection(HomeAssistantState& s) {
  auto address = copy_of(s.address_mu, s.address);
  if (!address) return std::unexpected(std::string(kNotConnected));
  auto token = s.secrets ? s.secrets(kTokenUser, SecretOp::read()) : std::nullopt;
  if (!token || token->empty()) return std::unexpected(std::string(kNotConnected));
  return std::pair{*address, *token};
}

void set_last_error(HomeAssistantState& s, const Outcome& outcome) {
  std::lock_guard l(s.error_mu);
  if (outcome) s.last_error.reset();
  else s.last_error = outcome.error();
}

// Takes numeric addresses only: a host name doesn't parse and is refused, so names have to be
// resolved first.
bool plain_http_reaches(std::string_view address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  std::optional<asio::ip::address_v4> v4;
  if (a.is_v4()) v4 = a.to_v4();
  else if (a.to_v6().is_v4_mapped()) v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  // Both families are brought to 16 bytes, IPv4 in its mapped form, for the comparison with this
  // computer's own addresses.
  util::Ip16 bytes;
  if (v4) {
    auto b = v4->to_bytes();
    if (lights::is_local_ipv4({b[0], b[1], b[2], b[3]})) return true;
    bytes = util::mapped_v4(v4->to_uint());
  } else {
    if (a.to_v6().is_loopback()) return true;
    bytes = a.to_v6().to_bytes();
  }
  // This computer itself, at a public address of its own: the token stays on it.
  auto own = util::interface_addresses();
  // If the interfaces can't be listed, the answer is no.
  return own && util::is_own_address(bytes, *own);
}

namespace {
// Plain http carries the token readable by anyone on the way: only a server whose every
// address is on the local network (or this machine) gets it that way.
asio::awaitable<bool> plain_http_allowed(std::string host) {
  // An IPv6 host comes out of a URL in brackets, which make_address doesn't accept: "[::1]"
  // becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return plain_http_reaches(literal.to_string());
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  // An empty result has to be refused here, because the loop below would let it through.
  if (ec || results.empty()) co_return false;
  for (const auto& e : results)
    if (!plain_http_reaches(e.endpoint().address().to_string())) co_return false;
  co_return true;
}
}  // namespace

// The order matters: checks, then requests with the new values, then the token, the state in
// memory and the file. Nothing is stored before the server has accepted the token, so a failed
// attempt leaves the earlier link working.
asio::awaitable<std::expected<json::value, std::string>> connect(std::shared_ptr<HomeAssistantState> s, std::string url,
                                                                 std::string token_text) {
  auto base = normalize_url(url);
  if (!base) co_return std::unexpected(base.error());
  std::string token(util::trim_white_space(token_text));
  if (!token_looks_right(token)) co_return std::unexpected(std::string(kTokenHint));
  // Asked before any request so that the user gets the https advice early. The plain client still
  // judges each address it connects to, since the name may resolve differently by then.
  if (base->starts_with("http://")) {
    auto u = boost::urls::parse_absolute_uri(*base);
    std::string host = u ? std::string(u->encoded_host()) : std::string();
    auto ok = co_await plain_http_allowed(std::move(host));
    if (!ok) co_return std::unexpected(std::string(kNeedsHttps));
  }
  // Decides whether the address and token work; any failure here ends the attempt.
  auto probe = co_await request(*s, "GET", *base, token, "/api/", nullptr);
  if (!probe) co_return std::unexpected(probe.error());
  // Only the version comes from this one, so a failure is tolerated and leaves the version empty.
  auto config = co_await request(*s, "GET", *base, token, "/api/config", nullptr);
  std::optional<std::string> version;
  if (config && config->is_object())
    if (auto* v = config->get_object().if_contains("version"); v && v->is_string()) version = std::string(v->get_string());

  // Read before it is overwritten, for the way back below. If the new token can't be written, the
  // address and version haven't been touched yet.
  auto previous_token = s->secrets ? s->secrets(kTokenUser, SecretOp::read()) : std::nullopt;
  if (!s->secrets || !s->secrets(kTokenUser, SecretOp::write(token)))
    co_return std::unexpected(std::string("Tessoray couldn't keep the token in the credential store."));
  std::optional<std::string> old_address, old_version;
  {
    std::lock_guard l(s->address_mu);
    old_address = s->address;
    s->address = *base;
  }
  {
    std::lock_guard l(s->version_mu);
    old_version = s->version;
    s->version = version;
  }
  {
    std::lock_guard l(s->error_mu);
    s->last_error.reset();
  }
  if (auto w = save(*s); !w) {
    // What the file can't keep would be lost at the next start: the earlier link stays.
    {
      std::lock_guard l(s->address_mu);
      s->address = old_address;
    }
    {
      std::lock_guard l(s->version_mu);
      s->version = old_version;
    }
    // With no earlier token this writes none, the same call forget() uses to clear it.
    s->secrets(kTokenUser, SecretOp::write(previous_token));
    co_return std::unexpected(w.error());
  }
  co_return info(*s);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Clears memory and the token first, then lets save() write a null "url". The old values are kept
// until that has worked; last_error alone isn't brought back.
std::expected<json::value, std::string> forget(HomeAssistantState& s) {
  std::optional<std::string> old_address, old_version;
  {
    std::lock_guard l(s.address_mu);
    old_address = std::exchange(s.address, std::nullopt);
  }
  {
    std::lock_guard l(s.version_mu);
    old_version = std::exchange(s.version, std::nullopt);
  }
  {
    std::lock_guard l(s.error_mu);
    s.last_error.reset();
  }
  auto old_token = s.secrets ? s.secrets(kTokenUser, SecretOp::read()) : std::nullopt;
  if (s.secrets) s.secrets(kTokenUser, SecretOp::write(std::nullopt));
  if (auto w = save(s); !w) {
    // The file still names the server: the link stays whole rather than coming back at the
    // next start without its token.
    {
      std::lock_guard l(s.address_mu);
      s.address = old_address;
    }
    {
      std::lock_guard l(s.version_mu);
      s.version = old_version;
    }
    if (old_token && s.secrets) s.secrets(kTokenUser, SecretOp::write(old_token));
    return std::unexpected(w.error());
  }
  return info(s);
}

// Splits at the first dot; a second one fails because the part after it allows only a-z, 0-9 and
// "_". "light.desk" passes, "Light.desk" and "light.desk.lamp" don't. state() relies on this to
// put the text into a request path as it is.
bool is_entity(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  auto ok = [](std::string_view part) {
    if (part.empty() || part.size() > 64) return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  };
  return ok(text.substr(0, dot)) && ok(text.substr(dot + 1));
}

namespace {
// Null stands for a missing key and for a value that isn't an object, so lookups can be nested, as
// friendly_name does, without checks between them.
json::value member(const json::value& v, const char* k) {
  if (auto* o = v.if_object())
    if (auto* x = o->if_contains(k)) return *x;
  return nullptr;
}
json::value friendly_name(const json::value& e) { return member(member(e, "attributes"), "friendly_name"); }
}  // namespace

// Without a domain, entities of every kind are listed. An answer that isn't an array gives an
// empty list, not an error.
asio::awaitable<Outcome> states(std::shared_ptr<HomeAssistantState> s, std::optional<std::string> domain) {
  auto c = connection(*s);
  if (!c) co_return std::unexpected(c.error());
  auto r = co_await request(*s, "GET", c->first, c->second, "/api/states", nullptr);
  set_last_error(*s, r);
  if (!r) co_return r;
  json::array out;
  if (auto* arr = r->if_array()) {
    // The dot belongs to the prefix: "light" becomes "light.", which matches "light.desk" but not
    // "lightning.roof".
    std::string prefix = domain ? *domain + "." : std::string();
    for (const auto& e : *arr) {
      if (domain) {
        auto id = member(e, "entity_id");
        if (!id.is_string() || !std::string_view(id.get_string()).starts_with(prefix)) continue;
      }
      json::object o;
      o["entity_id"] = member(e, "entity_id");
      o["state"] = member(e, "state");
      o["name"] = friendly_name(e);
      out.push_back(std::move(o));
      // Counts the entries kept, after the domain filter, so entities of other domains don't use
      // up the 500.
      if (out.size() >= 500) break;
    }
  }
  co_return json::value(std::move(out));
}

// A malformed entity is turned away before connection() and set_last_error(), so a caller's typing
// mistake never shows as the link's last error.
asio::awaitable<Outcome> state(std::shared_ptr<HomeAssistantState> s, std::string entity) {
  if (!is_entity(entity)) co_return std::unexpected(std::string(kEntityText));
  auto c = connection(*s);
  if (!c) co_return std::unexpected(c.error());
  auto path = "/api/states/" + entity;
  auto r = co_await request(*s, "GET", c->first, c->second, path, nullptr);
  set_last_error(*s, r);
  if (!r) co_return r;
  json::object o;
  o["entity_id"] = member(*r, "entity_id");
  o["state"] = member(*r, "state");
  o["name"] = friendly_name(*r);
  o["attributes"] = member(*r, "attributes");
  o["last_changed"] = member(*r, "last_changed");
  co_return json::value(std::move(o));
}

asio::awaitable<Outcome> service_call(std::shared_ptr<HomeAssistantState> s, std::string domain, std::string service,
                                      json::value data) {
  if (!data.is_null() && !data.is_object()) co_return std::unexpected(std::string("a service's data is a table"));
  auto c = connection(*s);
  if (!c) co_return std::unexpected(c.error());
  // A service called without data still gets a JSON object, {}. The value lives in this
  // coroutine's frame, so the pointer passed to request() stays valid through the wait.
  json::value body = data.is_null() ? json::value(json::object{}) : data;
  auto path = "/api/services/" + domain + "/" + service;
  auto r = co_await request(*s, "POST", c->first, c->second, path, &body);
  set_last_error(*s, r);
  if (!r) co_return r;
  json::array out;
  if (auto* arr = r->if_array()) {
    for (const auto& e : *arr) {
      // At most 100 entries are returned, each cut down to its id and state.
      if (out.size() >= 100) break;
      json::object o;
      o["entity_id"] = member(e, "entity_id");
      o["state"] = member(e, "state");
      out.push_back(std::move(o));
    }
  }
  co_return json::value(std::move(out));
}

}  // namespace tessoray::devices::ha
