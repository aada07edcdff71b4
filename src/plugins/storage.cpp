/*
 * Reads a plugin's values from its own JSON file into a map and writes the map back as one text.
 * Loading must come before the first save, because a save replaces the whole file with what the
 * map holds. A load that fails leaves the flag down, so the next call tries the disk again.
 */
#include "plugins/storage.hpp"

#include <boost/json.hpp>
#include <fstream>

#include "core/appdata.hpp"
#include "util/json.hpp"

namespace tessoray::plugins::storage {

namespace json = boost::json;

std::string serialize(const std::map<std::string, json::value>& values) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ',';
    first = false;
    // The key goes through the JSON writer so that quotes, backslashes and control characters in
    // it come out escaped.
    out += json::serialize(json::value(k));
    out += ':';
    out += util::write_json(v, util::Layout::Compact, util::KeyOrder::AsBuilt);
  }
  out += '}';
  return out;
}

std::expected<void, std::string> ensure_loaded(PluginStorage& s, const std::filesystem::path& folder,
                                               const std::string& id) {
  if (s.loaded) return {};
  auto text = read_file(folder / (id + ".json"));
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      return std::unexpected("couldn't read the stored data: " + text.error().message());
    s.values.clear();
    s.loaded = true;
    return {};
  }
  s.values.clear();
  if (auto v = util::parse(*text); v && v->is_object())
    for (auto& m : v->as_object()) s.values.emplace(std::string(m.key()), m.value());
  s.loaded = true;
  return {};
}

std::expected<void, std::string> save(const PluginStorage& s, const std::filesystem::path& folder,
                                      const std::string& id) {
  std::string text = serialize(s.values);
  // The limit counts the bytes of the finished text: exactly 1,048,576 pass, one more is refused
  // before the disk is touched.
  if (text.size() > kStorageMaxBytes)
    return std::unexpected("storage is full: a plugin may keep up to 1024 KB (it has " +
                           std::to_string(text.size() / 1024) + " KB)");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("couldn't save: " + ec.message());
  auto tmp = folder / (id + ".json.tmp");
  {
    // The scope closes the stream before the rename below; until then the old file stays as it
    // was.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected("couldn't save: " + std::error_code(errno, std::generic_category()).message());
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) {
      // Taken before close and remove, which may change errno.
      auto e = std::error_code(errno, std::generic_category());
      f.close();
      std::filesystem::remove(tmp, ec);
      return std::unexpected("couldn't save: " + e.message());
    }
  }
  std::filesystem::rename(tmp, folder / (id + ".json"), ec);
  if (ec) {
    // A separate code keeps the rename's error for the message.
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    return std::unexpected("couldn't save: " + ec.message());
  }
  return {};
}

}  // namespace tessoray::plugins::storage
