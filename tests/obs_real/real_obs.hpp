// The real OBS Studio for the tests: one OBS process with a configuration folder of its own
// (global settings with the WebSocket server on a free port behind a password, a profile, and
// the scene collection the test writes), started under the test's own X screen and PulseAudio
// server (isolate.sh --display --sound) with Mesa's software renderer, and ended by its
// process id. A steady tone into a null sink gives its audio inputs something to meter.
#pragma once
#include <sys/types.h>

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessoray::test {

class RealObs {
 public:
  struct Options {
    std::string password = "tessoray-obs-test";
    // The scene collection OBS loads ("Tessoray"), as OBS writes it.
    std::string collection;
  };

  // Why OBS can't run here, in one sentence, or none.
  static std::optional<std::string> unavailable();

  explicit RealObs(Options options);
  ~RealObs();
  RealObs(const RealObs&) = delete;
  RealObs& operator=(const RealObs&) = delete;

  // Starts OBS (again, on the same port and folder) and returns once its WebSocket server
  // takes connections; the failure's sentence with the end of OBS's log otherwise.
  std::optional<std::string> start();
  // Closes OBS's main window: OBS quits as from its menu (ExitStarted, then the close of
  // every connection); waits for its end.
  void quit();
  // SIGKILL: OBS vanishes without a word; waits for its end.
  void kill();
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return options_.password; }
  // Another password for the next start (OBS's settings are written again).
  void set_password(std::string password);
  const std::filesystem::path& folder() const { return root_; }
  std::string log_tail(std::size_t bytes = 4000) const;

 private:
  void write_config();
  void reap(int signal);
  bool close_window();
  void end_session_bus();

  Options options_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// A PulseAudio null sink of the test's sound server, its monitor the source OBS records, and a
// steady sine played into it (sox) while the tone lives.
class SteadyTone {
 public:
  SteadyTone(std::string sink, double frequency = 440, double amplitude = 0.5);
  ~SteadyTone();
  SteadyTone(const SteadyTone&) = delete;
  SteadyTone& operator=(const SteadyTone&) = delete;
  bool ok() const { return player_ > 0; }
  std::string monitor() const { return sink_ + ".monitor"; }

 private:
  std::string sink_;
  std::string module_;
  pid_t player_ = -1;
};

// Asks the main window of process `pid` to close; false when it has none on the screen.
bool close_main_window(pid_t pid);

// A scene collection as OBS 29 saves it: inputs (the mixer's microphone among them when
// `mic` names one), scenes in the order OBS shows them, each with its items, and the scripts
// (Lua files) OBS runs with it.
struct ObsInput {
  std::string name;
  std::string kind;
  std::string settings_json = "{}";
};
struct ObsScene {
  std::string name;
  std::vector<std::string> items;
};
std::string collection_json(const std::vector<ObsScene>& scenes, const std::string& current,
                            const std::vector<ObsInput>& inputs, const std::optional<ObsInput>& mic = {},
                            const std::vector<std::string>& scripts = {});

// obs-websocket-js (js/peer.mjs) makes the requests on a connection of its own, in order, and
// gives their answers: {"ok":true,"data":…} or {"ok":false,"code":…,"error":…} each. Without
// its packages (npm ci in bench/obs_websocket_js) or Node.js, every answer says so.
boost::json::array peer(const RealObs& obs, const std::vector<std::pair<std::string, boost::json::object>>& requests);

}  // namespace tessoray::test
