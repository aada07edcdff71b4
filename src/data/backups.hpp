// Backups: one compact JSON file per backup in the folder "backups", holding every value of
// the pages' store and every plugin storage file; listing, pruning and restoring them.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/kv_store.hpp"

namespace tessoray::appdata {

inline constexpr std::size_t kKeepAuto = 7;
inline constexpr std::size_t kKeepManual = 20;

inline constexpr const char* kNotBackupText = "That isn't one of Tessoray's backups.";
inline constexpr const char* kCantReadBackupText = "That backup can't be read.";
inline constexpr const char* kDamagedBackupText = "That backup is damaged.";

struct BackupInfo {
  std::string name;
  std::uint64_t at = 0;
  std::uint64_t bytes = 0;
  bool is_auto = false;
  // A record: "name", "at", "bytes", "auto" in that order.
  boost::json::value to_json() const;
};

struct BackupName {
  bool is_auto = false;
  std::uint64_t at = 0;
};

std::filesystem::path backups_dir(const std::filesystem::path& app_data);
// "tessoray-" + "auto"|"backup" + "-" + decimal milliseconds + ".json".
std::optional<BackupName> parse_backup_name(std::string_view name);
std::string backup_file_name(bool is_auto, std::uint64_t at);
std::optional<BackupInfo> backup_entry(const std::filesystem::directory_entry& entry);
// Newest first; equal times keep the listing's order. Never fails.
std::vector<BackupInfo> list_backups(const std::filesystem::path& app_data);
// Every plugin storage file: plugin id -> the file's whole text.
Values read_plugin_files(const std::filesystem::path& app_data);

// Writes a new backup taken at `now_ms` and prunes old ones of its kind. A backup never
// replaces an existing file: when the name for `now_ms` is taken (two backups of one kind
// in one millisecond), the next free millisecond names it.
Result<BackupInfo> export_backup(const std::filesystem::path& app_data, bool is_auto, std::string_view version,
                                 std::int64_t now_ms);

// Writes a backup's values and plugin files back; answers the values written. The whole
// backup is checked first, so a refusal that can be known in advance writes nothing. A plugin
// file is brought back only when the plugin storage reader accepts it.
Result<Values> restore_backup(const std::filesystem::path& app_data, std::string_view name);

}  // namespace tessoray::appdata
