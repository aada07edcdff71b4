/*
 * Times a named server by opening three TCP connections in turn and replying with the best and
 * average in whole milliseconds. The task looks the name up, runs one attempt at a time and stops
 * at the first failure with an error reply. Each attempt shares its state with a deadline
 * coroutine on the same strand, so plain bools are enough between them.
 */
#include "sys/ping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <variant>

#include "core/lib.hpp"
#include "plugins/api/system.hpp"

namespace tessoray::pc {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// The ping task's own executor, a strand: the attempt and its deadline never run at once.
using Strand = asio::any_io_executor;

constexpr auto kAttemptLimit = 3s;

struct Timeout {};
struct Failed {
  std::string reason;
};
using AttemptResult = std::variant<double, Timeout, Failed>;

// One attempt: resolve, connect, close. The deadline runs on the app's clock beside it, on
// the same strand, and ends the attempt by cancelling what it waits on.
struct Attempt {
  explicit Attempt(Strand s) : strand(s), resolver(s), socket(s) {}
  Strand strand;
  tcp::resolver resolver;
  tcp::socket socket;
  bool done = false;
  bool timed_out = false;
};

// Shares ownership of the attempt because it sleeps the full limit even when the connection
// finished long before; done then makes it leave the state alone.
asio::awaitable<void> deadline(App& app, std::shared_ptr<Attempt> a) {
  co_await app.clock.sleep_for(kAttemptLimit);
  if (a->done) co_return;
  a->timed_out = true;
  a->resolver.cancel();
  boost::system::error_code ignored;
  a->socket.close(ignored);
}

asio::awaitable<AttemptResult> attempt(App& app, Strand strand, const plugins::hostapi::PingTarget& target) {
  auto a = std::make_shared<Attempt>(strand);
  // Taken before the name lookup, so the figure covers resolving as well as connecting.
  auto start = std::chrono::steady_clock::now();
  auto timer = deadline(app, a);
  asio::co_spawn(strand, std::move(timer), asio::detached);
  boost::system::error_code ec;
  auto found = co_await a->resolver.async_resolve(target.host, std::to_string(target.port),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // A lookup can succeed just as the deadline fires; without the timed_out check a connection
  // would start with nothing left to end it.
  if (!ec && !a->timed_out) {
    if (found.empty()) {
      a->done = true;
      co_return Failed{"could not resolve to any address"};
    }
    co_await asio::async_connect(a->socket, found, asio::redirect_error(asio::use_awaitable, ec));
  }
  bool timed_out = a->timed_out;
  a->done = true;
  // Tested before ec, because an attempt cut off by the deadline usually carries a cancellation
  // error too, which would be reported as a failed connection.
  if (timed_out) co_return Timeout{};
  if (ec) co_return Failed{ec.message()};
  boost::system::error_code ignored;
  a->socket.close(ignored);
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  co_return elapsed.count();
}

asio::awaitable<void> ping_task(App& app, std::string name, plugins::CallbackReply reply) {
  auto target = plugins::hostapi::ping_target(name);
  if (!target) {
    reply(std::unexpected("can't time \"" + name + "\": use youtube, twitch, cloudflare or google"));
    co_return;
  }
  Strand strand = co_await asio::this_coro::executor;
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    auto one = attempt(app, strand, *target);
    auto r = co_await std::move(one);
    if (std::holds_alternative<Timeout>(r)) {
      reply(std::unexpected(name + " didn't answer within 3 s"));
      co_return;
    }
    if (auto* f = std::get_if<Failed>(&r)) {
      reply(std::unexpected("couldn't reach " + name + ": " + f->reason));
      co_return;
    }
    times.push_back(std::get<double>(r));
  }
  // Exactly three values are here, since the other ways out of the loop return. Times of 12.4,
  // 12.6 and 14 ms give best 12 and average 13.
  double best = *std::min_element(times.begin(), times.end());
  double average = (times[0] + times[1] + times[2]) / 3.0;
  reply(json::object{{"target", name}, {"best_ms", std::round(best)}, {"average_ms", std::round(average)}});
}

}  // namespace

// The task copies the target name but keeps a reference to app, which must outlive it.
void ping(App& app, const std::string& target, plugins::CallbackReply reply) {
  auto strand = asio::make_strand(app.runtime.executor());
  auto task = ping_task(app, target, std::move(reply));
  asio::co_spawn(strand, std::move(task), asio::detached);
}

}  // namespace tessoray::pc
