/*
 * Settles the process-wide state at start-up and holds the small helpers around it.
 * AppState::create takes the cloud origin from the environment, sets up the HTTP client, then adds
 * the auth state and the stored settings. ReadySignal lets one side raise a flag under a mutex
 * while a coroutine polls for it against the app's clock.
 */
#include "state.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "auth.hpp"
#include "util/http.hpp"

namespace tessoray {
namespace asio = boost::asio;

void ReadySignal::raise() {
  std::lock_guard l(mu_);
  raised_ = true;
}

// Reads and clears under one lock, so a raise is consumed once; several raises before a take count
// as one.
bool ReadySignal::take() {
  std::lock_guard l(mu_);
  bool r = raised_;
  raised_ = false;
  return r;
}

asio::awaitable<bool> ReadySignal::wait(util::Clock& clock, util::Clock::Duration timeout) {
  // Polls in small steps of the app's clock so that a virtual clock drives the wait too.
  const auto deadline = clock.now() + timeout;
  const auto step = std::chrono::milliseconds(10);
  for (;;) {
    // Tested before the deadline, so a zero timeout still catches a signal already raised.
    if (take()) co_return true;
    auto left = deadline - clock.now();
    if (left <= util::Clock::Duration::zero()) co_return false;
    co_await clock.sleep_for(std::min<util::Clock::Duration>(left, step));
  }
}

std::string cloud_origin_from_env() {
  static constexpr const char* kBuiltIn = "https://tessoray.app";
  const char* v = std::getenv("TESSORAY_CLOUD_ORIGIN");
  if (!v || !*v) return kBuiltIn;
  auto u = boost::urls::parse_absolute_uri(v);
  if (!u) return kBuiltIn;
  std::string scheme(u->scheme());
  std::string host(u->host());
  bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
  if (scheme == "https" || (scheme == "http" && loopback)) {
    std::string origin = scheme + "://" + std::string(u->encoded_host_and_port());
    return origin;
  }
  return kBuiltIn;
}

std::shared_ptr<AppState> AppState::create(App& app) {
  auto s = std::make_shared<AppState>();
  s->site_origin = cloud_origin_from_env();
  {
    util::HttpClientOptions o;
    o.user_agent = "Tessoray/" + s->version + " (Linux; desktop)";
    o.connect_timeout = std::chrono::seconds(10);
    o.timeout = std::chrono::seconds(30);
    o.max_redirects = 3;
    if (auto c = util::HttpClient::create(std::move(o))) s->http = *c;
  }
  s->auth = std::make_shared<auth::AuthState>();
  s->settings.load(settings::read_settings(settings::settings_path(app)));
  return s;
}

AppState* app_state_lookup(App& app) { return app.state.get(); }

std::int64_t now_ms(App& app) { return std::max<std::int64_t>(0, app.clock.wall_ms()); }

}  // namespace tessoray
