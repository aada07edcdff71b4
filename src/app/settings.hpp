// The user's settings: the record kept in "settings.json", how the file is read at start,
// the one routine that changes and saves them, and the four commands of the pages.
#pragma once
#include <boost/json/fwd.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/appdata.hpp"

namespace tessoray {

struct App;

struct AppSettings {
  bool autoUpdate = true;
  std::string channel = "stable";
  bool gpu = true;
  bool captureHidden = false;

  // The record as a JSON object with the members in declaration order.
  boost::json::value to_json() const;
  bool operator==(const AppSettings&) const = default;
};

// A change to the settings: absent and null members both leave a setting as it is.
struct SettingsPatch {
  std::optional<bool> autoUpdate;
  std::optional<std::string> channel;
  std::optional<bool> gpu;
  std::optional<bool> captureHidden;

  static std::expected<SettingsPatch, std::string> from_json(const boost::json::value& v);
};

class SettingsCell;
namespace settings {
Result<AppSettings> save_to(SettingsCell& cell, const std::filesystem::path& path, const SettingsPatch& patch);
}

// The settings and their lock, as AppState holds them. The lock is held by `save` across
// the file write, so a reader never sees a value the file does not hold.
class SettingsCell {
 public:
  SettingsCell() = default;
  explicit SettingsCell(AppSettings s, std::optional<std::string> unreadable = std::nullopt)
      : value_(std::move(s)), unreadable_(std::move(unreadable)) {}
  AppSettings get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  // Sets the value read at start; changes afterwards go through settings::save.
  void load(AppSettings s) {
    std::lock_guard l(mu_);
    value_ = std::move(s);
  }

 private:
  friend Result<AppSettings> settings::save_to(SettingsCell&, const std::filesystem::path&, const SettingsPatch&);
  mutable std::mutex mu_;
  AppSettings value_;
  // Why the file found at start could not be read; the first save moves that file aside.
  std::optional<std::string> unreadable_;
};

namespace settings {

inline constexpr const char* kChannelError = "The update channel must be stable or beta.";

std::string default_channel();
bool valid_channel(std::string_view channel);

// "settings.json" in the application-data folder.
std::filesystem::path settings_path(App& app);

// The reading rules: defaults for anything that is not a well-formed record; a channel
// other than "stable" or "beta" becomes "stable".
AppSettings parse_settings(std::string_view bytes);
// A settings file larger than this is not settings.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;

struct SettingsLoad {
  AppSettings settings;
  // Why a file that is there could not be read (its settings are then the defaults); none
  // when it read, or when there is no file.
  std::optional<std::string> unreadable;
};
// Reads the file with the rules of parse_settings, and says when a file that is there is
// not settings.
SettingsLoad load_settings(const std::filesystem::path& path);
// Reads the file; a file that can't be read gives the defaults.
AppSettings read_settings(const std::filesystem::path& path);

// The exact text saved as "settings.json".
std::string file_text(const AppSettings& s);

// Applies the patch, saves the file and only then changes the settings in memory. When the
// file found at start could not be read, it is first moved to "settings.json.damaged" (a
// line on standard error says so); a save that can't move it aside fails and writes nothing.
Result<AppSettings> save(App& app, const SettingsPatch& patch);
// `save_to` (declared above) does the same on a cell and a file path.

// Capture hiding of one window. This desktop offers no way to keep a window out of screen
// captures, so the stand-in reports that; an area that can do better replaces it.
using CaptureProtector = std::function<Status(App&, const std::string& label, bool on)>;
void set_capture_protector(App& app, CaptureProtector fn);
// Sets the capture protection of every open window; a window that can't change writes a
// line to standard error and the others still change.
void apply_capture_to_windows(App& app, bool on);
// The same, for one window (used when a window is made after start).
void apply_capture_to_window(App& app, const std::string& label, bool on);

}  // namespace settings

// The capture-hiding services under the names the windows' code uses.
namespace privacy {
// Hides the window from screen capture when the "captureHidden" setting is on; does
// nothing when it is off.
void apply_capture_hidden(App& app, const std::string& label);
// Sets the window's capture protection; a refusal is written to standard error as
// "[privacy] could not change capture for <label>: <error>".
void log_capture_error(App& app, const std::string& label, bool on);
}  // namespace privacy
}  // namespace tessoray
