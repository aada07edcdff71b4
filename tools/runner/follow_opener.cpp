// The runner's "follow" opener: instead of a browser, the address is fetched here with
// redirects off, and a redirect to the app's own scheme comes back as a second start of
// the program, as the system would deliver it after a browser sign-in.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/lib.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/headless/runner.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace tessoray {
namespace {
namespace asio = boost::asio;

void install_follow_opener(App& app, const runner::Options& opts,
                           std::function<void(std::vector<std::string>)> second_start) {
  if (opts.opener != "follow") return;
  auto* sh = dynamic_cast<shell::HeadlessShell*>(&app.shell);
  if (!sh) return;
  util::HttpClientOptions o;
  o.user_agent = "Tessoray-Test-Browser";
  o.max_redirects = 0;
  auto client = util::HttpClient::create(std::move(o));
  if (!client) {
    util::log("runner", "the follow opener has no HTTP client: " + client.error());
    return;
  }
  std::shared_ptr<util::HttpClient> http = *client;
  sh->set_opener([&app, http, second_start](const std::string& url) -> Status {
    asio::co_spawn(
        app.runtime.executor(),
        [http, url, second_start]() -> asio::awaitable<void> {
          util::HttpRequest req;
          req.url = url;
          auto r = co_await http->send(std::move(req));
          if (!r) {
            util::log("runner", "the opener could not fetch " + url + ": " + r.error().message);
            co_return;
          }
          auto loc = r->header("location");
          if (r->status >= 300 && r->status < 400 && loc && loc->starts_with("tessoray:"))
            second_start({"tessoray", *loc});
        },
        asio::detached);
    return {};
  });
}

const bool kHooked = runner::register_runner_hook(install_follow_opener);

}  // namespace
}  // namespace tessoray
