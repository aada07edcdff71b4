// What the points and viewers pages do to a book as a whole: remove one entry, clear all of
// them after keeping a copy, and replace the earning rules.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "points/books.hpp"

namespace tessoray::points {

inline constexpr const char* kStreamerReason = "the streamer";

// Removes the wallet filed exactly under `key` and forgets the key's chat cool-down; tells
// plugins of a removed wallet. True when there was one.
bool remove_wallet(PointsStore& s, const std::string& key);
// True when a viewer was filed under `key`.
bool forget_viewer(ViewerStore& s, const std::string& key);

// "points-cleared-<ms>.json" and "viewers-cleared-<ms>.json" beside their book's file.
std::filesystem::path cleared_copy_path(const std::filesystem::path& book_file, const char* stem, std::uint64_t ms);

// Writes the cleared copy (a new file, never over one that exists), then empties the book: the
// copy holds exactly what was removed. When the copy can't be written nothing is removed.
// The number removed. File work: call it off the runtime's threads.
Result<std::size_t> clear_wallets(PointsStore& s, std::uint64_t now_ms);
Result<std::size_t> clear_viewers(ViewerStore& s, std::uint64_t now_ms);

// The rules as the editor keeps them: the name trimmed and cut to 20 characters ("points" when
// empty), the amounts within 0 .. 1,000,000, the cool-down within 10 .. 3,600 seconds.
Rules clamp_rules(Rules r);
// Replaces the rules whole (clamped) and saves.
Rules set_rules(PointsStore& s, const Rules& r);

}  // namespace tessoray::points
