// The plugin HTTP client and the task that carries out one plugin request.
#include "plugins/manager/http_part.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <mutex>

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

std::mutex& network_mu() {
  static std::mutex mu;
  return mu;
}
TestNetwork& network() {
  static TestNetwork n;
  return n;
}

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

asio::awaitable<void> http_task(PluginHttpRequest request, HttpReply reply, std::shared_ptr<util::HttpClient> client) {
  util::HttpRequest r;
  r.method = request.method;
  r.url = request.url;
  r.headers = request.headers;
  std::uint64_t sent = request.body ? request.body->size() : 0;
  if (request.body) r.body = *request.body;
  r.timeout = std::chrono::milliseconds(request.timeout_ms);
  r.max_body = kAnswerCap;
  auto res = co_await client->send(std::move(r));
  if (!res) {
    using K = util::HttpErrorKind;
    switch (res.error().kind) {
      case K::Timeout: reply(failure("the request timed out")); break;
      case K::RedirectRefused: reply(failure("it redirected somewhere that isn't allowed")); break;
      case K::TooLarge: reply(failure("the answer is bigger than 2 MB")); break;
      default:
        reply(failure(res.error().status > 0 ? "the connection broke while reading the answer" : "couldn't reach it"));
    }
    co_return;
  }
  stats::count_http(sent, res->body.size());
  PluginHttpAnswer a;
  a.status = static_cast<std::uint16_t>(res->status);
  a.ok = res->status >= 200 && res->status <= 299;
  for (auto& [k, v] : res->headers)
    if (auto pair = header_pair(k, v)) a.headers.push_back(std::move(*pair));
  a.body = sanitize_utf8(res->body);
  reply(std::move(a));
}

void fill(App& app, PlatformParts& parts) {
  util::HttpClientOptions o;
  auto* st = app_state_lookup(app);
  o.user_agent = "Tessoray-Plugin/" + (st ? st->version : std::string(TESSORAY_VERSION));
  o.connect_timeout = std::chrono::seconds(8);
  o.timeout = std::chrono::seconds(15);
  // The list of addresses visited holds at most two when a redirect is followed: the third
  // redirect answer is the answer.
  o.max_redirects = 2;
  o.return_redirect_beyond_limit = true;
  o.allow_redirect = [](const std::string& next) { return api::check_public_address(next).has_value(); };
  o.allow_address = [](std::string_view address) { return api::public_ip(address); };
  o.max_body = kAnswerCap;
  {
    std::lock_guard l(network_mu());
    o.resolve = network().resolve;
    o.ca_file = network().ca_file;
  }
  auto client = util::HttpClient::create(std::move(o));
  if (!client) {
    std::fprintf(stderr, "[plugins] the plugin HTTP client could not be built: %s\n", client.error().c_str());
    return;
  }
  App* a = &app;
  parts.http_request = [a, c = *client](PluginHttpRequest request, HttpReply reply) {
    asio::co_spawn(a->runtime.executor(), http_task(std::move(request), std::move(reply), c), asio::detached);
  };
}

}  // namespace

void set_test_network(TestNetwork n) {
  api::set_test_public_address(n.public_address);
  std::lock_guard l(network_mu());
  network() = std::move(n);
}

}  // namespace tessoray::plugins::platform

namespace tessoray::plugins {
TESSORAY_PLATFORM_PART("plugin-http", platform::fill);
}
