/*
 * Turns start arguments into links and runs the subscribed handlers on each link in a task of its
 * own. A first start's link is stored until the setup step queries it; a later start's link is
 * stored too, and once the listener is on it is also passed straight to on_deep_link_event.
 * Handlers, current links and the two flags live in one service record guarded by its mutex, which
 * is released before events are emitted or handlers run.
 */
#include "app/deeplink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "app/services.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "util/json.hpp"

namespace tessoray::lib {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

app::Services::DeepLinks& service(App& app) { return app::services(app).links; }

std::optional<boost::urls::url> parse_link(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  // The parse result only views the text, so it is copied into a url that owns its characters and
  // can outlive the argument or payload.
  return boost::urls::url(*u);
}

void start_task(App& app, boost::urls::url link) {
  asio::co_spawn(app.runtime.executor(), deep_link_task(app, std::move(link)), asio::detached);
}

}  // namespace

void subscribe_deep_links(App& app, DeepLinkHandler handler) {
  auto& s = service(app);
  std::lock_guard l(s.mu);
  s.handlers.push_back(std::move(handler));
}

std::optional<boost::urls::url> link_from_args(const std::vector<std::string>& args) {
  // The program path counts as the first argument, so one extra argument is accepted and a link
  // given along with another option is not.
  if (args.size() != 2) return std::nullopt;
  auto u = parse_link(args[1]);
  if (!u || u->scheme() != kDeepLinkScheme) return std::nullopt;
  return u;
}

void set_start_args(App& app, const std::vector<std::string>& args) {
  auto link = link_from_args(args);
  auto& s = service(app);
  std::lock_guard l(s.mu);
  // Cleared even when the arguments hold no link, so the list describes this start alone.
  s.current.clear();
  if (link) s.current.emplace_back(link->buffer());
}

std::vector<std::string> current_links(App& app) {
  auto& s = service(app);
  std::lock_guard l(s.mu);
  return s.current;
}

void listen_for_deep_links(App& app) {
  auto& s = service(app);
  std::lock_guard l(s.mu);
  s.listening = true;
}

void deep_link_service_handle(App& app, const std::vector<std::string>& args) {
  auto link = link_from_args(args);
  // Arguments without a valid link leave the current links as they were.
  if (!link) return;
  bool listening;
  {
    auto& s = service(app);
    std::lock_guard l(s.mu);
    // The link is stored and the flag read under one lock. While listening is still false the link
    // just waits in current, where handle_startup_links finds it.
    s.current = {std::string(link->buffer())};
    listening = s.listening;
  }
  json::array payload{json::string(link->buffer())};
  emit_event(app, kDeepLinkEvent, payload);
  // The listener is called directly with the payload as JSON text, the form
  // parse_deep_link_payload reads.
  if (listening) on_deep_link_event(app, util::write_json(payload));
}

void on_second_start(App& app, const std::vector<std::string>& args) {
  bool handled;
  {
    auto& s = service(app);
    std::lock_guard l(s.mu);
    handled = s.second_starts;
  }
  if (handled) on_second_instance(app, args, {});
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  deep_link_service_handle(app, args);
  auto& sh = app.shell;
  // The link has been dealt with by now; without a main window there is just nothing to bring
  // forward.
  if (!sh.window_exists("main")) return;
  // Each step is tried even when the one before failed.
  (void)sh.unminimize("main");
  (void)sh.show("main");
  (void)sh.focus("main");
}

std::optional<std::vector<boost::urls::url>> parse_deep_link_payload(std::string_view payload) {
  auto parsed = util::parse(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<boost::urls::url> links;
  for (const auto& e : parsed->get_array()) {
    // One bad element rejects the whole payload, even after good ones. An empty array is valid and
    // gives an empty list, so no task starts.
    if (!e.is_string()) return std::nullopt;
    auto u = parse_link(std::string_view(e.get_string()));
    if (!u) return std::nullopt;
    links.push_back(std::move(*u));
  }
  return links;
}

void on_deep_link_event(App& app, std::string_view payload) {
  auto links = parse_deep_link_payload(payload);
  if (!links) return;
  for (auto& link : *links) start_task(app, std::move(link));
}

asio::awaitable<void> deep_link_task(App& app, boost::urls::url link) {
  std::vector<DeepLinkHandler> handlers;
  {
    auto& s = service(app);
    std::lock_guard l(s.mu);
    // Copied so the mutex isn't held across the awaits below, where a handler may take any time. A
    // handler subscribed later misses this link.
    handlers = s.handlers;
  }
  for (auto& h : handlers) {
    try {
      // The handler's copy of the link is made outside the co_await (see the coroutine
      // rule in docs/architecture.md).
      auto handled = h(app, link);
      co_await std::move(handled);
    } catch (const std::exception&) {
      // A handler's failure is its own to report; the other handlers still run.
    }
  }
}

void handle_startup_links(App& app) {
  // Works on a copy of the list, without the lock. The links stay in current afterwards, and a
  // text that doesn't parse is skipped.
  for (const auto& text : current_links(app))
    if (auto u = parse_link(text)) start_task(app, std::move(*u));
}

namespace {

// The listener first, then the links of the first start: a link that arrives through a
// second start after this is taken by the listener, one that came earlier by the query.
Status deep_link_step(App& app) {
  {
    // This flag comes before listening: a second start that falls between the two only stores its
    // link, and the query below picks it up.
    auto& s = service(app);
    std::lock_guard l(s.mu);
    s.second_starts = true;
  }
  listen_for_deep_links(app);
  handle_startup_links(app);
  return {};
}

}  // namespace

TESSORAY_SETUP_STEP("deep links", setup_order::kDeepLinks, deep_link_step);

}  // namespace tessoray::lib
