// A plugin's small key-value store: one compact JSON object per plugin in the plugin data
// folder, read once per run and rewritten whole after every change.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tessoray::plugins {

inline constexpr std::size_t kStorageMaxKeys = 5000;
inline constexpr std::size_t kStorageMaxBytes = 1'048'576;
inline constexpr std::size_t kStorageMaxKeyBytes = 200;
// How deeply a storage file may nest. A backup's restore brings back only plugin files the
// reader accepts, so a restore that succeeds is never read as damaged.
inline constexpr std::size_t kStorageMaxDepth = 128;

struct PluginStorage {
  bool loaded = false;
  std::map<std::string, boost::json::value> values;  // byte order of the keys
};

namespace storage {
// Compact JSON of the values, keys in byte order.
std::string serialize(const std::map<std::string, boost::json::value>& values);
// The reader of storage files: one JSON value nested at most kStorageMaxDepth levels.
std::expected<boost::json::value, std::string> parse_text(std::string_view text);
// Loads once. A missing file gives an empty store. A file that reads but isn't a JSON object
// the reader accepts (broken, cut short, a byte-order mark, nested too deeply) is moved aside
// to "<id>.json.damaged" (numbered when that name is taken) and the store starts empty;
// `notice` then holds the line for the plugin's console. A file that can't be read, or can't
// be moved aside, leaves the store unloaded and fails, so that no later save writes over
// data that was never read.
std::expected<void, std::string> ensure_loaded(PluginStorage& s, const std::filesystem::path& folder,
                                               const std::string& id, std::string* notice = nullptr);
std::expected<void, std::string> save(const PluginStorage& s, const std::filesystem::path& folder,
                                      const std::string& id);
}  // namespace storage

}  // namespace tessoray::plugins
