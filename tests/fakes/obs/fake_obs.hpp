// A stand-in for OBS Studio's obs-websocket 5 server on 127.0.0.1: the "obswebsocket.json"
// subprotocol, Hello with or without authentication, Identify/Identified, Reidentify,
// requests (op 6/7) and request batches (op 8/9), events (op 5) by each session's
// subscription mask, and the protocol's close codes, over a scripted OBS: scenes, inputs,
// outputs, statistics, screenshots and failures. Where OBS 29 was seen to differ from what its
// protocol suggests, the fake does as OBS did (an input removed off air stays until its scene
// is shown, a new scene goes to the end of the list).
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

class FakeObs {
 public:
  struct Input {
    std::string name;
    std::string kind;
    bool muted = false;
    boost::json::object settings;
  };
  struct Output {
    bool active = false;
    bool paused = false;
    bool reconnecting = false;
    std::uint64_t bytes = 0;
    double congestion = 0;
    std::string timecode = "00:00:00.000";
  };
  // A source placed in a scene.
  struct SceneItem {
    std::string source;
    std::int64_t id = 1;
    bool enabled = true;
    boost::json::object transform;
  };
  struct Failure {
    int code = 600;
    std::string comment;
  };

  FakeObs();
  ~FakeObs();

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:PORT
  HttpServer& server() { return server_; }

  // ---- script (any thread) ----
  void set_password(std::optional<std::string> password);
  void set_send_hello(bool send);            // false: accepts the upgrade, then stays silent
  void set_identify_reply(bool send);        // false: never answers an Identify
  void set_scenes(std::vector<std::string> in_display_order, std::string current);
  void set_inputs(std::vector<Input> inputs);
  void set_special(std::map<std::string, std::string> special);  // "mic1" -> input name
  void set_stream(Output o);
  void set_record(Output o);
  void set_screenshot(std::string image_data);
  void set_scene_items(const std::string& scene, std::vector<SceneItem> items);
  // Off: SaveReplayBuffer is refused as OBS refuses it (output not running, no comment).
  void set_replay_buffer(bool active);
  // The next requests of this type fail with the code and comment (until cleared).
  void fail(const std::string& type, Failure f);
  void clear_failure(const std::string& type);  // and a scripted answer
  // The next requests of this type succeed with this response data (until cleared).
  void answer(const std::string& type, boost::json::value data);
  // Requests of this type are never answered.
  void hold(const std::string& type, bool on = true);
  // Requests of this type are answered as OBS stood when they came, but only at release().
  void delay(const std::string& type, bool on = true);
  // Sends the delayed answers; `newest_first` sends them in the reverse order, as OBS 29,
  // which handles requests in parallel, may answer them.
  void release(bool newest_first = false);
  // Requests of this type wait unrun until run_deferred(): OBS 29 runs one connection's
  // requests in parallel, so of the changes in flight together any may run last.
  void defer(const std::string& type, bool on = true);
  // Runs the waiting requests, each with its change, its event and its answer; newest first
  // as OBS may run them, or in the order they came. Returns how many ran.
  std::size_t run_deferred(bool newest_first);
  // Requests of a deferred type that came and have not run.
  std::size_t deferred() const;

  // ---- what happened ----
  struct Received {
    std::string type;
    std::string id;
    std::optional<boost::json::value> data;  // none when requestData was absent
  };
  std::vector<Received> requests() const;
  std::size_t count(const std::string& type) const;
  std::vector<boost::json::object> identifies() const;    // op 1 data, in order
  std::vector<boost::json::object> reidentifies() const;  // op 3 data, in order
  std::string current_scene() const;
  std::optional<SceneItem> scene_item(const std::string& scene, const std::string& source) const;
  std::vector<SceneItem> scene_items(const std::string& scene) const;  // bottom first
  std::vector<std::string> scenes() const;                              // display order
  // GetVideoSettings' answer as it stands (1920×1080 base, 1280×720 at 30 fps at first).
  boost::json::object video_settings() const;
  // A profile parameter as SetProfileParameter left it (simple output, 2500 and 160 kbps at first).
  std::optional<std::string> profile_parameter(const std::string& category, const std::string& name) const;
  std::optional<Input> input(const std::string& name) const;
  std::size_t identified_sessions() const;
  // The subscription mask of the newest identified session.
  std::optional<std::uint64_t> subscriptions() const;

  // ---- driving ----
  // An event to every identified session whose mask holds `intent`.
  void emit(const std::string& type, boost::json::value data, std::uint64_t intent);
  // Changes the scene on air as the user would in OBS (and announces it).
  void switch_scene(const std::string& name);
  void set_mute(const std::string& input, bool muted);
  // Closes every session with this code (OBS quitting uses 1001 after ExitStarted).
  void close_all(int code, std::string reason = {});
  // What OBS 29 does some 50 ms before ExitStarted when it quits: removes every scene and
  // input, one event each, and has none left.
  void empty_for_exit();
  void drop_all();

  struct State;

 private:
  HttpServer server_;
  std::shared_ptr<State> st_;
};

}  // namespace tessoray::fakes
