// How much room each part of the application-data folder takes, which folder a part opens,
// and clearing the pages' values or the plugins' stored data.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/appdata.hpp"

namespace tessoray::appdata {

inline constexpr const char* kCantClearText = "That can't be cleared.";
inline constexpr const char* kCantOpenPrefix = "Couldn't open the folder: ";

struct Usage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct PartUsage {
  std::string id;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct DataOverview {
  std::string folder;
  std::vector<PartUsage> parts;
  std::uint64_t total = 0;
  // A record: members in field order.
  boost::json::value to_json() const;
};

// The sub-folders the overview measures, in the order it reports them; "settings" follows.
const std::vector<std::string>& measured_folders();

// Files below `folder` and the sum of their listed sizes; links are counted, never followed.
Usage folder_usage(const std::filesystem::path& folder);
DataOverview measure_parts(const std::filesystem::path& app_data);

// The folder a part opens: its own sub-folder for a known part, else the app-data folder.
std::filesystem::path part_folder(const std::filesystem::path& app_data, const std::optional<std::string>& part);

// Deletes the value files ("values") or the plugin storage files ("plugin-data"); answers
// how many were deleted.
Result<std::uint64_t> clear_part(const std::filesystem::path& app_data, std::string_view part);

}  // namespace tessoray::appdata
