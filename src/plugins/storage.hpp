// A plugin's small key-value store: one compact JSON object per plugin in the plugin data
// folder, read once per run and rewritten whole after every change.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace tessoray::plugins {

inline constexpr std::size_t kStorageMaxKeys = 5000;
inline constexpr std::size_t kStorageMaxBytes = 1'048'576;
inline constexpr std::size_t kStorageMaxKeyBytes = 200;

struct PluginStorage {
  bool loaded = false;
  std::map<std::string, boost::json::value> values;  // byte order of the keys
};

namespace storage {
// Compact JSON of the values, keys in byte order.
std::string serialize(const std::map<std::string, boost::json::value>& values);
// Loads once. A file that is missing, not JSON or not an object gives an empty store; a
// file that exists but cannot be read leaves the store unloaded and fails, so that no
// later save writes over data that was never read.
std::expected<void, std::string> ensure_loaded(PluginStorage& s, const std::filesystem::path& folder,
                                               const std::string& id);
std::expected<void, std::string> save(const PluginStorage& s, const std::filesystem::path& folder,
                                      const std::string& id);
}  // namespace storage

}  // namespace tessoray::plugins
