// A folder or file shown in the user's file manager: a file selected in its folder through the
// file manager's D-Bus interface, a folder opened by the default handler of folders.
#pragma once
#include <filesystem>

#include "core/errors.hpp"

namespace tessoray::desk {

// Asks org.freedesktop.FileManager1 on the session bus to show the item selected; when no
// file manager answers there, opens its folder instead.
Status show_item(const std::filesystem::path& path);
// Opens the folder with the default handler of inode/directory.
Status open_folder(const std::filesystem::path& path);

}  // namespace tessoray::desk
