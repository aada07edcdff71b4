// The one way the program replaces a file: the bytes go to a temporary beside it, are synced
// to the disk, and the temporary is renamed over the target; then the folder is synced. After
// a power cut or a failed write the name holds either the old bytes or the new ones, never a
// torn or empty file.
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tessoray::util {

// How a temporary's bytes are written: all of them, synced to the disk, and the
// file closed (closed whatever happens). A save renames the temporary into place only after
// this succeeded, and then syncs the folder with `sync_folder`, so that after a power cut
// the name holds either the old bytes or the new ones, never an empty file.
std::error_code write_synced(int fd, std::string_view bytes);
// Syncs a folder's entries (a rename just made in it) to the disk. Best effort: the rename
// has happened either way, so a folder that can't be synced changes no outcome.
void sync_folder(const std::filesystem::path& folder);

// Writes the bytes to `tmp` (created or emptied) with `write_synced`, renames it onto
// `target` and syncs the folder: what every save does beneath its own choice of temporary.
// A failed step leaves `tmp` for the caller to remove or reuse.
std::error_code replace_through(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                std::string_view bytes);

// Replaces `target` through a temporary of its own ("<target>.<pid>-<n>-<rand>.tmp", unique
// per write, so concurrent writers of one name never share a temporary). The folder must
// exist. A failed step removes the temporary.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tessoray::util
