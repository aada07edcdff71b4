#include "obs/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/lib.hpp"
#include "obs/fields.hpp"

namespace tessoray::obs {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using namespace fields;

namespace {

std::optional<std::string> output_state(const json::object& d) {
  auto* st = d.if_contains("outputState");
  if (!st || !st->is_string()) return std::nullopt;
  return std::string(st->get_string());
}

// Whether the output is on air (or being recorded) in this state: from STARTED until
// STOPPED, pauses and reconnections included.
bool output_live(const std::string& st) {
  return st == "OBS_WEBSOCKET_OUTPUT_STARTED" || st == "OBS_WEBSOCKET_OUTPUT_PAUSED" ||
         st == "OBS_WEBSOCKET_OUTPUT_RESUMED" || st == "OBS_WEBSOCKET_OUTPUT_STOPPING" ||
         st == "OBS_WEBSOCKET_OUTPUT_RECONNECTING" || st == "OBS_WEBSOCKET_OUTPUT_RECONNECTED";
}

// A start or stop under way: OBS's status answers lag behind it until it settles.
bool output_settling(const std::string& st) {
  return st == "OBS_WEBSOCKET_OUTPUT_STARTING" || st == "OBS_WEBSOCKET_OUTPUT_STOPPING";
}

constexpr util::Clock::Duration kRemovalSettle = 300ms;

void spawn_refresh(const std::shared_ptr<ObsClient>& c, RefreshKind k) {
  asio::co_spawn(c->app().runtime.executor(), refresh(c, k), asio::detached);
}

// OBS takes every scene and input away one by one some 50 ms before it says it is closing:
// a removal is followed a moment later, so that a close in the meantime holds the show's
// state instead of passing through a half-empty one.
void spawn_removal_refresh(const std::shared_ptr<ObsClient>& c, RefreshKind k) {
  auto body = [](std::shared_ptr<ObsClient> c, RefreshKind k) -> awaitable<void> {
    co_await c->app().clock.sleep_for(kRemovalSettle);
    {
      auto g = c->lock_state();
      if (g.versions.exiting) co_return;
    }
    co_await refresh(c, k);
  };
  auto task = body(c, k);
  asio::co_spawn(c->app().runtime.executor(), std::move(task), asio::detached);
}

}  // namespace

void apply_event(const std::shared_ptr<ObsClient>& c, const protocol::Event& e) {
  const auto& d = obj(e.data);
  const std::string& t = e.type;
  if (t == "InputVolumeMeters") {
    on_volume_meters(*c, e.data);
    return;
  }
  {
    // Once OBS is closing, it takes its scenes and inputs away: the state is held as the
    // show had it until the connection ends.
    auto g = c->lock_state();
    if (g.versions.exiting) return;
  }
  if (t == "SceneRemoved" || t == "InputRemoved") {
    spawn_removal_refresh(c, t == "SceneRemoved" ? RefreshKind::Scenes : RefreshKind::Inputs);
    return;
  }
  if (t == "SceneCreated" || t == "SceneNameChanged") {
    spawn_refresh(c, RefreshKind::Scenes);
    return;
  }
  if (t == "InputCreated" || t == "InputNameChanged") {
    spawn_refresh(c, RefreshKind::Inputs);
    return;
  }
  if (t == "CurrentProfileChanged" || t == "CurrentSceneCollectionChanged") {
    spawn_refresh(c, RefreshKind::All);
    return;
  }
  // A late event of a burst of ours is checked by reading OBS's value back.
  enum class Check { None, Scene, Mute } check = Check::None;
  std::string checked_input;
  bool unchanged = false;
  auto after_burst = [&](const std::optional<util::Clock::TimePoint>& until) {
    return until && c->app().clock.now() < *until;
  };
  {
    auto g = c->lock_state();
    auto& s = g.state;
    if (t == "ExitStarted") {
      s.error = "OBS is closing.";
      g.versions.exiting = true;
    } else if (t == "CurrentProgramSceneChanged") {
      auto scene = text_member(d, "sceneName");
      // No scene on air only happens while OBS empties itself (closing, or changing its
      // scene collection): held.
      if (!scene) return;
      ++g.versions.current;
      if (after_burst(g.versions.sceneChecksUntil)) check = Check::Scene;
      // Our own scene change already published it when its answer came first.
      if (s.currentScene != scene) s.currentScene = std::move(scene);
      else unchanged = true;
    } else if (t == "SceneListChanged") {
      auto names = scene_names(e.data);
      if (names.empty()) return;  // as above
      s.scenes = std::move(names);
      ++g.versions.scenes;
    } else if (t == "StreamStateChanged") {
      auto st = output_state(d);
      // A pause is no stop, a stop under way is still live until OBS says it stopped, and a
      // start under way is not live yet; older OBS without outputState only gives the flag.
      s.streaming = st ? output_live(*st) : flag(d, "outputActive");
      s.streamReconnecting = st == "OBS_WEBSOCKET_OUTPUT_RECONNECTING";
      if (!s.streaming) {
        s.streamTimecode.reset();
        s.streamReconnecting = false;
      }
      g.versions.streamSettling = st && output_settling(*st);
      g.versions.streamHeard = true;
      g.versions.streamDisagreements = 0;
      ++g.versions.stream;
    } else if (t == "RecordStateChanged") {
      auto st = output_state(d);
      s.recording = st ? output_live(*st) : flag(d, "outputActive");
      if (st == "OBS_WEBSOCKET_OUTPUT_PAUSED") s.recordPaused = true;
      else if (st != "OBS_WEBSOCKET_OUTPUT_STOPPING") s.recordPaused = false;
      if (!s.recording) {
        s.recordTimecode.reset();
        s.recordPaused = false;
      }
      g.versions.recordSettling = st && output_settling(*st);
      g.versions.recordHeard = true;
      g.versions.recordDisagreements = 0;
      ++g.versions.record;
    } else if (t == "InputMuteStateChanged") {
      std::string name;
      if (auto* n = d.if_contains("inputName"); n && n->is_string()) name = std::string(n->get_string());
      auto it = std::find_if(s.audio.begin(), s.audio.end(), [&](auto& a) { return a.name == name; });
      if (it == s.audio.end()) return;
      bool muted = flag(d, "inputMuted");
      ++g.versions.audio;
      if (auto until = g.versions.muteChecksUntil.find(name); until != g.versions.muteChecksUntil.end()) {
        if (after_burst(until->second)) {
          check = Check::Mute;
          checked_input = name;
        } else {
          g.versions.muteChecksUntil.erase(until);
        }
      }
      if (it->muted != muted) it->muted = muted;
      else unchanged = true;
    } else {
      return;
    }
  }
  // On the lane, where the events are read: the check's request goes out now, and its answer
  // is taken where it is read.
  if (check == Check::Scene) asio::co_spawn(c->app().runtime.lane_executor(), read_back_scene(c), asio::detached);
  if (check == Check::Mute)
    asio::co_spawn(c->app().runtime.lane_executor(), read_back_mute(c, std::move(checked_input)), asio::detached);
  if (!unchanged) publish_state(*c);
}

}  // namespace tessoray::obs
