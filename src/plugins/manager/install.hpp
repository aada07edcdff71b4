// Plugin packages: the file-set rules, installing and updating a plugin from a package,
// packaging an installed plugin, and the node editor's read and save.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manager/manager.hpp"

namespace tessoray::plugins::manager {

struct PackageFile {
  std::string path;
  std::string content;
};

struct InstallPackage {
  std::string id;
  std::string version;
  std::string listing_id;
  std::string publisher;
  bool verified = false;
  std::vector<PackageFile> files;
};

struct PackageListing {
  std::vector<PackageFile> files;
  std::vector<std::string> skipped;
};

inline constexpr std::size_t kMaxPackageFiles = 64;
inline constexpr std::size_t kMaxPackageBytes = 1'048'576;

std::optional<std::string> check_plugin_path(std::string_view path);
std::optional<std::string> check_plugin_files(const std::vector<PackageFile>& files);

// For tests: called before each step of the file work ("write <path>", "sdk", "swap");
// a text makes that step fail with it.
using InstallFault = std::function<std::optional<std::string>(std::string_view step)>;

std::expected<PluginInfo, std::string> install_plugin(PluginManager& m, const InstallPackage& package,
                                                     const InstallFault& fault = {});
std::expected<PackageListing, std::string> package_plugin(PluginManager& m, const std::string& id);

// The text files of a plugin folder (see the path rules), depth-first in name order.
std::expected<void, std::string> list_plugin_files(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder, int depth,
                                                   std::vector<PackageFile>& files,
                                                   std::vector<std::string>& skipped);

std::optional<std::string> read_nodes(PluginManager& m, const std::string& id);
// Over an existing plugin the files are written beside the old ones and swapped in only when
// all are written; `fault` as for installs ("folder" before a new plugin's folder is made,
// "write <path>", "sdk" for a new folder, "swap").
std::expected<PluginInfo, std::string> save_nodes(PluginManager& m, const std::optional<std::string>& id,
                                                 const std::vector<PackageFile>& files, const InstallFault& fault = {});

}  // namespace tessoray::plugins::manager
