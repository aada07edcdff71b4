// New plugins from templates, the editor support files (SDK files) written into plugin
// folders, and the JSON text writer those files share.
#pragma once
#include <array>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessoray::plugins::manager {
class PluginManager;
}

namespace tessoray::plugins::scaffold {

struct PluginTemplate {
  std::string_view id;
  std::string_view title;
  std::string_view blurb;
};
const std::array<PluginTemplate, 5>& templates();
// The template's plugin.json and main.lua texts.
std::string_view template_manifest(std::string_view id);
std::string_view template_main(std::string_view id);

// The SDK files in the order they are written: relative path and built-in text.
struct SdkFile {
  std::string_view path;
  std::string_view text;
};
const std::array<SdkFile, 5>& sdk_files();
std::string_view sdk_text(std::string_view path);  // the d.lua text is also the SDK documentation

std::expected<void, std::string> write_sdk_file(const std::filesystem::path& folder, std::string_view rel,
                                                std::string_view text);
std::expected<void, std::string> write_plugin_sdk(const std::filesystem::path& folder);
// At start: in a folder that has ".tessoray", rewrites the description and the schema when
// they cannot be read or their bytes differ. Returns how many files were written.
int refresh_sdk(const std::filesystem::path& folder);

std::string slug_from_name(std::string_view clean_name);
std::string unique_id(const std::string& slug, const std::set<std::string>& taken);
// Removes control characters, trims white space, keeps the first `limit` characters.
std::string clean_text(std::string_view text, std::size_t limit, bool trim_after_cut = false);
std::string flatten_lines(std::string_view text);

void write_json_string(std::string_view text, std::string& out);
void write_json_pretty(const boost::json::value& v, std::string& out, std::string_view indent = "  ");

// Makes a new plugin folder from a template; the new id, or one sentence.
std::expected<std::string, std::string> scaffold_plugin(manager::PluginManager& m, std::string_view name,
                                                       const std::optional<std::string>& description,
                                                       const std::optional<std::string>& author,
                                                       std::string_view template_id);

}  // namespace tessoray::plugins::scaffold
