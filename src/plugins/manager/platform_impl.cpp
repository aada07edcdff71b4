#include "plugins/manager/platform_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/lib.hpp"
#include "live/mod.hpp"
#include "obs/commands.hpp"
#include "obs/mod.hpp"
#include "core/state.hpp"
#include "sys/pc.hpp"
#include "sys/secrets.hpp"

namespace tessoray::plugins {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class PlatformImpl final : public Platform {
 public:
  explicit PlatformImpl(App& app) : app_(app) {}

  void emit(const std::string& event, const json::value& payload) override { emit_event(app_, event, payload); }
  std::expected<void, std::string> open_window(const std::string&, const std::string&, const WindowOptions&) override {
    return std::unexpected("plugin windows aren't available yet");
  }
  void window_command(const std::string&, const std::string&, const WindowCommand&) override {}

  std::vector<live::ChatMessage> live_chat_snapshot(std::size_t limit,
                                                    const std::optional<std::string>& stream) override {
    auto reg = live_registry();
    if (!reg) return {};
    return live::recent_chat(*reg, limit, stream);
  }
  std::vector<live::LiveState> live_streams() override {
    auto reg = live_registry();
    if (!reg) return {};
    return live::snapshot_states(*reg);
  }

  void http_request(PluginHttpRequest, HttpReply reply) override {
    PluginHttpAnswer a;
    a.error = "the internet isn't available to plugins yet";
    reply(std::move(a));
  }
  std::expected<void, std::string> open_url(const std::string&) override {
    return std::unexpected("opening links isn't available yet");
  }
  json::value app_info() override {
    auto* st = app_state_lookup(app_);
    return json::object{{"version", st ? st->version : std::string(TESSORAY_VERSION)},
                        {"platform", "linux"},
                        {"debug", false}};
  }
  std::filesystem::path plugin_data_folder() override { return app_data_dir(app_) / "plugin-data"; }

  json::value obs_state() override {
    auto c = obs::client_of(app_);
    obs::ObsState s = c ? obs::snapshot_state(*c) : obs::ObsState{};
    auto opt = [](const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); };
    json::array scenes;
    for (auto& n : s.scenes) scenes.emplace_back(n);
    json::array audio;
    for (auto& a : s.audio)
      audio.push_back(json::object{{"name", a.name}, {"label", a.label}, {"kind", a.kind}, {"muted", a.muted}});
    json::object o;
    o["connected"] = s.status == obs::ObsStatus::Connected;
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

  void obs_command(ObsCommand command, CommandReply reply) override {
    auto c = obs::client_of(app_);
    if (!c) {
      reply(std::unexpected("OBS isn't set up yet."));
      return;
    }
    asio::co_spawn(app_.runtime.executor(), run_obs_command(std::move(c), std::move(command), std::move(reply)),
                   asio::detached);
  }

  json::value app_data(const std::string&) override { return nullptr; }
  void obs_request(const std::string&, std::optional<json::value>, ObsReply reply) override {
    reply(std::unexpected("OBS requests from plugins aren't available yet"));
  }
  std::optional<std::string> secret_get(const std::string& user) override {
    return secrets::get(user);
  }
  std::expected<void, std::string> secret_set(const std::string& user,
                                              const std::optional<std::string>& value) override {
    if (!value) {
      secrets::remove(user);
      return {};
    }
    return secrets::set(user, *value);
  }
  std::optional<std::string> overlay_server() override { return std::nullopt; }
  json::value pc_info(const std::string& section) override { return pc::pc_info(app_, section); }
  void keep_awake(const std::string& requester, bool on) override { pc::keep_awake(app_, requester, on); }
  void ping(const std::string&, CallbackReply reply) override { reply(std::unexpected("couldn't reach it")); }
  json::value obs_meters() override { return nullptr; }
  std::expected<std::uint32_t, std::string> hotkeys(const std::string&, const std::string&, const std::string&,
                                                    bool) override {
    return std::unexpected("hotkeys aren't available yet");
  }
  void device_request(const std::string&, const std::string&, json::value, CallbackReply reply) override {
    reply(std::unexpected("devices aren't available yet"));
  }
  json::value midi_devices(const std::string&) override { return json::array{}; }
  std::expected<void, std::string> set_listening(const std::string&, const std::string&, const std::string&,
                                                 const json::value&) override {
    return std::unexpected("listening isn't available yet");
  }
  void stop_listening(const std::string&) override {}
  std::shared_ptr<points::PointsStore> points_store() override { return nullptr; }
  std::shared_ptr<points::ViewerStore> viewers_store() override { return nullptr; }

 private:
  std::shared_ptr<live::LiveStreams> live_registry() {
    auto* st = app_state_lookup(app_);
    return st ? st->live : nullptr;
  }

  static asio::awaitable<void> run_obs_command(std::shared_ptr<obs::ObsClient> c, ObsCommand command,
                                               CommandReply reply) {
    obs::RoundTripResult r = std::unexpected(std::string());
    if (auto* s = std::get_if<ObsCommand::SetScene>(&command.what)) {
      std::string scene = s->scene;
      r = co_await obs::set_program_scene(c, std::move(scene));
    } else if (auto* m = std::get_if<ObsCommand::SetMute>(&command.what)) {
      std::string input = m->input;
      r = co_await obs::set_input_mute(c, std::move(input), m->muted);
    } else if (auto* v = std::get_if<ObsCommand::SetSourceVisible>(&command.what)) {
      std::optional<json::value> find = json::value(json::object{{"sceneName", v->scene}, {"sourceName", v->source}});
      r = co_await obs::round_trip(c, "GetSceneItemId", std::move(find), 6s);
      if (r) {
        auto* item = r->is_object() ? r->as_object().if_contains("sceneItemId") : nullptr;
        if (!item || !item->is_number()) {
          r = std::unexpected(std::string("OBS gave no scene item id"));
        } else {
          std::optional<json::value> set = json::value(
              json::object{{"sceneName", v->scene}, {"sceneItemId", *item}, {"sceneItemEnabled", v->visible}});
          r = co_await obs::round_trip(c, "SetSceneItemEnabled", std::move(set), 6s);
        }
      }
    }
    if (r) reply({});
    else reply(std::unexpected(r.error()));
  }

  App& app_;
};

}  // namespace

std::shared_ptr<Platform> make_platform_impl(App& app) { return std::make_shared<PlatformImpl>(app); }

}  // namespace tessoray::plugins
