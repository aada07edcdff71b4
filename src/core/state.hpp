// The one record of shared state that every command body and long-lived task reaches.
// Each area adds its own member; members that change carry their own lock.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/lib.hpp"
#include "util/async/signal.hpp"

namespace tessoray {

class SettingsCell;
class BootStatusCell;
namespace util {
class HttpClient;
}
namespace live {
class LiveStreams;
}
namespace auth {
struct AuthState;
}
namespace overlay {
class OverlayHub;
struct ServerCell;
}
namespace sounds {
struct Downloads;
}
namespace devices {
struct Devices;
struct OauthAccess;
namespace remote {
struct Remote;
}
}
namespace obs {
class ObsClient;
}
namespace points {
class PointsStore;
class ViewerStore;
}
namespace plugins::manager {
class PluginManager;
}
namespace updater {
struct Updater;
}
namespace stats {
class StatsSampler;
struct TrafficCounters;
}
namespace pc {
struct Pc;
}

struct AppState {
  // Built once by the setup step from the application handle.
  static std::shared_ptr<AppState> create(App& app);

  std::string version = TESSORAY_VERSION;
  // The cloud service's origin (TESSORAY_CLOUD_ORIGIN overrides the built-in one).
  std::string site_origin;
  // The settings read from "settings.json" at creation; changed only by settings::save.
  std::shared_ptr<SettingsCell> settings;
  // The latest status the boot sequence reported; empty until the first.
  std::shared_ptr<BootStatusCell> last_boot_status;
  util::ReadySignal ready;
  // The program's own HTTP client for the cloud service (none only when it could not be
  // built, which stops start-up).
  std::shared_ptr<util::HttpClient> http;
  // The sign-in: status, tokens, the waiting browser sign-in.
  std::shared_ptr<auth::AuthState> auth;
  // The followed YouTube streams with YouTube's web client; made by the live setup step.
  std::shared_ptr<live::LiveStreams> live;
  // The overlay hub and the overlay server's once-only start cell; made by the overlay setup
  // step.
  std::shared_ptr<overlay::OverlayHub> overlay;
  std::shared_ptr<overlay::ServerCell> overlay_port;
  // The catalogue sounds being downloaded; made with the state.
  std::shared_ptr<sounds::Downloads> sound_downloads;
  // The device manager (lights, Home Assistant, the Stream Deck hub); made by the devices
  // setup step and kept for the whole run.
  std::shared_ptr<devices::Devices> devices;
  // The providers' access tokens and clients of the plugins' "oauth.request"; made with the
  // state.
  std::shared_ptr<devices::OauthAccess> oauth_access;
  // The phone remote; made with the state, before any setup step, and kept for the run.
  std::shared_ptr<devices::remote::Remote> remote;
  // The global hotkeys' hold: made with the state, and letting the hotkeys go with it.
  std::shared_ptr<void> hotkeys;
  // The OBS link; made by the OBS setup step.
  std::shared_ptr<obs::ObsClient> obs;
  // The wallets with the earning rules, and the registry of regular viewers; read from their
  // files when the state is made, before any plugin starts.
  std::shared_ptr<points::PointsStore> points;
  std::shared_ptr<points::ViewerStore> viewers;
  // The plugin manager; made by the plugins setup step.
  std::shared_ptr<plugins::manager::PluginManager> plugins;
  // The update state, the offered update and the busy flag; made by the updater's step.
  std::shared_ptr<updater::Updater> updater;
  // The sampler of the app's statistics, kept between samples for its rates.
  std::shared_ptr<stats::StatsSampler> stats;
  // The app's own network traffic, counted by the callers that count; made with the state.
  std::shared_ptr<stats::TrafficCounters> traffic;
  // What plugins read about the PC, the keep-awake holder and the media watcher.
  std::shared_ptr<pc::Pc> pc;
};

// What an area adds to the state when it is made, before any setup step runs: each
// builder fills the members its area owns, so the state is whole wherever it is made.
using StateBuilder = std::function<void(App&, AppState&)>;
bool register_state_builder(StateBuilder fn);

// The registered state, or none before the setup step has registered it.
AppState* app_state_lookup(App& app);

// The wall time in milliseconds since 1970 on the app's clock (0 for a clock set before).
std::int64_t now_ms(App& app);

// The built-in cloud origin, or the environment's override (loopback may be plain http).
std::string cloud_origin_from_env();

}  // namespace tessoray

#define TESSORAY_STATE_BUILDER(fn) \
  [[maybe_unused]] static const bool TESSORAY_CONCAT(tessoray_state_, __LINE__) = ::tessoray::register_state_builder(fn)
