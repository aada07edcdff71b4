// The record of the version each plugin last ran with (plugin-data/.versions.json), written
// by each run as it starts.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tessoray::plugins::manager {

// Records `version` as the version plugin `id` now runs with in the folder's .versions.json
// and returns the version it ran with before when that differs. Serialised across every
// plugin thread of the process and saved through a temporary file, so concurrent starts
// never lose each other's entries or leave a half-written file.
std::optional<std::string> record_plugin_version(const std::filesystem::path& data_folder, const std::string& id,
                                                 const std::string& version);

}  // namespace tessoray::plugins::manager
