// The user's decisions about each plugin (plugins-state.json).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tessoray::plugins::manager {

struct InstalledFrom {
  std::string listing_id;
  std::string version;
  std::string publisher;
  bool verified = false;
  std::uint64_t installed_at = 0;
  bool operator==(const InstalledFrom&) const = default;
};

struct SavedPlugin {
  bool enabled = false;
  std::set<std::string> granted;
  std::set<std::string> denied;
  bool trace = false;
  std::optional<InstalledFrom> source;

  // Every id is either granted or denied (true for an empty list).
  bool all_decided(const std::vector<std::string>& ids) const;
  bool operator==(const SavedPlugin&) const = default;
};

using SavedPlugins = std::map<std::string, SavedPlugin>;

// The "source" member of a saved record and of a plugin's info: the record, or null.
boost::json::value installed_from_json(const std::optional<InstalledFrom>& source);

struct SavedRead {
  SavedPlugins plugins;
  // Records that were skipped, as "<id>: <reason>"; the others were kept.
  std::vector<std::string> skipped;
  // The text as a whole could not be read (not JSON, not an object, "plugins" not an object
  // or given twice). Nothing was read from it, and it must not be written over unseen.
  bool damaged = false;
  std::string error;
};

// Reads the text of plugins-state.json. A malformed record is skipped on its own; only a
// text that cannot be read as a whole gives an empty, damaged result.
SavedRead read_saved_plugins(std::string_view text);
// Reads the file: a missing file is an empty state; a file that exists but cannot be read
// is damaged.
SavedRead load_saved_plugins(const std::filesystem::path& file);

// The exact bytes of plugins-state.json for the map.
std::string saved_plugins_text(const SavedPlugins& plugins);

// Writes plugins-state.json safely (a temporary renamed over the file). When `damaged` is
// set, the unreadable file is first moved aside to "plugins-state.json.damaged" so that
// nothing it held is lost; `damaged` is cleared once that is done. The error is the
// system's description.
std::expected<void, std::string> write_saved_plugins(const std::filesystem::path& file, const SavedPlugins& plugins,
                                                     bool& damaged);

}  // namespace tessoray::plugins::manager
