// The sign-in's commands, its boot step, its deep-link subscription and its part of AppState.
#include "account/auth.hpp"

#include <boost/json.hpp>
#include <boost/url/url.hpp>

#include "account/auth_internal.hpp"
#include "app/boot.hpp"
#include "app/deeplink.hpp"
#include "core/commands.hpp"
#include "core/setup.hpp"

namespace tessoray {
namespace asio = boost::asio;
namespace json = boost::json;

namespace auth {
using namespace detail;

// ---- commands --------------------------------------------------------------------------

namespace {

CommandOutput reply(const AuthStatus& s) { return CommandOutput::record(status_reply(s)); }

void register_auth(CommandTable& t) {
  t.add_now("auth_state", [](CommandContext& c) -> Result<CommandOutput> {
    TRY_ASSIGN(state, c.state());
    (void)state;
    return reply(auth_state(c.app()));
  });
  t.add_task(
      "auth_begin",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        auto r = co_await begin(c.app());
        if (!r) co_return std::unexpected(r.error());
        co_return reply(*r);
      },
      true);
  t.add_task(
      "auth_cancel",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await cancel(c.app()));
      },
      true);
  t.add_task(
      "auth_logout",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await logout(c.app()));
      },
      true);
  t.add_task(
      "auth_restore",
      [](CommandContext& c) -> asio::awaitable<Result<CommandOutput>> {
        CO_TRY_ASSIGN(state, c.state());
        (void)state;
        co_return reply(co_await restore(c.app()));
      },
      true);
}

// Every link on the app's scheme reaches the sign-in's handler as a task of its own.
Status subscribe_links(App& app) {
  lib::subscribe_deep_links(app, [](App& a, boost::urls::url link) -> asio::awaitable<void> {
    co_await handle_deep_link(a, std::string(link.buffer()));
  });
  return {};
}

// The boot waits for the stored sign-in to be restored; the pages learn the outcome from
// "auth://changed", so the result is not looked at here.
const bool kBootStep = boot::register_step(boot::kAccountStepOrder, "account",
                                           [](App& app) -> asio::awaitable<boot::StepOutcome> {
                                             // The splash can name the wait while the keyring
                                             // (which may ask for its password) is read.
                                             boot::set_status(app, "account", "Restoring your account…", {}, {},
                                                              false, std::string(boot::kKeyringWait));
                                             auto restoring = restore(app, [](App& a) {
                                               boot::set_status(a, "account", "Restoring your account…");
                                             });
                                             (void)co_await std::move(restoring);
                                             co_return boot::StepOutcome::Continue;
                                           });

Status check_http_client(App& app) {
  if (!app.state || !app.state->http) return std::unexpected(AppError::message("the HTTP client could not be built"));
  return {};
}

}  // namespace
}  // namespace auth

TESSORAY_COMMAND_AREA("auth", auth::register_auth);
TESSORAY_SETUP_STEP("http-client", lib::setup_order::kHttpClient, auth::check_http_client);
TESSORAY_SETUP_STEP("sign-in links", lib::setup_order::kDeepLinkHandlers, auth::subscribe_links);
TESSORAY_STATE_BUILDER([](App&, AppState& s) { s.auth = std::make_shared<auth::AuthState>(); });

}  // namespace tessoray
