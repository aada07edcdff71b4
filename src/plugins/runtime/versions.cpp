/*
 * Keeps one JSON object of plugin ids and versions on disk, and tells a caller which version a
 * plugin had before a change. The lock spans the read, the comparison and the write, so two
 * threads can't overwrite each other's entry.
 */
#include "plugins/runtime/versions.hpp"

#include <boost/json.hpp>
#include <mutex>

#include "core/appdata.hpp"
#include "util/json.hpp"

namespace tessoray::plugins::manager {

namespace json = boost::json;

std::optional<std::string> record_plugin_version(const std::filesystem::path& data_folder, const std::string& id,
                                                 const std::string& version) {
  static std::mutex mu;
  std::lock_guard l(mu);
  auto file = data_folder / ".versions.json";
  json::object obj;
  if (auto text = read_file(file, 4u << 20))
    if (auto v = util::parse(*text); v && v->is_object()) obj = std::move(v->as_object());
  auto* cur = obj.if_contains(id);
  if (cur && cur->is_string() && cur->as_string() == version) return std::nullopt;
  std::optional<std::string> previous;
  // Copied before the assignment below overwrites the stored string. With "1.0" stored and "1.1"
  // starting, "1.0" is returned; a first run saves its entry but returns nothing.
  if (cur && cur->is_string()) previous = std::string(cur->as_string());
  obj[id] = version;
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  (void)safe_write_bytes(file, util::write_json(obj, util::Layout::Compact, util::KeyOrder::AsBuilt));
  return previous;
}

}  // namespace tessoray::plugins::manager
