// The application-data folder and the safe file save.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "util/json.hpp"

namespace tessoray {

inline constexpr const char* kAppIdentifier = "app.tessoray.desktop";

// Resolves the per-user application-data folder: $XDG_DATA_HOME/app.tessoray.desktop,
// else ~/.local/share/app.tessoray.desktop. Never a shared temporary folder: when no home
// can be found the fallback is a private per-user folder under the runtime or temp
// directory, created with mode 0700 and owned by the user. Does not create the main folder.
std::filesystem::path resolve_app_data_dir();
// The web-view data folder (website data and caches).
std::filesystem::path resolve_webview_data_dir();

// Writes the record as JSON to "<name>.json.tmp" beside the target, syncs it and renames it
// over the target. Pretty is two spaces per level. `order` is AsBuilt for records.
Status safe_save_json(const std::filesystem::path& target, const boost::json::value& record,
                      util::Layout layout, util::KeyOrder order = util::KeyOrder::AsBuilt);

// Writes bytes unchanged through a temporary of its own (unique per write, so concurrent
// writers of one name never share a temporary) and renames it over the target.
Status safe_write_bytes(const std::filesystem::path& target, std::string_view bytes);

// The one way a temporary's bytes are written: all of them, synced to the disk, and the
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

// Reads a whole file; a missing file is std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p,
                                                      std::size_t limit = std::size_t(-1));

}  // namespace tessoray
