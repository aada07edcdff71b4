// The OBS link: the shared picture of OBS (ObsState), the client that every part of the
// program talks to OBS through, the connection task and the refreshes.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "obs/store.hpp"
#include "util/clock.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::obs {

enum class ObsStatus { Disconnected, Connecting, Connected, Error };
const char* status_name(ObsStatus s);

struct ObsAudioInput {
  std::string name;
  std::string label;
  std::string kind;
  bool muted = false;
  bool operator==(const ObsAudioInput&) const = default;
};

struct ObsStats {
  double cpuPercent = 0, memoryMb = 0, fps = 0, renderMs = 0;
  std::uint64_t outputSkipped = 0, outputTotal = 0, renderSkipped = 0, renderTotal = 0;
  double diskFreeMb = 0;
};

struct ObsState {
  ObsStatus status = ObsStatus::Disconnected;
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  std::optional<std::string> error;
  std::optional<std::string> obsVersion;
  std::optional<std::string> websocketVersion;
  std::vector<std::string> scenes;
  std::optional<std::string> currentScene;
  bool streaming = false;
  bool streamReconnecting = false;
  std::optional<std::string> streamTimecode;
  bool recording = false;
  bool recordPaused = false;
  std::optional<std::string> recordTimecode;
  std::vector<ObsAudioInput> audio;
  std::optional<ObsStats> stats;
  std::optional<double> streamKbps;
  std::optional<double> streamCongestion;
  bool autoConnect = false;
  bool hasPassword = false;

  // Clears what OBS told us. The stream-reconnecting and record-paused flags go with the
  // rest, so a lost connection never leaves a stale "paused" or "reconnecting" behind.
  void clear_live();
};

// The record written to the pages, members in declared order.
boost::json::value state_json(const ObsState& s);
std::string state_json_text(const ObsState& s);

// Where the state goes when it changes, and what the plugins want.
class ObsSink {
 public:
  virtual ~ObsSink() = default;
  virtual void relay_state(const ObsState& s) = 0;
  virtual bool talking_wanted() = 0;
  virtual void emit_talking(const std::string& input, bool talking) = 0;
};

struct InputMeter {
  double db = -100.0;
  std::uint32_t loudCount = 0;
  std::optional<util::Clock::TimePoint> quietSince;
  bool talking = false;
};

struct MeterState {
  bool subscribed = false;
  std::map<std::string, InputMeter> inputs;
};

struct StreamSample {
  std::uint64_t bytes = 0;
  util::Clock::TimePoint at;
};

using RoundTripResult = std::expected<boost::json::value, std::string>;

struct Link;         // one identified connection's request path
class Answer;        // one request's answer
struct SessionTask;  // the running connection task

// The OBS link's client. Everything it shares between the connection's tasks, the
// refreshes and the commands sits behind its own lock; the lock is taken through the
// methods below and held for as long as the returned guard lives.
class ObsClient : public std::enable_shared_from_this<ObsClient> {
 public:
  ObsClient(App& app, std::shared_ptr<ObsSink> sink, std::shared_ptr<ObsStore> store, ObsSettings settings,
            bool has_password);
  ~ObsClient();

  App& app() const { return app_; }
  ObsSink* sink() const { return sink_.get(); }
  ObsStore& store() const { return *store_; }

  // Per field group, raised by every event or confirmed change; a refresh that started
  // before a raise leaves that group alone, so an older answer never hides a newer event.
  struct Versions {
    std::uint64_t scenes = 0, current = 0, stream = 0, record = 0, audio = 0;
    // A start or stop that OBS announced and has not finished: a status answer meanwhile
    // may still tell the state from before it, so the refresh leaves the output alone.
    bool streamSettling = false, recordSettling = false;
    // After an output's event, OBS's status answers may still tell the state from before it
    // for a moment: a status that disagrees with the event is believed only when two
    // refreshes in a row say so.
    bool streamHeard = false, recordHeard = false;
    int streamDisagreements = 0, recordDisagreements = 0;
    // OBS announced that it is closing: what it empties from here on is not a show's state.
    bool exiting = false;
    // When this connection's first statistics were taken: OBS measures its CPU use since the
    // previous GetStats, so a sample taken sooner than a second after it is not shown.
    std::optional<util::Clock::TimePoint> statsSince;
    // Scene switches and mutes (by input) sent and not answered yet: OBS runs a connection's
    // requests in parallel and may announce them out of order, so the last of a burst to be
    // answered reads OBS's value back.
    // (Each with whether more than one was in flight at once: OBS's events of a burst can
    // come in another order than it ran its requests, so a burst always reads back.)
    std::pair<std::uint64_t, bool> switchesInFlight{0, false};
    std::map<std::string, std::pair<std::uint64_t, bool>> mutesInFlight;
    // OBS sends its events from threads of its own, so an event of a burst can come even
    // after the burst's last answer and its read-back: until then on the app's clock, an
    // event of the scene on air (or of that input's mute) is checked by reading OBS's value.
    std::optional<util::Clock::TimePoint> sceneChecksUntil;
    std::map<std::string, util::Clock::TimePoint> muteChecksUntil;
  };
  struct LockedState {
    std::unique_lock<std::mutex> lock;
    ObsState& state;
    Versions& versions;
  };
  LockedState lock_state() { return {std::unique_lock(state_mu_), state_, versions_}; }
  // Held from taking a state to publish to handing it on, so that states published from
  // several threads at once are heard in the order they were taken (see publish_state).
  std::unique_lock<std::mutex> lock_publishing() { return std::unique_lock(publish_mu_); }

  // The connection: a new generation stops the running one; the running task; the request
  // path of the identified connection (none while not identified).
  std::uint64_t generation() const { return generation_.load(); }
  std::uint64_t next_generation() { return generation_.fetch_add(1) + 1; }
  void set_task(std::shared_ptr<SessionTask> task);
  std::shared_ptr<Link> link() const;
  void set_link(std::shared_ptr<Link> link);
  // Drops the request path only while it is still `link`.
  void clear_link(const std::shared_ptr<Link>& link);
  // Takes the running task and the request path out, for a stop.
  std::pair<std::shared_ptr<SessionTask>, std::shared_ptr<Link>> take_connection();
  // Request ids are a counter from "0", each used once.
  std::string next_request_id() { return std::to_string(request_counter_.fetch_add(1)); }

  // The audio meters and who wants them.
  struct LockedMeters {
    std::unique_lock<std::mutex> lock;
    MeterState& meters;
  };
  LockedMeters lock_meters() { return {std::unique_lock(meter_mu_), meters_}; }
  // Meters are subscribed until this wall time (ms) even without a plugin that wants them.
  void want_meters_until(std::int64_t ms) { meters_wanted_until_ = ms; }
  std::int64_t meters_wanted_until() const { return meters_wanted_until_.load(); }

  // The last sample of the stream's byte count, for its rate.
  struct LockedSample {
    std::unique_lock<std::mutex> lock;
    std::optional<StreamSample>& sample;
  };
  LockedSample lock_sample() { return {std::unique_lock(sample_mu_), sample_}; }

  // One periodic refresh at a time: true when this call may start one.
  bool begin_periodic_refresh() { return !refresh_running_.exchange(true); }
  void end_periodic_refresh() { refresh_running_ = false; }
  bool periodic_refresh_running() const { return refresh_running_.load(); }

 private:
  App& app_;
  std::shared_ptr<ObsSink> sink_;
  std::shared_ptr<ObsStore> store_;

  std::mutex state_mu_;
  std::mutex publish_mu_;
  ObsState state_;
  Versions versions_;

  mutable std::mutex link_mu_;
  std::shared_ptr<SessionTask> task_;
  std::shared_ptr<Link> requests_;

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> request_counter_{0};

  std::mutex meter_mu_;
  MeterState meters_;
  std::atomic<std::int64_t> meters_wanted_until_{0};
  std::mutex sample_mu_;
  std::optional<StreamSample> sample_;
  std::atomic<bool> refresh_running_{false};
};

ObsState snapshot_state(ObsClient& c);
// Requests of the current connection still waiting for OBS.
std::size_t waiting_requests(ObsClient& c);
void publish_state(ObsClient& c);

// One request to OBS through the identified connection, waiting up to `deadline` on the
// app's clock.
// (GCC 12: pass `data` as a named value moved in, never a temporary built in the co_await.)
boost::asio::awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                                   std::optional<boost::json::value> data,
                                                   util::Clock::Duration deadline);
// A request without data.
boost::asio::awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                                   util::Clock::Duration deadline);

// A request sent at once, in the caller's thread, and its answer awaited later: requests made
// one after the other from one thread (a plugin's) reach OBS in that order.
struct SentRequest {
  std::shared_ptr<Answer> answer;  // none: it could not be sent
  std::uint64_t audio_version = 0, current_version = 0;  // the state's versions when it was sent
  std::string failure;
  std::string target;  // the scene asked for
};
SentRequest send_request(ObsClient& c, std::string_view type, std::optional<boost::json::value> data,
                         util::Clock::Duration deadline);
boost::asio::awaitable<RoundTripResult> answer_of(SentRequest sent);

// The end of a burst whose events may come out of order: OBS's value is read and kept
// unless an event came between the question and the answer (that event is checked itself).
boost::asio::awaitable<void> read_back_scene(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> read_back_mute(std::shared_ptr<ObsClient> c, std::string input);
// How long after a burst its late events are checked.
inline constexpr util::Clock::Duration kBurstChecks = std::chrono::seconds(2);

bool valid_host(std::string_view host);
std::string trim(std::string_view s);

// Starts a connection and waits (up to 12 s) for its first outcome; returns a snapshot.
boost::asio::awaitable<ObsState> connect(std::shared_ptr<ObsClient> c, std::string host, std::uint16_t port,
                                         std::optional<std::string> password, bool retry);
// Ends the connection and turns auto-connect off; the settings save's failure is returned.
Status disconnect(ObsClient& c);
void stop_connection(ObsClient& c);

boost::asio::awaitable<RoundTripResult> set_program_scene(std::shared_ptr<ObsClient> c, std::string name);
boost::asio::awaitable<RoundTripResult> set_input_mute(std::shared_ptr<ObsClient> c, std::string input, bool muted);
// The same in two halves: the request goes out now, its answer is kept (or not) later.
SentRequest send_program_scene(ObsClient& c, const std::string& name);
boost::asio::awaitable<RoundTripResult> finish_program_scene(std::shared_ptr<ObsClient> c, SentRequest sent);
SentRequest send_input_mute(ObsClient& c, const std::string& input, bool muted);
boost::asio::awaitable<RoundTripResult> finish_input_mute(std::shared_ptr<ObsClient> c, SentRequest sent,
                                                          std::string input, bool muted);

// Refreshes.
enum class RefreshKind { Scenes, Inputs, All };
boost::asio::awaitable<void> refresh(std::shared_ptr<ObsClient> c, RefreshKind kind);
boost::asio::awaitable<void> refresh_all(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> refresh_scenes(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> refresh_inputs(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> refresh_outputs(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> refresh_stats(std::shared_ptr<ObsClient> c);
boost::asio::awaitable<void> refresh_tick(std::shared_ptr<ObsClient> c);

std::vector<std::string> scene_names(const boost::json::value& v);
struct InputLevel {
  std::string name;
  double db;
};
std::optional<InputLevel> input_levels(const boost::json::value& element);
void on_volume_meters(ObsClient& c, const boost::json::value& data);
// Every metered input's last level (`db`, null when not finite) and whether it hears talking,
// keyed by input name. Asking keeps the meters subscribed for 30 s more, so whoever reads the
// levels keeps them coming by asking again; nothing is sent to OBS from here.
boost::json::value levels_value(ObsClient& c);

}  // namespace tessoray::obs
