// assets: addresses of the plugin's pictures, sounds and fonts on the app's page server;
// with the saving of text files and the metrics graphed in the plugin's statistics.
#include "plugins/api/assets.hpp"


#include <boost/json.hpp>
#include <cmath>
#include <filesystem>

#include "overlay/files.hpp"
#include "plugins/api/args.hpp"
#include "plugins/api/table.hpp"
#include "plugins/runtime/appcall.hpp"
#include "plugins/runtime/engine.hpp"
#include "plugins/runtime/file_names.hpp"
#include "util/text.hpp"

namespace tessoray::plugins::api {

namespace fs = std::filesystem;
namespace json = boost::json;
using engine::context_of;

namespace {

constexpr std::uintmax_t kAssetLimit = 8'388'608;

// The argument is read before any C++ object exists, since arg can leave by longjmp. The path is
// then tested twice: first its spelling and extension, then its real location on disk. The address
// is built from the path as given, not the resolved one.
int l_url(lua_State* L) {
  auto raw = arg<std::string_view>(L, 1);
  prologue(L, self(L));
  std::string address;
  {
    std::string path(raw);
    if (!manager::is_safe_relative_path(path) || !toolkit::mime_for_extension(path))
      raise(L,
            "assets.url takes a picture, sound or font file in the plugin's folder (png, jpg, gif, webp, svg, mp3, "
            "wav, ogg, woff2, ttf)");
    auto& ctx = context_of(L);
    std::error_code ec;
    auto root = fs::canonical(ctx.folder, ec);
    if (ec) raise(L, ec.message());
    // canonical resolves links and fails for a file that doesn't exist. Both sides of path_inside
    // are resolved this way, so a link in the folder that leads outside it is refused.
    auto file = fs::canonical(root / path, ec);
    if (ec) raise(L, "\"" + path + "\" isn't in the plugin's folder");
    auto status = fs::status(file, ec);
    if (ec) raise(L, ec.message());
    const std::string not_file = "\"" + path + "\" isn't a file in the plugin's folder (up to 8 MB)";
    if (!manager::path_inside(root, file) || fs::is_directory(status)) raise(L, not_file);
    auto size = fs::file_size(file, ec);
    if (ec) raise(L, ec.message());
    // A file of exactly 8 * 1024 * 1024 bytes still passes.
    if (size > kAssetLimit) raise(L, not_file);
    auto base = ctx.platform->overlay_server();
    if (!base) raise(L, "the app's page server isn't running");
    address = *base + "/p/" + ctx.manifest.id + "/" + util::percent_encode_path(path);
  }
  // address is a live std::string, so a plain push that raised by longjmp would skip its
  // destructor; the protected one reports failure as false.
  if (!push_text_protected(L, address)) raise(L, "not enough memory");
  return 1;
}

const Function kFunctions[] = {
    {"assets.url", nullptr, native<l_url>, "(path)"},
};

}  // namespace

// The name and text views point into the Lua strings in stack slots 1 and 2, so those slots must
// stay as they are until both have been copied into the request.
int l_storage_save_file(lua_State* L) {
  auto name = arg<std::string_view>(L, 1);
  auto text = arg<std::string_view>(L, 2);
  auto callback = opt<LuaFunction>(L, 3);
  prologue(L, self(L));
  auto dot = name.rfind('.');
  // What follows the last dot counts, in lower case: "log.2.CSV" gives "csv". Without a dot ext is
  // empty and no mime is found.
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* mime = ext == "csv" ? "text/csv" : ext == "txt" ? "text/plain" : ext == "json" ? "application/json" : nullptr;
  if (dot == std::string_view::npos || !mime) raise(L, "storage.save_file saves .csv, .txt or .json files");
  // The rule the Downloads save applies again, so a name passed here is never refused there.
  if (!saveable_file_name(name))
    raise(L, "a file's name is up to 80 bytes of letters, digits, spaces and - _ . ( ), not starting with \".\"");
  // Counts the bytes as passed, before sanitize_utf8 replaces invalid ones.
  if (text.size() > 2'097'152) raise(L, "a file may be up to 2 MB");
  // Stays empty when no callback was given; either way it moves into app_call with the request.
  LuaRef ref;
  if (callback) {
    lua_pushvalue(L, callback->index);
    ref = LuaRef::take(L);
  }
  json::object args{{"name", std::string(name)}, {"text", sanitize_utf8(text)}, {"mime", mime}};
  auto id = appcall::app_call(context_of(L), "file.save", json::value(std::move(args)), std::move(ref));
  if (!id) raise(L, id.error());
  lua_pushinteger(L, static_cast<lua_Integer>(*id));
  return 1;
}

int l_log_metric(lua_State* L) {
  auto name = arg<std::string_view>(L, 1);
  auto value = arg<double>(L, 2);
  prologue(L, self(L));
  const std::size_t chars = util::char_count_by_first_bytes(name);
  if (chars < 1 || chars > 40) raise(L, "a metric's name is 1-40 characters");
  if (!std::isfinite(value)) raise(L, "a metric is a number");
  auto& ctx = context_of(L);
  std::string key = sanitize_utf8(name);
  auto now = ctx.clock->wall_ms();
  // Noted under the lock and raised after the block has released it. A 21st name is refused, while
  // the 20 known ones keep taking points.
  bool full = false;
  {
    std::lock_guard l(ctx.shared->stats_mu);
    auto& metrics = ctx.shared->stats.metrics;
    auto it = metrics.find(key);
    if (it == metrics.end()) {
      if (metrics.size() >= 20) full = true;
      else it = metrics.emplace(key, std::deque<std::pair<std::int64_t, double>>{}).first;
    }
    if (!full) {
      // The 121st point of a metric pushes out its oldest.
      it->second.emplace_back(now, value);
      while (it->second.size() > 120) it->second.pop_front();
    }
  }
  if (full) raise(L, "a plugin may graph up to 20 metrics");
  return 0;
}

// extern is needed because a const at namespace scope is otherwise private to its source file.
extern const Table assets_table{"assets", kFunctions};

}  // namespace tessoray::plugins::api
