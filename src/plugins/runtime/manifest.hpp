// A plugin's plugin.json: the record, its reader, its rules, and the safe relative path rule.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::plugins::manager {

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::string main = "main.lua";
  std::uint32_t api = 1;
  std::vector<std::string> permissions;
  std::optional<std::string> homepage;
  std::vector<std::string> optional_permissions;
  bool library = false;
  std::vector<std::string> libraries;
};

inline std::string default_main() { return "main.lua"; }
// Position 0..11 of a known key; 12 for any other key (skipped with its value).
std::size_t manifest_field_index(std::string_view key);
std::expected<Manifest, std::string> read_manifest(std::string_view json_text);
std::expected<void, std::string> check_manifest(const Manifest& m);
std::expected<Manifest, std::string> read_plugin_folder(const std::filesystem::path& folder);
bool is_safe_relative_path(std::string_view text);

// The plugin id rule: 3-40 of a-z, 0-9 and single inner hyphens. Ids name folders, files
// and window labels, so device names that some file systems reserve are refused as well.
bool is_valid_id(std::string_view id);

// Canonical path of `rel` joined to `folder`, only when it exists and stays inside the
// folder once links are resolved.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& folder,
                                                    const std::filesystem::path& rel);
bool path_inside(const std::filesystem::path& canonical_folder, const std::filesystem::path& canonical_path);

}  // namespace tessoray::plugins::manager
