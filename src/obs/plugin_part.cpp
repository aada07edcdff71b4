// OBS as plugins get it: the link's state as a plugin value, and the scene, mute and
// source-visibility commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/lib.hpp"
#include "obs/commands.hpp"
#include "obs/mod.hpp"
#include "plugins/manager/platform_parts.hpp"

namespace tessoray::obs {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using plugins::CommandReply;
using plugins::ObsCommand;

json::value state_value(App& app) {
  auto c = client_of(app);
  ObsState s = c ? snapshot_state(*c) : ObsState{};
  auto opt = [](const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); };
  json::array scenes;
  for (auto& n : s.scenes) scenes.emplace_back(n);
  json::array audio;
  for (auto& a : s.audio)
    audio.push_back(json::object{{"name", a.name}, {"label", a.label}, {"kind", a.kind}, {"muted", a.muted}});
  json::object o;
  o["connected"] = s.status == ObsStatus::Connected;
  o["scene"] = opt(s.currentScene);
  o["scenes"] = std::move(scenes);
  o["streaming"] = s.streaming;
  o["recording"] = s.recording;
  o["audio"] = std::move(audio);
  o["fps"] = s.stats ? json::value(s.stats->fps) : json::value(nullptr);
  o["cpu"] = s.stats ? json::value(s.stats->cpuPercent) : json::value(nullptr);
  o["dropped_frames"] = s.stats ? json::value(s.stats->outputSkipped) : json::value(nullptr);
  return o;
}

asio::awaitable<void> run_command(std::shared_ptr<ObsClient> c, ObsCommand command, CommandReply reply) {
  RoundTripResult r = std::unexpected(std::string());
  if (auto* s = std::get_if<ObsCommand::SetScene>(&command.what)) {
    std::string scene = s->scene;
    r = co_await set_program_scene(c, std::move(scene));
  } else if (auto* m = std::get_if<ObsCommand::SetMute>(&command.what)) {
    std::string input = m->input;
    r = co_await set_input_mute(c, std::move(input), m->muted);
  } else if (auto* v = std::get_if<ObsCommand::SetSourceVisible>(&command.what)) {
    std::optional<json::value> find = json::value(json::object{{"sceneName", v->scene}, {"sourceName", v->source}});
    r = co_await round_trip(c, "GetSceneItemId", std::move(find), 6s);
    if (r) {
      auto* item = r->is_object() ? r->as_object().if_contains("sceneItemId") : nullptr;
      if (!item || !item->is_number()) {
        r = std::unexpected(std::string("OBS gave no scene item id"));
      } else {
        std::optional<json::value> set = json::value(
            json::object{{"sceneName", v->scene}, {"sceneItemId", *item}, {"sceneItemEnabled", v->visible}});
        r = co_await round_trip(c, "SetSceneItemEnabled", std::move(set), 6s);
      }
    }
  }
  if (r) reply({});
  else reply(std::unexpected(r.error()));
}

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.obs_state = [a] { return state_value(*a); };
  parts.obs_command = [a](ObsCommand command, CommandReply reply) {
    auto c = client_of(*a);
    if (!c) {
      reply(std::unexpected("OBS isn't set up yet."));
      return;
    }
    asio::co_spawn(a->runtime.executor(), run_command(std::move(c), std::move(command), std::move(reply)),
                   asio::detached);
  };
}

}  // namespace

TESSORAY_PLATFORM_PART("obs", fill);

}  // namespace tessoray::obs
