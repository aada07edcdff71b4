// The app's `Platform` is put together from parts: each area that owns some of its operations
// fills their slots from a file in its own folder, registered with TESSORAY_PLATFORM_PART, and
// the app's Platform (platform_impl.cpp) forwards every operation to its slot. An operation
// whose slot no area fills answers as not available yet. So the Platform includes no area,
// and an area that comes later adds a file of its own instead of editing the plugins' folder.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/runtime/platform.hpp"

namespace tessoray {
struct App;
}

namespace tessoray::plugins {

// One slot per operation of `Platform`, in its order. The app's own operations (events to
// the pages, its identity and folders) are the Platform's, and have no slot.
struct PlatformParts {
  std::function<std::expected<void, std::string>(const std::string& plugin, const std::string& key,
                                                 const WindowOptions& options)>
      open_window;
  std::function<void(const std::string& plugin, const std::string& key, const WindowCommand& cmd)> window_command;
  std::function<std::vector<live::ChatMessage>(std::size_t limit, const std::optional<std::string>& stream)>
      live_chat_snapshot;
  std::function<std::vector<live::LiveState>()> live_streams;
  std::function<void(PluginHttpRequest request, HttpReply reply)> http_request;
  std::function<std::expected<void, std::string>(const std::string& address)> open_url;
  std::function<boost::json::value()> obs_state;
  std::function<void(ObsCommand command, CommandReply reply)> obs_command;
  std::function<boost::json::value(const std::string& kind)> app_data;
  std::function<void(const std::string& type, std::optional<boost::json::value> data, ObsReply reply)> obs_request;
  std::function<std::optional<std::string>(const std::string& user)> secret_get;
  std::function<std::expected<void, std::string>(const std::string& user, const std::optional<std::string>& value)>
      secret_set;
  std::function<std::optional<std::string>()> overlay_server;
  std::function<boost::json::value(const std::string& section)> pc_info;
  std::function<void(const std::string& requester, bool on)> keep_awake;
  std::function<void(const std::string& target, CallbackReply reply)> ping;
  std::function<boost::json::value()> obs_meters;
  std::function<std::expected<std::uint32_t, std::string>(const std::string& plugin, const std::string& name,
                                                          const std::string& keys, bool on)>
      hotkeys;
  std::function<void(const std::string& plugin, const std::string& op, boost::json::value args, CallbackReply reply)>
      device_request;
  std::function<boost::json::value(const std::string& kind)> midi_devices;
  std::function<std::expected<void, std::string>(const std::string& plugin, const std::string& name,
                                                 const std::string& kind, const boost::json::value& value)>
      set_listening;
  std::function<void(const std::string& plugin)> stop_listening;
  std::function<std::shared_ptr<points::PointsStore>()> points_store;
  std::function<std::shared_ptr<points::ViewerStore>()> viewers_store;
};

// Fills the slots an area owns, for one app. The slots may keep `app`: the Platform lives
// no longer than the app.
using PlatformPartFiller = void (*)(App& app, PlatformParts& parts);
bool register_platform_part(const char* area, PlatformPartFiller fill);
// What a program that hosts the core puts in place of areas' operations (the headless
// runner's test network, a test's): it fills after every area has, so it may replace their
// slots. Registered before any app is made.
bool register_platform_override(const char* name, PlatformPartFiller fill);
// Every registered area's slots, then every override's, filled for `app`.
PlatformParts platform_parts(App& app);

#define TESSORAY_PLATFORM_PART_JOIN_(a, b) a##b
#define TESSORAY_PLATFORM_PART_JOIN(a, b) TESSORAY_PLATFORM_PART_JOIN_(a, b)
#define TESSORAY_PLATFORM_PART(area, fn)                                                               \
  [[maybe_unused]] static const bool TESSORAY_PLATFORM_PART_JOIN(tessoray_platform_part_, __LINE__) = \
      ::tessoray::plugins::register_platform_part(area, fn)

}  // namespace tessoray::plugins
