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

void spawn_refresh(const std::shared_ptr<ObsClient>& c, RefreshKind k) {
  asio::co_spawn(c->app().runtime.executor(), refresh(c, k), asio::detached);
}

}  // namespace

void apply_event(const std::shared_ptr<ObsClient>& c, const protocol::Event& e) {
  const auto& d = obj(e.data);
  const std::string& t = e.type;
  if (t == "InputVolumeMeters") {
    on_volume_meters(*c, e.data);
    return;
  }
  if (t == "SceneCreated" || t == "SceneRemoved" || t == "SceneNameChanged") {
    spawn_refresh(c, RefreshKind::Scenes);
    return;
  }
  if (t == "InputCreated" || t == "InputRemoved" || t == "InputNameChanged") {
    spawn_refresh(c, RefreshKind::Inputs);
    return;
  }
  if (t == "CurrentProfileChanged" || t == "CurrentSceneCollectionChanged") {
    spawn_refresh(c, RefreshKind::All);
    return;
  }
  {
    auto g = c->lock_state();
    auto& s = g.state;
    if (t == "ExitStarted") {
      s.error = "OBS is closing.";
    } else if (t == "CurrentProgramSceneChanged") {
      auto scene = text_member(d, "sceneName");
      ++g.versions.current;
      // Our own scene change already published it when its answer came first.
      if (s.currentScene == scene) return;
      s.currentScene = std::move(scene);
    } else if (t == "SceneListChanged") {
      s.scenes = scene_names(e.data);
      ++g.versions.scenes;
    } else if (t == "StreamStateChanged") {
      s.streaming = flag(d, "outputActive");
      if (!s.streaming) {
        s.streamTimecode.reset();
        s.streamReconnecting = false;
      }
      ++g.versions.stream;
    } else if (t == "RecordStateChanged") {
      s.recording = flag(d, "outputActive");
      auto* st = d.if_contains("outputState");
      s.recordPaused = st && st->is_string() && st->get_string() == "OBS_WEBSOCKET_OUTPUT_PAUSED";
      if (!s.recording) s.recordTimecode.reset();
      ++g.versions.record;
    } else if (t == "InputMuteStateChanged") {
      std::string name;
      if (auto* n = d.if_contains("inputName"); n && n->is_string()) name = std::string(n->get_string());
      auto it = std::find_if(s.audio.begin(), s.audio.end(), [&](auto& a) { return a.name == name; });
      if (it == s.audio.end()) return;
      bool muted = flag(d, "inputMuted");
      ++g.versions.audio;
      if (it->muted == muted) return;
      it->muted = muted;
    } else {
      return;
    }
  }
  publish_state(*c);
}

}  // namespace tessoray::obs
