// The plugin HTTP client and the task that carries out one plugin request.
#include "plugins/manager/http_part.hpp"

#include <cstdio>

#include "core/lib.hpp"
#include "core/state.hpp"
#include "plugins/api/address.hpp"
#include "plugins/manager/platform_parts.hpp"
#include "plugins/runtime/lua_util.hpp"
#include "sys/traffic.hpp"
#include "util/http.hpp"

namespace tessoray::plugins::platform {
namespace {
namespace asio = boost::asio;

constexpr std::size_t kAnswerCap = 2'097'152;

// A header of the answer as the plugin gets it: the value only when every byte is a tab or
// printable ASCII.
std::optional<std::pair<std::string, std::string>> header_pair(const std::string& name, const std::string& value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::make_pair(name, value);
}

PluginHttpAnswer failure(std::string text) {
  PluginHttpAnswer a;
  a.error = std::move(text);
  return a;
}

// What the plugin gets for one request's outcome.
PluginHttpAnswer answer_of(std::expected<util::HttpResponse, util::HttpError> res, std::uint64_t sent,
                           stats::TrafficCounters* traffic) {
  if (!res) {
    using K = util::HttpErrorKind;
    switch (res.error().kind) {
      case K::Timeout: return failure("the request timed out");
      case K::RedirectRefused: return failure("it redirected somewhere that isn't allowed");
      case K::TooLarge: return failure("the answer is bigger than 2 MB");
      default:
        return failure(res.error().status > 0 ? "the connection broke while reading the answer" : "couldn't reach it");
    }
  }
  if (traffic) traffic->count_http(sent, res->body.size());
  PluginHttpAnswer a;
  a.status = static_cast<std::uint16_t>(res->status);
  a.ok = res->status >= 200 && res->status <= 299;
  for (auto& [k, v] : res->headers)
    if (auto pair = header_pair(k, v)) a.headers.push_back(std::move(*pair));
  a.body = sanitize_utf8(res->body);
  return a;
}

// One plugin request. It is started straight from the plugin's thread and its answer is
// handed to the plugin's queue from the client's transfer thread: a round through the
// runtime's workers on each side cost more than the request itself on a near server.
void http_request(util::HttpClient& client, asio::any_io_executor fallback,
                  std::shared_ptr<stats::TrafficCounters> traffic, PluginHttpRequest request, HttpReply reply) {
  util::HttpRequest r;
  r.method = std::move(request.method);
  r.url = std::move(request.url);
  r.headers = std::move(request.headers);
  std::uint64_t sent = request.body ? request.body->size() : 0;
  if (request.body) r.body = std::move(*request.body);
  r.timeout = std::chrono::milliseconds(request.timeout_ms);
  r.max_body = kAnswerCap;
  client.start(std::move(r), std::move(fallback),
               [reply = std::move(reply), sent, traffic = std::move(traffic)](
                   std::expected<util::HttpResponse, util::HttpError> res) {
                 reply(answer_of(std::move(res), sent, traffic.get()));
               });
}

void fill(App& app, PlatformParts& parts) { parts.http_request = plugin_http(app, system_network()); }

}  // namespace

PluginNetwork system_network() {
  PluginNetwork n;
  n.allow_redirect = [](const std::string& next) { return api::check_public_address(next).has_value(); };
  n.allow_address = [](std::string_view address) { return api::public_ip(address); };
  return n;
}

std::function<void(PluginHttpRequest, HttpReply)> plugin_http(App& app, PluginNetwork network) {
  util::HttpClientOptions o;
  auto* st = app_state_lookup(app);
  o.user_agent = "Tessoray-Plugin/" + (st ? st->version : std::string(TESSORAY_VERSION));
  o.connect_timeout = std::chrono::seconds(8);
  o.timeout = std::chrono::seconds(15);
  // The list of addresses visited holds at most two when a redirect is followed: the third
  // redirect answer is the answer.
  o.max_redirects = 2;
  o.return_redirect_beyond_limit = true;
  o.allow_redirect = std::move(network.allow_redirect);
  o.allow_address = std::move(network.allow_address);
  o.max_body = kAnswerCap;
  o.resolve = std::move(network.resolve);
  o.ca_file = std::move(network.ca_file);
  auto client = util::HttpClient::create(std::move(o));
  if (!client) {
    std::fprintf(stderr, "[plugins] the plugin HTTP client could not be built: %s\n", client.error().c_str());
    return {};
  }
  App* a = &app;
  auto traffic = st ? st->traffic : nullptr;
  return [a, c = *client, traffic](PluginHttpRequest request, HttpReply reply) {
    http_request(*c, a->runtime.executor(), traffic, std::move(request), std::move(reply));
  };
}

}  // namespace tessoray::plugins::platform

namespace tessoray::plugins {
TESSORAY_PLATFORM_PART("plugin-http", platform::fill);
}
