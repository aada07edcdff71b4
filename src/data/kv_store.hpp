// The pages' key-value store: one file per key in the folder "data" of the application-data
// folder, the key and id rules, and the small text helpers the data commands share.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/appdata.hpp"

namespace tessoray::appdata {

inline constexpr std::size_t kMaxKeyLength = 100;
inline constexpr std::size_t kMaxValueBytes = 8 * 1024 * 1024;
// A new key is refused once the store folder holds this many entries.
inline constexpr std::size_t kMaxEntries = 800;
// Reading returns as many values as writing can keep, so no accepted value is ever dropped
// by a read, by the pages' copy-back or by a backup.
inline constexpr std::size_t kMaxReadValues = kMaxEntries;

inline constexpr const char* kBadKeyText = "That isn't one of Tessoray's own keys.";
inline constexpr const char* kTooBigText = "That is too big to keep.";
inline constexpr const char* kTooManyText = "Too many values kept.";

using Values = std::map<std::string, std::string>;

// "tyx." and at least one more character, at most 100 characters of [A-Za-z0-9._-], no "..".
bool is_valid_key(std::string_view key);
// 3 to 40 characters of [a-z0-9-], not starting or ending with "-", no "--".
bool is_valid_id(std::string_view id);

// One complete JSON value with nothing but white space after it.
bool is_json_text(std::string_view text);

// A file name split at its last ".": stem and extension; none when there is no ".".
struct NameParts {
  std::string stem;
  std::string ext;
};
std::optional<NameParts> split_name(std::string_view file_name);

// The key's value file: "<key>.json" for JSON text, "<key>.txt" otherwise.
std::string value_file_name(std::string_view key, std::string_view value);

std::filesystem::path store_dir(const std::filesystem::path& app_data);

// Saves bytes unchanged through a temporary of its own and a rename onto the target,
// creating the parent folders. Each call uses its own temporary name, so two writers of
// one target never share (or truncate) one temporary; a failed save removes its temporary.
Status save_via_tmp(const std::filesystem::path& target, std::string_view bytes);

Status write_value(const std::filesystem::path& app_data, std::string_view key, std::string_view value);
Status remove_value(const std::filesystem::path& app_data, std::string_view key);
// Every readable value, at most kMaxReadValues of them; never fails.
Values read_values(const std::filesystem::path& app_data);

// Number of entries the store folder lists; none when it can't be listed.
std::optional<std::size_t> count_entries(const std::filesystem::path& folder);

}  // namespace tessoray::appdata
