// The OBS link's setup steps: the client made on the app's store, and the connection made at
// start when the saved settings ask for it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "obs/commands.hpp"

namespace tessoray::obs {
namespace asio = boost::asio;

std::shared_ptr<ObsClient> client_of(App& app) {
  auto* s = app_state_lookup(app);
  return s ? s->obs : nullptr;
}

std::shared_ptr<ObsClient> make_client(App& app) {
  auto store = std::make_shared<FileObsStore>(app_data_dir(app) / "obs.json");
  auto settings = store->read_obs_settings();
  bool has_password = store->read_password().has_value();
  return std::make_shared<ObsClient>(app, std::make_shared<AppObsSink>(app), store, settings, has_password);
}

namespace {

Status setup_obs(App& app) {
  app.state->obs = make_client(app);
  return {};
}

// Connects at start when the saved settings ask for it, without waiting.
Status connect_at_start(App& app) {
  auto c = client_of(app);
  if (!c) return {};
  auto s = c->store().read_obs_settings();
  if (!s.autoConnect || !valid_host(s.host)) return {};
  asio::co_spawn(
      app.runtime.executor(),
      [c, s]() -> asio::awaitable<void> {
        std::optional<std::string> no_password;
        (void)co_await connect(c, s.host, s.port, std::move(no_password), true);
      },
      asio::detached);
  return {};
}

}  // namespace

TESSORAY_SETUP_STEP("obs", lib::setup_order::kObs, setup_obs);
TESSORAY_SETUP_STEP("obs connect at start", lib::setup_order::kObsConnect, connect_at_start);

}  // namespace tessoray::obs
