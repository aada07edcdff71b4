// Unpacking a package: a tar archive of one version folder. Only folders and regular files
// are taken; absolute paths, "..", links, special files, and sizes or counts past the
// limits are refused, so an archive can't write outside the folder it is unpacked into.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tessoray::updater {

struct ArchiveLimits {
  std::size_t max_entries = 20'000;
  std::uint64_t max_file_bytes = 1ull << 30;
  std::uint64_t max_total_bytes = 2ull << 30;
};

// Unpacks `archive` into the empty folder `into` (which must exist). On a refusal the
// folder may hold part of the archive; the caller removes it.
std::expected<void, std::string> unpack_tar(std::span<const unsigned char> archive, const std::filesystem::path& into,
                                            const ArchiveLimits& limits = {});

}  // namespace tessoray::updater
