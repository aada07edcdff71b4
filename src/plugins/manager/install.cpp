/*
 * Checks a plugin's set of files, installs or updates a plugin from a package, reads an installed
 * one back into a package, and saves what the node editor made. Both writers finish the file-set
 * and manifest checks before writing the first plugin file, and hold the manager's lock for that
 * plugin while they write. An install builds a complete folder and swaps it in by rename, while a
 * save over an existing plugin swaps single files. Both end by rescanning and starting the plugin,
 * so that what runs is what is now on the disk.
 */
#include "plugins/manager/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/json.hpp>

#include "core/appdata.hpp"
#include "plugins/manager/scaffold.hpp"
#include "plugins/runtime/lua_util.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::plugins::manager {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Kept in upper case because check_plugin_path upper-cases a name before looking it up here; an
// entry in lower case would never match.
constexpr std::string_view kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Plain ranges instead of the locale's idea of a letter: the bytes of a non-ASCII UTF-8 character
// never match, so they are refused in paths.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Changes ASCII letters only, which is enough for paths that check_plugin_path has already
// accepted.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps empty pieces, so "a//b" gives "a", "" and "b", and check_plugin_path can refuse the empty
// name. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('/', start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// A file is replaced whole or not at all, so a failed write never leaves half a file behind.
std::expected<void, std::string> write_whole(const fs::path& p, std::string_view text) {
  if (auto ec = util::write_file_atomic(p, text)) return std::unexpected(ec.message());
  return {};
}

// Removes a folder with all it holds; a link is removed as a link, never followed.
void remove_tree(const fs::path& p, std::error_code& ec) {
  auto st = fs::symlink_status(p, ec);
  if (ec) {
    // A path that isn't there counts as removed, so callers clear staging and backup folders
    // without looking first.
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return;
  }
  if (fs::is_symlink(st)) fs::remove(p, ec);
  else fs::remove_all(p, ec);
}


}  // namespace

// Gives the refusal as text for the user, or nothing when the path is fine. The limit of four
// names counts the file itself: "a/b/c/main.lua" passes, "a/b/c/d/main.lua" doesn't.
std::optional<std::string> check_plugin_path(std::string_view path) {
  auto q = "\"" + std::string(path) + "\"";
  auto names = split(path);
  if (path.empty() || path.size() > 120 || names.size() > 4) return q + " is too long or too deep (at most 4 folders).";
  for (auto name : names) {
    // The rule for the first character also shuts out "." and "..", so an accepted path can't
    // climb out of the plugin's folder.
    bool ok = !name.empty() && (ascii_alnum(name[0]) || name[0] == '_');
    for (char c : name) ok = ok && (ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok)
      return q + ": file and folder names may only use letters, digits, '.', '_' and '-', and can't start with '.'.";
    // Only the part before the first dot is compared, in any case: "con.lua" becomes "CON" and is
    // refused, "console.lua" becomes "CONSOLE" and passes.
    auto stem = std::string(name.substr(0, name.find('.')));
    for (auto& c : stem)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved))
      return q + ": \"" + std::string(name) + "\" is a name Windows reserves.";
  }
  // The last dot is looked for in the whole path, so "a.lua/b" has the ending "lua/b" and is
  // refused. The comparison is case-sensitive: "README.MD" is refused too.
  auto dot = path.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (dot == std::string_view::npos || (ext != "lua" && ext != "json" && ext != "md" && ext != "txt"))
    return q + " isn't a .lua, .json, .md or .txt file.";
  return std::nullopt;
}

// The limits on the whole set come first, before any path or content is looked through. The first
// broken rule is the one reported.
std::optional<std::string> check_plugin_files(const std::vector<PackageFile>& files) {
  if (files.empty() || files.size() > kMaxPackageFiles)
    return "A plugin has 1 to 64 files; this one has " + std::to_string(files.size()) + ".";
  std::size_t total = 0;
  for (auto& f : files) total += f.content.size();
  if (total > kMaxPackageBytes)
    return "A plugin can be at most 1 MB; this one is " + std::to_string(total / 1024) + " KB.";
  std::vector<std::string> seen;
  for (auto& f : files) {
    if (auto e = check_plugin_path(f.path)) return e;
    if (f.content.find('\0') != std::string::npos) return "\"" + f.path + "\" isn't a text file.";
    // Compared in lower case, because "Main.lua" and "main.lua" would land on the same file where
    // the file system ignores case.
    auto l = lower(f.path);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) return "\"" + f.path + "\" is in it twice.";
    seen.push_back(std::move(l));
  }
  // The full path is compared, so neither "sub/plugin.json" nor "Plugin.json" will do. Callers
  // rely on this and use the found manifest without checking the search again.
  if (std::none_of(files.begin(), files.end(), [](auto& f) { return f.path == "plugin.json"; }))
    return std::string("There is no plugin.json at the top of the plugin.");
  return std::nullopt;
}

std::expected<PluginInfo, std::string> install_plugin(PluginManager& m, const InstallPackage& pkg,
                                                     const InstallFault& fault) {
  if (auto e = check_plugin_files(pkg.files)) return std::unexpected(*e);
  auto& mf_file = *std::find_if(pkg.files.begin(), pkg.files.end(), [](auto& f) { return f.path == "plugin.json"; });
  auto manifest = read_manifest(mf_file.content);
  if (!manifest) return std::unexpected("Its plugin.json isn't valid: " + manifest.error());
  if (auto c = check_manifest(*manifest); !c) return std::unexpected(c.error());
  // The lock and the folder names below are built from pkg.id, so it has to be the id that the
  // manifest itself gives.
  if (manifest->id != pkg.id || manifest->version != pkg.version)
    return std::unexpected(std::string("The download doesn't match the plugin it says it is. Try again."));
  if (std::none_of(pkg.files.begin(), pkg.files.end(), [&](auto& f) { return f.path == manifest->main; }))
    return std::unexpected("Its plugin.json starts \"" + manifest->main + "\", but that file isn't in it.");

  // One install of an id at a time: they share the staging folder.
  auto op = m.lock_plugin(pkg.id);
  std::error_code ec;
  fs::create_directories(m.plugins_folder(), ec);
  m.rescan_plugins();
  auto target = m.plugins_folder() / pkg.id;
  auto saved = m.find_saved(pkg.id);
  // A recorded source is what set_source leaves behind after an install. A folder without one is
  // the user's own work and is never overwritten.
  bool from_market = saved && saved->source.has_value();
  // Looks at the entry itself, so a link whose target is gone still counts as being in the way.
  bool exists = fs::exists(fs::symlink_status(target, ec));
  if (exists && !from_market)
    return std::unexpected("You already have a plugin with the id \"" + pkg.id +
                           "\" on this PC. Delete or rename it first.");

  // Both sit beside the target, so each step of the swap is a rename within one folder. Whatever
  // an interrupted install left under these names is cleared before use.
  auto staging = m.plugins_folder() / (".install-" + pkg.id);
  auto backup = m.plugins_folder() / (".replaced-" + pkg.id);
  remove_tree(staging, ec);
  auto staged = [&]() -> std::expected<void, std::string> {
    std::error_code e2;
    // create_directory returns false without an error when the folder already exists, hence the
    // text for an empty error.
    if (!fs::create_directory(staging, e2)) return std::unexpected(e2 ? e2.message() : "the staging folder is in the way");
    for (auto& f : pkg.files) {
      if (fault)
        if (auto e = fault("write " + f.path)) return std::unexpected(*e);
      // Name by name from the staging folder, so nothing planted there leads the write elsewhere.
      if (auto ec = util::write_file_beneath(staging, fs::path(f.path), f.content)) return std::unexpected(ec.message());
    }
    if (fault)
      if (auto e = fault("sdk")) return std::unexpected(*e);
    return scaffold::write_plugin_sdk(staging);
  }();
  if (!staged) {
    remove_tree(staging, ec);
    return std::unexpected("Couldn't write the plugin's files: " + staged.error());
  }

  // Stopped only once the new version is fully staged, so a failed write doesn't interrupt the
  // running plugin. Every way out from here on has to start it again.
  m.stop_plugin(pkg.id);
  // The old version is moved aside, not deleted, until the new one is in place: a failed
  // swap puts it back and starts it again.
  remove_tree(backup, ec);
  if (exists) {
    fs::rename(target, backup, ec);
    if (ec) {
      // The message is taken before remove_tree reuses the same ec and overwrites it.
      auto text = ec.message();
      remove_tree(staging, ec);
      m.start_plugin(pkg.id);
      return std::unexpected("Couldn't replace the old version: " + text);
    }
  }
  std::optional<std::string> swap_fault = fault ? fault("swap") : std::nullopt;
  // A successful rename clears ec, so an error left from clearing the backup isn't mistaken for a
  // failed swap.
  if (!swap_fault) fs::rename(staging, target, ec);
  if (swap_fault || ec) {
    auto text = swap_fault ? *swap_fault : ec.message();
    if (exists) {
      std::error_code e2;
      fs::rename(backup, target, e2);
    }
    m.start_plugin(pkg.id);
    return std::unexpected("Couldn't put the plugin in place: " + text);
  }
  remove_tree(backup, ec);

  // A clock set before 1970 gives a negative time, which would turn into a huge number when made
  // unsigned; it is recorded as 0 instead.
  InstalledFrom src{pkg.listing_id, manifest->version, pkg.publisher, pkg.verified,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.clock().wall_ms()))};
  auto recorded = m.set_source(pkg.id, src);
  m.rescan_plugins();
  m.start_plugin(pkg.id);
  // Reported only now, after the rescan and the start: the new version is already in place and is
  // started even if its source couldn't be recorded.
  if (!recorded) return std::unexpected(recorded.error());
  auto info = m.describe_plugin(pkg.id);
  if (!info) return std::unexpected(std::string("The plugin was installed but couldn't be read back."));
  return *info;
}

// Calls itself for each subfolder, with root unchanged so that paths stay relative to the plugin;
// depth is 0 for root itself. Results are appended to files and skipped. A folder that can't be
// read fails the whole listing instead of leaving a gap.
std::expected<void, std::string> list_plugin_files(const fs::path& root, const fs::path& folder, int depth,
                                                   std::vector<PackageFile>& files, std::vector<std::string>& skipped) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Stepping with increment(ec) avoids the exception that ++ could throw. An error also ends the
  // loop, so ec is checked again after it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return std::unexpected(ec.message());
  // A directory gives its entries in no set order; sorting makes the same folder list the same way
  // each time.
  std::sort(entries.begin(), entries.end(),
            [](auto& a, auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (auto& e : entries) {
    auto name = e.path().filename().string();
    // Hidden names are left out without being reported as skipped, among them the temporary files
    // save_nodes makes.
    if (!name.empty() && name[0] == '.') continue;
    auto rel = e.path().lexically_relative(root).generic_string();
    // A name that isn't UTF-8 is named with its bad bytes replaced, so the listing stays text.
    auto shown = util::is_utf8(rel) ? rel : sanitize_utf8(rel);
    std::error_code e2;
    // The entry itself, never what a link points at: only folders and regular files that are
    // really inside the plugin's folder are listed; a link, a named pipe, a device or a socket
    // is skipped with its path, unread.
    auto st = e.symlink_status(e2);
    if (e2 || fs::is_symlink(st)) {
      skipped.push_back(shown);
      continue;
    }
    if (fs::is_directory(st)) {
      // A file at depth 3 already has four names, as in "a/b/c/x.lua". Anything in a folder found
      // there would have five, which check_plugin_path refuses.
      if (depth >= 3) {
        skipped.push_back(shown + "/");
        continue;
      }
      if (auto r = list_plugin_files(root, e.path(), depth + 1, files, skipped); !r) return r;
      continue;
    }
    // check_plugin_path returns a text when it refuses, so a result here means skip: "logo.png"
    // ends up in skipped.
    if (!fs::is_regular_file(st) || check_plugin_path(rel)) {
      skipped.push_back(shown);
      continue;
    }
    // Read whole up to a bound well past the package limit, so an oversized file fails the
    // package with its size instead of dropping out of it unseen. Opened without following a
    // link and without waiting: what was swapped in since the look above is refused too.
    auto text = util::read_regular(e.path(), 16 * kMaxPackageBytes, false);
    if (!text || !util::is_utf8(*text) || text->find('\0') != std::string::npos) {
      skipped.push_back(shown);
      continue;
    }
    files.push_back({rel, std::move(*text)});
  }
  return {};
}

// Runs the same set rules as an install, so a missing plugin.json or too large a total fails here.
// Files that were left out one by one are returned in skipped.
std::expected<PackageListing, std::string> package_plugin(PluginManager& m, const std::string& id) {
  auto folder = m.plugin_folder(id);
  if (!folder) return std::unexpected(std::string(kNotInstalled));
  PackageListing out;
  if (auto r = list_plugin_files(*folder, *folder, 0, out.files, out.skipped); !r) return std::unexpected(r.error());
  if (auto e = check_plugin_files(out.files)) return std::unexpected(*e);
  return out;
}

// Gives nothing alike for a plugin that isn't installed and a nodes.json that is missing, too big
// or not UTF-8.
std::optional<std::string> read_nodes(PluginManager& m, const std::string& id) {
  auto folder = m.plugin_folder(id);
  if (!folder) return std::nullopt;
  // Asks for one byte more than the limit, so that a file over 2,097,152 bytes shows by its size
  // and is refused instead of being handed on cut short.
  auto text = read_file(*folder / "nodes.json", 2'097'152 + 1);
  if (!text || text->size() > 2'097'152 || !util::is_utf8(*text)) return std::nullopt;
  return *text;
}

std::expected<PluginInfo, std::string> save_nodes(PluginManager& m, const std::optional<std::string>& id,
                                                 const std::vector<PackageFile>& files, const InstallFault& fault) {
  // All four allowed names are at the top level, so the writes below need no subfolders.
  for (auto& f : files)
    if (f.path != "plugin.json" && f.path != "main.lua" && f.path != "nodes.json" && f.path != "README.md")
      return std::unexpected("The node editor doesn't write \"" + f.path + "\".");
  if (auto e = check_plugin_files(files)) return std::unexpected(*e);
  auto& mf = *std::find_if(files.begin(), files.end(), [](auto& f) { return f.path == "plugin.json"; });
  // Parsed as plain JSON, not only as a manifest: the id is set in this value and the whole of it
  // written back, so fields the manifest reader doesn't use are kept.
  auto parsed = util::parse(mf.content);
  if (!parsed) return std::unexpected("Its plugin.json isn't valid: " + parsed.error());
  std::error_code ec;
  fs::create_directories(m.plugins_folder(), ec);
  m.rescan_plugins();

  std::string name;
  if (id) {
    auto folder = m.plugin_folder(*id);
    if (!folder) return std::unexpected(std::string("That plugin isn't on this PC any more."));
    auto saved = m.find_saved(*id);
    if (saved && saved->source)
      return std::unexpected(
          std::string("This plugin came from the marketplace: the node editor only changes plugins made on this PC."));
    auto p = *folder;
    // The files are written to plugins_folder() / name, not to the folder found here, so the two
    // must be the same place.
    if (p.parent_path().lexically_normal() != m.plugins_folder().lexically_normal() || p.filename() != *id)
      return std::unexpected(std::string("That plugin's folder isn't where the node editor can save it."));
    name = *id;
  } else {
    std::string display = "My plugin";
    if (parsed->is_object())
      if (auto* n = parsed->as_object().if_contains("name"); n && n->is_string()) display = std::string(n->as_string());
    // The slug is made unique against the ids already taken; the disk is checked as well, since a
    // folder may hold no known plugin.
    name = scaffold::unique_id(scaffold::slug_from_name(display), m.taken_ids());
    if (fs::exists(fs::symlink_status(m.plugins_folder() / name, ec)))
      return std::unexpected("There is already a folder called \"" + name + "\".");
  }
  // Taken only now because a new plugin has no name to lock until one is chosen.
  auto op = m.lock_plugin(name);
  if (!parsed->is_object()) return std::unexpected(std::string("Its plugin.json isn't valid."));
  // The folder name decides the id, whatever id the editor sent.
  parsed->as_object()["id"] = name;
  std::string manifest_text;
  scaffold::write_json_pretty(*parsed, manifest_text);
  manifest_text += "\n";
  // Checks the rewritten text, since that and not the editor's original is what goes to the disk.
  auto manifest = read_manifest(manifest_text);
  if (!manifest) return std::unexpected("Its plugin.json isn't valid: " + manifest.error());
  if (auto c = check_manifest(*manifest); !c) return std::unexpected(c.error());
  if (std::none_of(files.begin(), files.end(), [&](auto& f) { return f.path == manifest->main; }))
    return std::unexpected("Its plugin.json starts \"" + manifest->main + "\", but that file isn't in it.");

  auto folder = m.plugins_folder() / name;
  auto content_of = [&](const PackageFile& f) {
    return f.path == "plugin.json" ? std::string_view(manifest_text) : std::string_view(f.content);
  };
  if (!id) {
    // Made exclusively: a folder that appeared since the check is never written into or deleted.
    if (fault)
      if (auto e = fault("folder")) return std::unexpected("Couldn't write the plugin's files: " + *e);
    std::error_code e2;
    if (!fs::create_directory(folder, e2)) {
      if (!e2 || e2 == std::errc::file_exists) return std::unexpected("There is already a folder called \"" + name + "\".");
      return std::unexpected("Couldn't write the plugin's files: " + e2.message());
    }
    auto written = [&]() -> std::expected<void, std::string> {
      for (auto& f : files) {
        if (fault)
          if (auto e = fault("write " + f.path)) return std::unexpected(*e);
        if (auto w = write_whole(folder / f.path, content_of(f)); !w) return w;
      }
      if (fault)
        if (auto e = fault("sdk")) return std::unexpected(*e);
      return scaffold::write_plugin_sdk(folder);
    }();
    if (!written) {
      remove_tree(folder, ec);
      return std::unexpected("Couldn't write the plugin's files: " + written.error());
    }
  } else {
    // Every new file is written beside the old ones first; only once all are written are they
    // renamed into place, so a failure leaves the old plugin whole. A rename replaces a link
    // in the way instead of writing through it.
    static std::atomic<std::uint64_t> seq{0};
    // Pairs each temporary file with the place it will take. Files of the plugin that aren't in
    // this save are left as they are.
    std::vector<std::pair<fs::path, fs::path>> staged;
    auto drop_staged = [&] {
      for (auto& [tmp, target] : staged) {
        std::error_code e2;
        fs::remove(tmp, e2);
      }
    };
    auto written = [&]() -> std::expected<void, std::string> {
      for (auto& f : files) {
        if (fault)
          if (auto e = fault("write " + f.path)) return std::unexpected(*e);
        // The process id and a counter shared by all saves keep names apart, as in
        // ".main.lua.4711-3.tmp".
        auto tmp = folder / ("." + f.path + "." + std::to_string(::getpid()) + "-" + std::to_string(++seq) + ".tmp");
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
        // Noted after the open and before the write: a half-written file is cleaned up, but one
        // that O_EXCL refused belongs to someone else and is not.
        staged.emplace_back(tmp, folder / f.path);
        if (auto e2 = util::write_synced(fd, content_of(f))) return std::unexpected(e2.message());
      }
      if (fault)
        if (auto e = fault("swap")) return std::unexpected(*e);
      return {};
    }();
    if (!written) {
      drop_staged();
      return std::unexpected("Couldn't write the plugin's files: " + written.error());
    }
    for (auto& [tmp, target] : staged) {
      std::error_code e2;
      fs::rename(tmp, target, e2);
      if (e2) {
        // Files already renamed are no longer under their temporary names, and removing a missing
        // file is no error.
        drop_staged();
        return std::unexpected("Couldn't write the plugin's files: " + e2.message());
      }
    }
    // A rename changes the folder, not the file, so the folder is synced too for the new names to
    // last through a crash.
    util::sync_folder(folder);
  }
  // Unlike an install, a save stops the plugin only after the files are in place, so the failures
  // above return without having to restart it.
  m.stop_plugin(name);
  m.rescan_plugins();
  m.start_plugin(name);
  auto info = m.describe_plugin(name);
  if (!info) return std::unexpected(std::string("The plugin was saved but couldn't be read back."));
  return *info;
}

}  // namespace tessoray::plugins::manager
