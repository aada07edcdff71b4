// The installed program's folders: <root>/versions/<version>/ holds one version, and the
// link <root>/current names the one that starts. A new version is unpacked beside the
// others, checked, renamed into place and made current with one rename of a new link, so
// a failure at any step leaves `current` and the running program as they were.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updates/archive.hpp"

namespace tessoray::updater {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path version_dir;  // the folder the running program is in
  std::string program;                // the program's file name inside a version folder
};

// The install `exe` belongs to: it lies directly in <root>/versions/<version>/ and
// <root>/current is a link. None for any other copy (a build tree, a copied binary).
std::optional<InstallLayout> find_install(const std::filesystem::path& exe);
// The same for the running program.
std::optional<InstallLayout> running_install();

// What a copy that was not installed from a package says when asked to install one.
inline constexpr const char* kNotInstalled =
    "This copy of Tessoray wasn't installed from a package, so it can't update itself. Install the new version by hand.";

// The steps of an install, named for the checks a caller may add before each.
enum class InstallStep { Unpack, CheckProgram, Move, Switch };
std::string_view step_name(InstallStep s);

struct InstallOptions {
  ArchiveLimits limits;
  std::chrono::milliseconds program_check_limit{10'000};
  // Called before each step; an error stops the install there (tests use it to fail a
  // step that the file system would not fail on its own).
  std::function<std::expected<void, std::string>(InstallStep)> before_step;
};

// Unpacks the package (a tar archive of a version folder) into a staging folder under
// <root>/versions, checks that the staged program reports `version`, renames it to
// <root>/versions/<version> and points `current` at it. Gives the new version's folder.
std::expected<std::filesystem::path, std::string> install_package(const InstallLayout& layout,
                                                                  std::span<const unsigned char> package,
                                                                  const std::string& version,
                                                                  const InstallOptions& options = {});

// Runs `program --version` and gives the first line it prints, trimmed; fails when it
// can't start, fails, or takes longer than `limit`.
std::expected<std::string, std::string> program_version(const std::filesystem::path& program,
                                                        std::chrono::milliseconds limit);

// The program to start for a restart: the one behind `current` for an install, else the
// running executable.
std::filesystem::path restart_program();

// Once the version behind `current` runs and has reached "ready", the other versions and
// any staging left by a broken install are no longer the way back: they are removed.
void prune_versions(const InstallLayout& layout);

}  // namespace tessoray::updater
