/*
 * Runs the device operations that are asked for by name and answers each through a callback.
 * device_request starts a coroutine that picks the branch for the operation: a provider request
 * over HTTP, a light or home request, or MIDI bytes. Provider requests share one OauthAccess,
 * reached through the app's state, which holds access tokens and HTTP clients between calls. A
 * refused token is dropped from that cache and fetched once more before the request fails. The
 * remaining functions read JSON arguments, expiry times, provider addresses and the test route.
 */
#include "devices/requests.hpp"

#include "devices/plugin_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "account/api.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "devices/devices.hpp"
#include "devices/midi/midi.hpp"
#include "plugins/runtime/lua_util.hpp"
#include "sys/traffic.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tessoray::devices {
namespace asio = boost::asio;
namespace json = boost::json;
using plugins::CallbackReply;
using plugins::Outcome;

namespace {

// ---- the arguments ----

const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

// A value of another type counts the same as a missing one.
std::optional<std::string> text_of(const json::object& o, std::string_view key) {
  auto* v = member(o, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// A non-negative integer, also when JSON holds it as a whole float.
std::optional<std::uint64_t> count_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    double d = v->get_double();
    // The limit is 2^64, the first double too large for the result; casting it would be undefined.
    // So 7.0 gives 7, while 7.5, -1.0 and a NaN give nothing.
    if (d >= 0 && d < 18446744073709551616.0 && d == std::floor(d)) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// ---- the access cache ----

// The app's OAuth side: the providers' access tokens, the clients for providers (one per test
// route; the program only ever makes the one without) and the last refused test route said.
// Each has its own lock; none is held while another is taken.
struct OauthAccess {
  std::mutex tokens_mu;
  // Keyed by provider name, with expiry in milliseconds. An outdated entry may stay until it is
  // replaced, erased or cleared, so readers compare the time themselves.
  std::map<std::string, CachedAccessToken> tokens;
  std::mutex clients_mu;
  // Keyed by the route list and the CA file, the two options that differ between clients.
  std::map<std::pair<std::vector<std::string>, std::string>, std::shared_ptr<util::HttpClient>> clients;
  std::mutex said_mu;
  std::string said;
};

namespace {

// Null while the app has no state or the state has no OauthAccess; callers must check before use.
OauthAccess* access_of(App& app) {
  auto* s = app_state_lookup(app);
  return s ? s->oauth_access.get() : nullptr;
}

// The characters HTTP allows in a method name. Spaces and line breaks are not among them, so a
// method can't spill into the rest of the request.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The app's client for a route: no redirect is followed (the redirect is the answer), and
// reading stops just past the answer limit, so an oversized answer is never held whole.
std::expected<std::shared_ptr<util::HttpClient>, std::string> oauth_client(OauthAccess& access,
                                                                           const OauthTestRoute& route) {
  // Held while the client is built, so two requests on a new route can't each make one. A failed
  // build isn't stored, and the next request tries again.
  std::lock_guard l(access.clients_mu);
  auto key = std::make_pair(route.connect_to, route.ca_file);
  if (auto it = access.clients.find(key); it != access.clients.end()) return it->second;
  util::HttpClientOptions o;
  o.user_agent = std::string("Tessoray/") + TESSORAY_VERSION + " (Linux; desktop)";
  o.timeout = std::chrono::seconds(20);
  o.max_redirects = 0;
  o.max_body = kOauthAnswerLimit;
  o.accept_compressed = true;
  o.connect_to = route.connect_to;
  o.ca_file = route.ca_file;
  auto c = util::HttpClient::create(std::move(o));
  if (!c) return std::unexpected(c.error());
  access.clients.emplace(std::move(key), *c);
  return *c;
}

// The test route the environment gives now; a refused one is said once per refusal.
OauthTestRoute test_route(App& app, OauthAccess& access) {
  // The environment is read on each call. An unset variable arrives as null, which
  // read_oauth_test_route treats like an empty one.
  auto route = read_oauth_test_route(std::getenv(kOauthConnectToVariable), std::getenv(kOauthCaFileVariable),
                                     app.state ? std::string_view(app.state->site_origin) : std::string_view());
  if (route) return std::move(*route);
  std::lock_guard l(access.said_mu);
  // Only the latest refusal is remembered: the same one twice is logged once, but A, B, A is
  // logged three times. The caller then gets an empty route and goes on without a test route.
  if (access.said != route.error()) {
    access.said = route.error();
    util::log("oauth", access.said);
  }
  return {};
}

std::uint64_t now_u(App& app) {
  auto n = now_ms(app);
  // A negative clock becomes 0, since a plain cast would turn it into a huge time at which every
  // token looks expired.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// A usable token for the provider: from the cache on the first attempt while it has more
// than a minute left, else fetched from the cloud service (and cached).
asio::awaitable<std::expected<std::string, std::string>> provider_token(App& app, OauthAccess& access,
                                                                        const std::string& provider, bool from_cache) {
  if (from_cache) {
    // The lock ends with this block, before the await below. A mutex held across a suspension
    // could block other requests or be released on another thread.
    std::lock_guard l(access.tokens_mu);
    auto it = access.tokens.find(provider);
    // With the clock at 1,000,000, a token that expires at 1,060,000 is passed over and one at
    // 1,060,001 is used. The minute gives the request time to finish.
    if (it != access.tokens.end() && it->second.expires_ms > now_u(app) + 60'000) co_return it->second.token;
  }
  std::string path = "/api/v1/oauth/" + provider + "/token";
  auto r = co_await api::send(app, "GET", std::move(path), std::nullopt);
  if (!r) co_return std::unexpected(r.error().text());
  if (r->status == 404) co_return std::unexpected("Connect " + provider + " first (Connections in Tessoray).");
  const json::object* body = r->body.if_object();
  if (r->status == 200 && body) {
    if (auto token = text_of(*body, "accessToken")) {
      std::optional<std::uint64_t> expiry;
      if (auto at = text_of(*body, "expiresAt")) expiry = read_expires_at(*at);
      // A missing or unreadable expiry counts as 30 minutes from now, so the token is still reused
      // for a while.
      CachedAccessToken entry{*token, expiry ? *expiry : now_u(app) + 1'800'000};
      std::lock_guard l(access.tokens_mu);
      access.tokens[provider] = std::move(entry);
      co_return *token;
    }
  }
  // Also reached by a 200 without a token. The service's own error message is preferred, and the
  // general one below covers everything else.
  if (body)
    if (auto* e = body->if_contains("error"); e && e->is_object())
      if (auto m = text_of(e->get_object(), "message")) co_return std::unexpected(*m);
  co_return std::unexpected(std::string("Tessoray couldn't get access to that service."));
}

}  // namespace

// Built on first use and kept until the program ends, so pointers to its entries stay valid.
const std::vector<OauthProvider>& oauth_providers() {
  static const std::vector<OauthProvider> providers{
      {"spotify", {"api.spotify.com"}},
      {"google", {"sheets.googleapis.com", "www.googleapis.com"}},
  };
  return providers;
}

// Matches the exact name, capitals included, and gives null for an unknown one.
const OauthProvider* oauth_provider(std::string_view name) {
  for (const auto& p : oauth_providers())
    if (name == p.name) return &p;
  return nullptr;
}

// Checks an address against the provider's hosts, and for one shared Google host its path too. An
// empty result means it passed; otherwise the error says where requests may go.
std::expected<void, std::string> check_oauth_url(const OauthProvider& provider, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("that isn't a web address"));
  boost::urls::url u(*parsed);
  // Kept from before normalizing, which decodes escaped dots and resolves dot segments; afterwards
  // the escapes looked for below would be gone.
  std::string raw_path(u.encoded_path());
  u.normalize();
  // Read back from the text: the normalized object's own decoded path may still hold what
  // the dot segments' removal left behind.
  auto clean = boost::urls::parse_uri(u.buffer());
  if (!clean) return std::unexpected(std::string("that isn't a web address"));
  std::string host(clean->host());
  bool host_ok = false;
  // The whole host must match: a subdomain or a longer name is refused. Normalizing has already
  // put scheme and host in lower case, so capitals in the address don't matter.
  for (const char* h : provider.hosts) host_ok = host_ok || host == h;
  // No port, a bare colon and 443 all mean the normal HTTPS port.
  bool port_ok = !clean->has_port() || clean->port().empty() || clean->port() == "443";
  if (clean->scheme() != "https" || !host_ok || clean->has_userinfo() || !port_ok) {
    std::string m = std::string(provider.name) + " requests go to ";
    for (std::size_t i = 0; i < provider.hosts.size(); ++i) m += (i ? " or https://" : "https://") + std::string(provider.hosts[i]);
    return std::unexpected(m);
  }
  // This host serves many Google services, so the path must narrow it down; the Sheets host needs
  // no such test.
  if (std::string_view(provider.name) == "google" && host == "www.googleapis.com") {
    std::string lower;
    for (char c : raw_path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string path = clean->path();
    bool prefix = path.starts_with("/calendar/") || path.starts_with("/drive/") || path.starts_with("/upload/drive/");
    // "/drive/%2E%2E/x" is refused because its lowered raw path contains "%2e", whatever it
    // normalizes to. Escaped slashes and backslashes go the same way, since a server might decode
    // them into separators. A plain ".." inside a name, as in "/drive/a..b", is refused too.
    if (!prefix || path.find("..") != std::string::npos || lower.find("%2e") != std::string::npos ||
        lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos)
      return std::unexpected(std::string("Google requests go to Sheets, Calendar or Drive"));
  }
  return {};
}

namespace {

// args is a reference into the awaiting device_task's frame, which outlives this coroutine.
// Failures come back as text; any HTTP status other than 401 comes back as an answer.
asio::awaitable<Outcome> oauth_request(App& app, const json::object& args) {
  auto provider = text_of(args, "provider").value_or("");
  auto url = text_of(args, "url").value_or("");
  auto method = text_of(args, "method").value_or("GET");
  // A missing method has already become GET, so only an explicitly empty one is caught by the
  // first test.
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
    co_return std::unexpected(std::string("a bad method"));
  auto* access_ptr = access_of(app);
  if (!access_ptr) co_return std::unexpected(std::string(kNotReady));
  auto& access = *access_ptr;
  auto client = oauth_client(access, test_route(app, access));
  if (!client) co_return std::unexpected(client.error());

  std::optional<std::string> body;
  bool json_body = false;
  if (auto* b = member(args, "body"); b && b->is_object()) {
    // "json" wins when "text" is there as well. A JSON null is still a body and is sent as "null".
    if (auto* j = b->get_object().if_contains("json")) {
      body = util::write_json(*j, util::Layout::Compact, util::KeyOrder::AsBuilt);
      json_body = true;
    } else if (auto t = text_of(b->get_object(), "text")) {
      body = *t;
    }
  }

  // The first round may use a cached token and the second always fetches a new one. Only a 401
  // leads to the second round; a network error ends the request at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await provider_token(app, access, provider, attempt == 0);
    if (!token) co_return std::unexpected(token.error());
    util::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.emplace_back("Accept", "application/json");
    if (body) {
      if (json_body) req.headers.emplace_back("Content-Type", "application/json");
      // Copied rather than moved, because a second round sends the same body again.
      req.body = *body;
    }
    auto r = co_await (*client)->send(std::move(req));
    if (!r) {
      switch (r.error().kind) {
        case util::HttpErrorKind::Timeout: co_return std::unexpected(std::string("the request timed out"));
        case util::HttpErrorKind::TooLarge: co_return std::unexpected(std::string("the answer is bigger than 2 MB"));
        case util::HttpErrorKind::Connect:
        case util::HttpErrorKind::Tls:
        case util::HttpErrorKind::InvalidUrl:
        case util::HttpErrorKind::RedirectRefused:
        case util::HttpErrorKind::TooManyRedirects: co_return std::unexpected(std::string("couldn't reach it"));
        default: co_return std::unexpected(std::string("the connection broke while reading the answer"));
      }
    }
    if (r->status == 401) {
      if (attempt == 0) {
        // Released when this block is left by continue, before provider_token locks the same mutex
        // in the next round.
        std::lock_guard l(access.tokens_mu);
        access.tokens.erase(provider);
        continue;
      }
      co_return std::unexpected(
          std::string("That service didn't accept Tessoray's access: connect it again in Connections."));
    }
    if (r->body.size() > kOauthAnswerLimit) co_return std::unexpected(std::string("the answer is bigger than 2 MB"));
    stats::count_http(app, 0, r->body.size());
    json::object answer;
    // A 404 or an unfollowed 302 is still a reply, with "ok" false and its status, so the caller
    // can read the body.
    answer["ok"] = r->status >= 200 && r->status <= 299;
    answer["status"] = r->status;
    // The text is made valid UTF-8, while "json" is parsed from the untouched bytes and is null
    // when they don't parse.
    answer["body"] = plugins::sanitize_utf8(r->body);
    auto parsed = util::parse(r->body);
    answer["json"] = parsed ? std::move(*parsed) : json::value(nullptr);
    co_return json::value(std::move(answer));
  }
  co_return std::unexpected(std::string("couldn't reach it"));  // not reached: attempt 1 returns
}

// op and args are taken by value so that they live in the coroutine's frame after device_request
// has returned. Each branch calls reply once.
asio::awaitable<void> device_task(App& app, std::string op, json::value args, CallbackReply reply) {
  static const json::object kEmpty;
  // Refers into args, or to the static empty object when args isn't an object, so lookups just
  // find nothing.
  const json::object& a = args.is_object() ? args.get_object() : kEmpty;
  // Every operation reads the light first, whatever it is.
  [[maybe_unused]] auto light = text_of(a, "light");
  if (op == "oauth.request") {
    auto r = co_await oauth_request(app, a);
    reply(std::move(r));
  } else if (is_light_or_ha_op(op)) {
    // args is moved away here, so a must not be read after this point in the branch.
    auto r = co_await light_or_ha_request(app, op, std::move(args));
    reply(std::move(r));
  } else if (op == "midi.send") {
    auto d = devices_shared(app);
    if (!d || !d->midi) {
      reply(std::unexpected(std::string(kNotReady)));
    } else {
      auto device = text_of(a, "device");
      auto bytes = bytes_from_json(member(a, "bytes"));
      // A missing device is passed on as an empty name, and missing bytes as an empty list.
      auto r = d->midi->send_output(device ? *device : std::string(), bytes);
      if (r) reply(json::value(true));
      else reply(std::unexpected(std::move(r.error())));
    }
  } else {
    reply(std::unexpected(std::string(kUnknownOp)));
  }
}

}  // namespace

// Returns without waiting for the work; the outcome arrives through reply. The task keeps a
// reference to app, which must outlive it. Being detached, it has nobody to hand an exception to.
void device_request(App& app, const std::string& op, json::value args, CallbackReply reply) {
  auto task = device_task(app, op, std::move(args), std::move(reply));
  asio::co_spawn(app.runtime.executor(), std::move(task), asio::detached);
}

// Entries that aren't non-negative whole numbers are skipped, not turned into zero, and larger
// ones keep their low eight bits: [144, "x", 300] gives 144 and 44. Anything but an array gives an
// empty list.
std::vector<std::uint8_t> bytes_from_json(const json::value* bytes) {
  std::vector<std::uint8_t> out;
  if (!bytes || !bytes->is_array()) return out;
  for (auto& e : bytes->get_array())
    if (auto n = count_of(&e)) out.push_back(static_cast<std::uint8_t>(*n & 0xFF));
  return out;
}

namespace {
// Empty pieces are kept: "a,,b" gives three and an empty text gives one. The pieces are views, so
// the text behind s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}
// Reads a whole decimal number. from_chars doesn't take a leading plus, so one is removed first;
// leftover characters, as in "12a", and overflow give nothing.
std::optional<std::int64_t> signed_int(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

// Reads a date, a "T" and a time into milliseconds since the epoch. Seconds may be absent or have
// a fraction; the other five parts must be whole numbers.
std::optional<std::uint64_t> read_expires_at(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  auto time = split(text.substr(t + 1), ':');
  if (date.size() < 3 || time.size() < 2) return std::nullopt;
  auto y = signed_int(date[0]), mo = signed_int(date[1]), d = signed_int(date[2]);
  auto h = signed_int(time[0]), mi = signed_int(time[1]);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  // Guards the arithmetic below; no such date is a real expiry.
  for (auto v : {*y, *mo, *d, *h, *mi})
    if (v > 1'000'000'000 || v < -1'000'000'000) return std::nullopt;
  double seconds = 0;
  if (time.size() > 2) {
    std::string s(time[2]);
    char* end = nullptr;
    double parsed = util::c_strtod(s.c_str(), &end);
    // Seconds that can't be read in full count as 0 instead of refusing the time.
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(parsed)) seconds = parsed;
  }
  // One day, one hour and one minute after the epoch is 86,400 + 3,600 + 60 = 90,060 seconds; with
  // 1.5 seconds more the result is 90,061,500 ms.
  double whole = static_cast<double>(util::days_from_civil(*y, *mo, *d) * 86'400 + *h * 3'600 + *mi * 60);
  double ms = (whole + seconds) * 1000.0;
  // Written as a negation so that a NaN would be refused too, along with the epoch itself and
  // earlier times.
  if (!(ms > 0)) return std::nullopt;
  // As a double this literal rounds to 2^64, so whatever passes below it fits the cast.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  auto out = static_cast<std::uint64_t>(ms);
  // A fraction of a millisecond passes the test above but is cut to 0, which is never returned as
  // an expiry.
  if (out == 0) return std::nullopt;
  return out;
}

// Unset and empty variables count alike, and with neither given the result is an empty route, not
// an error. A route may come without a CA file, but not the other way round.
std::expected<OauthTestRoute, std::string> read_oauth_test_route(const char* connect_to, const char* ca_file,
                                                                 std::string_view cloud_origin) {
  bool has_route = connect_to && *connect_to;
  bool has_ca = ca_file && *ca_file;
  if (!has_route && !has_ca) return OauthTestRoute{};
  const std::string ignored = std::string(kOauthConnectToVariable) + " and " + kOauthCaFileVariable + " ignored: ";
  if (!has_route) return std::unexpected(ignored + "a CA file is taken only with a route");
  auto origin = boost::urls::parse_absolute_uri(cloud_origin);
  // An origin that doesn't parse leaves the host empty, which fails the loopback test below.
  std::string origin_host = origin ? std::string(origin->host()) : std::string();
  if (origin_host != "127.0.0.1" && origin_host != "localhost" && origin_host != "[::1]")
    return std::unexpected(ignored + "the cloud origin isn't the stand-in's on loopback");
  OauthTestRoute route;
  // One bad entry refuses the whole list. A trailing comma makes an empty last entry, which is
  // refused as well.
  for (auto entry : split(connect_to, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    const std::string refused = ignored + "\"" + std::string(entry) + "\" isn't a provider's host:443:127.x.y.z:port";
    auto parts = split(entry, ':');
    if (parts.size() != 4) return std::unexpected(refused);
    bool known = false;
    for (const auto& p : oauth_providers())
      for (const char* h : p.hosts) known = known || parts[0] == h;
    in_addr address{};
    // inet_pton needs a terminated string, which a view into the list isn't.
    std::string target(parts[2]);
    bool loopback = ::inet_pton(AF_INET, target.c_str(), &address) == 1 &&
                    (ntohl(address.s_addr) >> 24) == 127;
    unsigned port = 0;
    // Read as unsigned and to the last character, so "-1" and "80x" fail, as do 0 and 65536 by the
    // range.
    auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), port);
    bool port_ok = ec == std::errc() && end == parts[3].data() + parts[3].size() && port >= 1 && port <= 65535;
    if (!known || parts[1] != "443" || !loopback || !port_ok) return std::unexpected(refused);
    route.connect_to.emplace_back(entry);
  }
  if (has_ca) route.ca_file = ca_file;
  return route;
}

// Gives a copy, since the entry may change once the lock is released. Expiry isn't checked here;
// expires_ms tells the caller.
std::optional<CachedAccessToken> cached_access(App& app, const std::string& provider) {
  auto* access = access_of(app);
  if (!access) return std::nullopt;
  std::lock_guard l(access->tokens_mu);
  auto it = access->tokens.find(provider);
  if (it == access->tokens.end()) return std::nullopt;
  return it->second;
}

// Drops the tokens for all providers, so the next request fetches its own. The HTTP clients stay,
// as they hold no token of ours.
void forget_access_cache(App& app) {
  auto* access = access_of(app);
  if (!access) return;
  std::lock_guard l(access->tokens_mu);
  access->tokens.clear();
}

// Gives the app's state the one OauthAccess that access_of hands out; without it, provider
// requests answer that the app isn't ready.
TESSORAY_STATE_BUILDER([](App&, AppState& s) { s.oauth_access = std::make_shared<OauthAccess>(); });

}  // namespace tessoray::devices
