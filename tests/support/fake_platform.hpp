// A Platform for tests and the headless host: records what plugins ask for, answers the
// asynchronous operations with a refusal at once, and keeps plugin data in a given folder.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "plugins/runtime/platform.hpp"

namespace tessoray::plugins {

class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(std::filesystem::path data_folder) : data_(std::move(data_folder)) {}

  struct Emitted {
    std::string event;
    boost::json::value payload;
  };
  std::vector<Emitted> emitted() const {
    std::lock_guard l(mu_);
    return emitted_;
  }
  std::vector<std::pair<std::string, bool>> keep_awake_calls() const {
    std::lock_guard l(mu_);
    return keep_awake_;
  }
  std::vector<std::string> stop_listening_calls() const {
    std::lock_guard l(mu_);
    return stop_listening_;
  }
  // When set, emits are not recorded (benches).
  void set_record_emits(bool on) {
    std::lock_guard l(mu_);
    record_ = on;
  }

  // Runs on the emitting thread for every emit, before it is recorded (benches that
  // measure up to the event written as text).
  void set_on_emit(std::function<void(const std::string&, const boost::json::value&)> fn) {
    std::lock_guard l(mu_);
    on_emit_ = std::move(fn);
  }

  void emit(const std::string& event, const boost::json::value& payload) override {
    {
      std::lock_guard l(mu_);
      if (on_emit_) on_emit_(event, payload);
      if (record_) emitted_.push_back({event, payload});
    }
    cv_.notify_all();
  }
  // Waits (real time, at most `timeout`) until `pred` holds for what was emitted so far;
  // every console line and the end of a run emit, so tests wait on these instead of sleeping.
  bool wait_emitted(const std::function<bool(const std::vector<Emitted>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(emitted_); });
  }
  // What plugins asked of windows: "open" (with its options), "close", "focus" or "title"
  // (with the title).
  struct WindowCall {
    std::string what, plugin, key;
    WindowOptions options;
    std::string title;
  };
  // Windows open (and are recorded) once this is called; with a text, opens fail with it.
  void open_windows(std::optional<std::string> refusal = std::nullopt) {
    std::lock_guard l(mu_);
    windows_ = true;
    window_refusal_ = std::move(refusal);
  }
  std::vector<WindowCall> window_calls() const {
    std::lock_guard l(mu_);
    return window_calls_;
  }
  std::expected<void, std::string> open_window(const std::string& plugin, const std::string& key,
                                               const WindowOptions& o) override {
    std::lock_guard l(mu_);
    if (!windows_) return std::unexpected("there are no windows here");
    window_calls_.push_back({"open", plugin, key, o, {}});
    if (window_refusal_) return std::unexpected(*window_refusal_);
    return {};
  }
  void window_command(const std::string& plugin, const std::string& key, const WindowCommand& cmd) override {
    std::lock_guard l(mu_);
    if (!windows_) return;
    WindowCall c{"close", plugin, key, {}, {}};
    if (std::holds_alternative<WindowCommand::Focus>(cmd.what)) c.what = "focus";
    if (auto* t = std::get_if<WindowCommand::SetTitle>(&cmd.what)) {
      c.what = "title";
      c.title = t->title;
    }
    window_calls_.push_back(std::move(c));
  }
  // The recent chat and the followed streams that the live operations answer.
  void set_live(std::vector<live::ChatMessage> chat, std::vector<live::LiveState> streams) {
    std::lock_guard l(mu_);
    chat_ = std::move(chat);
    streams_ = std::move(streams);
  }
  std::vector<live::ChatMessage> live_chat_snapshot(std::size_t limit,
                                                    const std::optional<std::string>& stream) override {
    std::lock_guard l(mu_);
    std::vector<live::ChatMessage> out;
    for (auto& m : chat_)
      if (!stream || m.streamId == *stream) out.push_back(m);
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ts < b.ts; });
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
  }
  std::vector<live::LiveState> live_streams() override {
    std::lock_guard l(mu_);
    ++live_streams_reads_;
    return streams_;
  }
  // How many times the followed streams were read (each read copies every stream's state).
  std::size_t live_streams_reads() {
    std::lock_guard l(mu_);
    return live_streams_reads_;
  }
  // Every request handed over is kept; while held, their replies wait for release_http.
  void http_request(PluginHttpRequest request, HttpReply reply) override {
    {
      std::lock_guard l(mu_);
      http_requests_.push_back(std::move(request));
      if (hold_http_) {
        held_http_.push_back(std::move(reply));
        return;
      }
    }
    PluginHttpAnswer a;
    a.error = "couldn't reach it";
    reply(std::move(a));
  }
  std::vector<PluginHttpRequest> http_requests() const {
    std::lock_guard l(mu_);
    return http_requests_;
  }
  void hold_http(bool on) {
    std::lock_guard l(mu_);
    hold_http_ = on;
  }
  // Answers every held request with `answer`; returns how many.
  std::size_t release_http(const PluginHttpAnswer& answer) {
    std::vector<HttpReply> held;
    {
      std::lock_guard l(mu_);
      held.swap(held_http_);
    }
    for (auto& r : held) r(answer);
    return held.size();
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  boost::json::value app_info() override {
    return boost::json::object{{"version", "0.0.0-test"}, {"platform", "linux"}, {"debug", false}};
  }
  std::filesystem::path plugin_data_folder() override { return data_; }
  void set_obs_state(boost::json::value v) {
    std::lock_guard l(mu_);
    obs_state_ = std::move(v);
  }
  void set_obs_meters(boost::json::value v) {
    std::lock_guard l(mu_);
    obs_meters_ = std::move(v);
  }
  boost::json::value obs_state() override {
    std::lock_guard l(mu_);
    return obs_state_;
  }
  void obs_command(ObsCommand, CommandReply reply) override { reply(std::unexpected("OBS isn't set up yet.")); }
  // The values the pages would have pushed, by kind.
  void set_app_data(const std::string& kind, boost::json::value v) {
    std::lock_guard l(mu_);
    app_data_[kind] = std::move(v);
  }
  boost::json::value app_data(const std::string& kind) override {
    std::lock_guard l(mu_);
    auto it = app_data_.find(kind);
    return it == app_data_.end() ? boost::json::value(nullptr) : it->second;
  }
  void obs_request(const std::string& type, std::optional<boost::json::value> data, ObsReply reply) override {
    if (hold(Held{"obs", type, data ? std::move(*data) : boost::json::value(nullptr), reply})) return;
    reply(std::unexpected("OBS isn't set up yet."));
  }
  std::optional<std::string> secret_get(const std::string& user) override {
    std::lock_guard l(mu_);
    auto it = secrets_.find(user);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> secret_set(const std::string& user, const std::optional<std::string>& v) override {
    std::lock_guard l(mu_);
    if (v) secrets_[user] = *v;
    else secrets_.erase(user);
    return {};
  }
  std::optional<std::string> overlay_server() override {
    std::lock_guard l(mu_);
    return overlay_base_;
  }
  void set_overlay_server(std::optional<std::string> base) {
    std::lock_guard l(mu_);
    overlay_base_ = std::move(base);
  }
  // What pc_info answers per section (null for the others).
  void set_pc_info(const std::string& section, boost::json::value v) {
    std::lock_guard l(mu_);
    pc_info_[section] = std::move(v);
  }
  boost::json::value pc_info(const std::string& section) override {
    std::lock_guard l(mu_);
    auto it = pc_info_.find(section);
    return it == pc_info_.end() ? boost::json::value(nullptr) : it->second;
  }
  void keep_awake(const std::string& who, bool on) override {
    std::lock_guard l(mu_);
    keep_awake_.emplace_back(who, on);
  }
  // A request the platform holds instead of answering at once (see hold_requests).
  struct Held {
    std::string kind;  // "ping", "device" or "obs"
    std::string name;  // the target, the operation or the OBS request type
    boost::json::value args;
    std::function<void(Outcome)> reply;
  };
  // When on, pings, device requests and OBS requests wait in held() for the test to answer.
  void hold_requests(bool on) {
    std::lock_guard l(mu_);
    hold_ = on;
  }
  std::vector<Held> take_held() {
    std::lock_guard l(mu_);
    return std::exchange(held_, {});
  }
  std::size_t held_count() {
    std::lock_guard l(mu_);
    return held_.size();
  }
  void ping(const std::string& target, CallbackReply reply) override {
    if (hold(Held{"ping", target, nullptr, reply})) return;
    reply(std::unexpected("couldn't reach it"));
  }
  boost::json::value obs_meters() override {
    std::lock_guard l(mu_);
    return obs_meters_;
  }
  std::expected<std::uint32_t, std::string> hotkeys(const std::string& plugin, const std::string& name,
                                                    const std::string& keys, bool on) override {
    std::function<std::expected<std::uint32_t, std::string>(const std::string&, const std::string&, const std::string&, bool)> fn;
    {
      std::lock_guard l(mu_);
      fn = hotkeys_fn_;
    }
    if (fn) return fn(plugin, name, keys, on);
    return std::unexpected("hotkeys aren't available here");
  }
  // What hotkeys answers (plugin, name, keys, on); none refuses every call.
  void set_hotkeys(std::function<std::expected<std::uint32_t, std::string>(const std::string&, const std::string&,
                                                                           const std::string&, bool)> fn) {
    std::lock_guard l(mu_);
    hotkeys_fn_ = std::move(fn);
  }
  void device_request(const std::string&, const std::string& op, boost::json::value args,
                      CallbackReply reply) override {
    if (hold(Held{"device", op, std::move(args), reply})) return;
    reply(std::unexpected("devices aren't available here"));
  }
  boost::json::value midi_devices(const std::string& kind) override {
    std::lock_guard l(mu_);
    auto it = devices_.find(kind);
    return it == devices_.end() ? boost::json::value(boost::json::array{}) : it->second;
  }
  // What midi_devices answers for `kind` ("lights", "midi").
  void set_devices(const std::string& kind, boost::json::value v) {
    std::lock_guard l(mu_);
    devices_[kind] = std::move(v);
  }
  std::expected<void, std::string> set_listening(const std::string& plugin, const std::string& name,
                                                 const std::string& kind, const boost::json::value& value) override {
    std::function<std::expected<void, std::string>(const std::string&, const std::string&, const std::string&,
                                                   const boost::json::value&)> fn;
    {
      std::lock_guard l(mu_);
      fn = listening_fn_;
    }
    if (fn) return fn(plugin, name, kind, value);
    return std::unexpected("listening isn't available here");
  }
  // What set_listening answers (plugin, name, kind, value); none refuses every call.
  void set_listening_answer(std::function<std::expected<void, std::string>(const std::string&, const std::string&,
                                                                           const std::string&, const boost::json::value&)> fn) {
    std::lock_guard l(mu_);
    listening_fn_ = std::move(fn);
  }
  void stop_listening(const std::string& plugin) override {
    std::lock_guard l(mu_);
    stop_listening_.push_back(plugin);
  }
  std::shared_ptr<points::PointsStore> points_store() override {
    std::lock_guard l(mu_);
    return points_;
  }
  std::shared_ptr<points::ViewerStore> viewers_store() override {
    std::lock_guard l(mu_);
    return viewers_;
  }
  // The books the points and viewers tables work on (none unless a test gives them).
  void set_books(std::shared_ptr<points::PointsStore> p, std::shared_ptr<points::ViewerStore> v) {
    std::lock_guard l(mu_);
    points_ = std::move(p);
    viewers_ = std::move(v);
  }

 private:
  bool hold(Held h) {
    {
      std::lock_guard l(mu_);
      if (!hold_) return false;
      held_.push_back(std::move(h));
    }
    cv_.notify_all();
    return true;
  }
  std::map<std::string, boost::json::value> devices_;
  mutable std::mutex mu_;
  std::function<std::expected<std::uint32_t, std::string>(const std::string&, const std::string&, const std::string&, bool)> hotkeys_fn_;
  std::function<void(const std::string&, const boost::json::value&)> on_emit_;
  bool hold_ = false;
  std::vector<Held> held_;
  std::map<std::string, boost::json::value> pc_info_;
  boost::json::value obs_state_ = boost::json::object{{"connected", false}};
  boost::json::value obs_meters_ = nullptr;
  std::vector<live::ChatMessage> chat_;
  std::vector<live::LiveState> streams_;
  std::size_t live_streams_reads_ = 0;
  std::condition_variable cv_;
  std::filesystem::path data_;
  bool record_ = true;
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::string, bool>> keep_awake_;
  std::vector<std::string> stop_listening_;
  std::function<std::expected<void, std::string>(const std::string&, const std::string&, const std::string&,
                                                 const boost::json::value&)> listening_fn_;
  std::map<std::string, std::string> secrets_;
  std::optional<std::string> overlay_base_;
  std::shared_ptr<points::PointsStore> points_;
  std::shared_ptr<points::ViewerStore> viewers_;
  std::map<std::string, boost::json::value> app_data_;
  std::vector<PluginHttpRequest> http_requests_;
  bool hold_http_ = false;
  std::vector<HttpReply> held_http_;
  bool windows_ = false;
  std::optional<std::string> window_refusal_;
  std::vector<WindowCall> window_calls_;
};

}  // namespace tessoray::plugins
