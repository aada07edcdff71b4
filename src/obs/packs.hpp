// Scene packs: JSON descriptions of OBS scenes that the pages export and rebuild, kept as
// files in the obs-scenes folder of the app-data folder.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessoray::obs::packs {

inline constexpr std::uintmax_t kMaxBytes = 5'242'880;
inline constexpr std::size_t kMaxPacks = 200;
inline constexpr const char* kSuffix = ".tyxscenes.json";

struct FileEntry {
  std::string file;
  std::uint64_t bytes = 0;
  std::int64_t modifiedMs = 0;
};

bool forbidden_char(char32_t c);
bool file_name_ok(std::string_view name);
// The file name a typed pack name is saved under.
std::string clean_name(std::string_view name);

std::expected<std::filesystem::path, std::string> folder(const std::filesystem::path& app_data);
std::expected<std::filesystem::path, std::string> check_name(const std::filesystem::path& folder,
                                                             std::string_view file);
std::vector<FileEntry> list_packs(const std::filesystem::path& folder);
std::optional<FileEntry> pack_entry(const std::filesystem::directory_entry& e);
// Saves are serialised for the folder, so two saves never pick the same free name and the
// limit of 200 holds.
std::expected<FileEntry, std::string> save_job(const std::filesystem::path& folder, const std::string& file_name,
                                               const std::string& text, std::int64_t now_ms);
std::expected<std::string, std::string> read_job(const std::filesystem::path& path);

}  // namespace tessoray::obs::packs
