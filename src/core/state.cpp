#include "core/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "util/http.hpp"

namespace tessoray {
namespace asio = boost::asio;

// The wait parks on a one-place channel; a raise or the end of the time limit (a sleep on
// the app's clock, so a virtual clock drives it) puts a wake-up in it, from any thread,
// before or after the waiter has started to receive.
struct ReadySignal::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wakeups(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeups;
  void wake() { (void)wakeups.try_send(boost::system::error_code{}); }
};

void ReadySignal::raise() {
  std::lock_guard l(mu_);
  raised_ = true;
  if (waiter_) waiter_->wake();
}

bool ReadySignal::take() {
  std::lock_guard l(mu_);
  bool r = raised_;
  raised_ = false;
  return r;
}

asio::awaitable<bool> ReadySignal::wait(util::Clock& clock, util::Clock::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard l(mu_);
    if (raised_) {
      raised_ = false;
      co_return true;
    }
    waiter_ = w;
  }
  asio::co_spawn(
      ex,
      [&clock, timeout, w]() -> asio::awaitable<void> {
        co_await clock.sleep_for(timeout);
        w->wake();
      },
      asio::detached);
  boost::system::error_code ec;
  co_await w->wakeups.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard l(mu_);
  if (waiter_ == w) waiter_.reset();
  bool r = raised_;
  raised_ = false;
  co_return r;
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

namespace {
std::mutex& builders_mu() {
  static std::mutex m;
  return m;
}
std::vector<StateBuilder>& builders() {
  static std::vector<StateBuilder> v;
  return v;
}
}  // namespace

bool register_state_builder(StateBuilder fn) {
  std::lock_guard l(builders_mu());
  builders().push_back(std::move(fn));
  return true;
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
  std::vector<StateBuilder> copy;
  {
    std::lock_guard l(builders_mu());
    copy = builders();
  }
  for (auto& b : copy) b(app, *s);
  return s;
}

AppState* app_state_lookup(App& app) { return app.state.get(); }

std::int64_t now_ms(App& app) { return std::max<std::int64_t>(0, app.clock.wall_ms()); }

}  // namespace tessoray
