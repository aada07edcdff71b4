// Everything a plugin reaches outside its interpreter goes through this one interface, so
// that the runtime can be run headless against a fake and the app implements it once.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "live/records.hpp"

namespace tessoray::points {
// Declared but not defined, which is enough for the shared_ptr return types below; code that calls
// into a store must include its full definition.
class PointsStore;
class ViewerStore;
}  // namespace tessoray::points

namespace tessoray::plugins {

// A JSON value, or a failure text.
using Outcome = std::expected<boost::json::value, std::string>;

// An untouched object carries 0 for all four sizes, so an implementation of open_window has to
// cope with zeros as well as real sizes.
struct WindowOptions {
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
};

struct WindowCommand {
  struct Close {};
  struct Focus {};
  struct SetTitle {
    std::string title;
  };
  // The first alternative is the default, so a WindowCommand built without a value is a Close;
  // reordering the list would change that.
  std::variant<Close, Focus, SetTitle> what;
};

// Each alternative names its target by text and carries the wanted end state, not a toggle. A
// default-built command holds SetScene with an empty scene name.
struct ObsCommand {
  struct SetScene {
    std::string scene;
  };
  struct SetMute {
    std::string input;
    // Has no initializer, unlike the fields of the structs around it, so give it a value whenever
    // a SetMute is created; `visible` below needs the same care.
    bool muted;
  };
  struct SetSourceVisible {
    std::string scene, source;
    bool visible;
  };
  std::variant<SetScene, SetMute, SetSourceVisible> what;
};

struct PluginHttpRequest {
  std::string method = "GET";
  std::string url;
  // A list of pairs keeps the order of the headers and lets a name occur more than once, which a
  // map would not.
  std::vector<std::pair<std::string, std::string>> headers;
  // Optional, so that a request without a body can be told from one whose body is empty.
  std::optional<std::string> body;
  // In milliseconds: the default of 15000 is 15 seconds.
  std::uint32_t timeout_ms = 15000;
};

// The defaults describe a failed exchange (status 0, not ok), so an implementation must fill in
// both on success.
struct PluginHttpAnswer {
  std::uint16_t status = 0;
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> error;
};

// One-shot replies; each is answered exactly once, from any thread.
using CallbackReply = std::function<void(Outcome)>;
using ObsReply = std::function<void(Outcome)>;
using CommandReply = std::function<void(std::expected<void, std::string>)>;
using HttpReply = std::function<void(PluginHttpAnswer)>;

// Methods that take a reply return nothing and deliver their result through it, possibly on
// another thread, so whatever the reply captures must outlive the call. The others hand their
// result straight back to the caller.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual void emit(const std::string& event, const boost::json::value& payload) = 0;
  // The plugin and key together name the window, and window_command takes the same pair to address
  // it later. Failure to open comes back as text, whereas window_command reports nothing.
  virtual std::expected<void, std::string> open_window(const std::string& plugin, const std::string& key,
                                                       const WindowOptions& options) = 0;
  virtual void window_command(const std::string& plugin, const std::string& key, const WindowCommand& cmd) = 0;
  // Copies of the newest `limit` chat messages of the followed streams (or of one), oldest
  // first; and copies of every followed stream's state, in follow order.
  virtual std::vector<live::ChatMessage> live_chat_snapshot(std::size_t limit,
                                                            const std::optional<std::string>& stream) = 0;
  virtual std::vector<live::LiveState> live_streams() = 0;
  virtual void http_request(PluginHttpRequest request, HttpReply reply) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& address) = 0;
  virtual boost::json::value app_info() = 0;
  virtual std::filesystem::path plugin_data_folder() = 0;
  virtual boost::json::value obs_state() = 0;
  virtual void obs_command(ObsCommand command, CommandReply reply) = 0;
  virtual boost::json::value app_data(const std::string& kind) = 0;
  // The open-ended counterpart of obs_command: the request is named by text with optional JSON
  // data, and the reply carries a JSON value rather than bare success.
  virtual void obs_request(const std::string& type, std::optional<boost::json::value> data, ObsReply reply) = 0;
  virtual std::optional<std::string> secret_get(const std::string& user) = 0;
  // `value` may be absent, which an implementation must keep apart from an empty text.
  virtual std::expected<void, std::string> secret_set(const std::string& user,
                                                      const std::optional<std::string>& value) = 0;
  virtual std::optional<std::string> overlay_server() = 0;
  virtual boost::json::value pc_info(const std::string& section) = 0;
  virtual void keep_awake(const std::string& requester, bool on) = 0;
  virtual void ping(const std::string& target, CallbackReply reply) = 0;
  virtual boost::json::value obs_meters() = 0;
  virtual std::expected<std::uint32_t, std::string> hotkeys(const std::string& plugin, const std::string& name,
                                                            const std::string& keys, bool on) = 0;
  virtual void device_request(const std::string& plugin, const std::string& op, boost::json::value args,
                              CallbackReply reply) = 0;
  virtual boost::json::value midi_devices(const std::string& kind) = 0;
  virtual std::expected<void, std::string> set_listening(const std::string& plugin, const std::string& name,
                                                         const std::string& kind, const boost::json::value& value) = 0;
  // Takes no name, unlike set_listening, so it can only address a plugin's listening as a whole.
  virtual void stop_listening(const std::string& plugin) = 0;
  // The caller shares ownership, so a store stays alive while a returned pointer is held.
  virtual std::shared_ptr<points::PointsStore> points_store() = 0;
  virtual std::shared_ptr<points::ViewerStore> viewers_store() = 0;
};

}  // namespace tessoray::plugins
