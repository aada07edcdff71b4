// The error of every command body, the application-data folder and the safe file save.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/json.hpp"

namespace tessoray {

class AppError {
 public:
  enum class Kind { Offline, SignedOut, Message, Files };

  static AppError offline() { return AppError(Kind::Offline, {}); }
  static AppError signed_out() { return AppError(Kind::SignedOut, {}); }
  static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }
  // The system's own description follows the fixed prefix; nothing else is added.
  static AppError files(const std::error_code& ec);
  static AppError files_text(std::string description);

  Kind kind() const { return kind_; }
  // What the pages show, unchanged.
  std::string text() const;
  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

inline constexpr const char* kOfflineText =
    "Can't reach Tessoray right now. Check your connection and try again.";
inline constexpr const char* kSignedOutText = "You're signed out. Sign in to continue.";
inline constexpr const char* kFilesPrefix = "Couldn't read or write the app's files: ";

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

// The JSON string of the error's text: the failure value of every command.
boost::json::value app_error_json(const AppError& e);

inline constexpr const char* kAppIdentifier = "app.tessoray.desktop";

// Resolves the per-user application-data folder: $XDG_DATA_HOME/app.tessoray.desktop,
// else ~/.local/share/app.tessoray.desktop. Never a shared temporary folder: when no home
// can be found the fallback is a private per-user folder under the runtime or temp
// directory, created with mode 0700 and owned by the user. Does not create the main folder.
std::filesystem::path resolve_app_data_dir();
// The web-view data folder (website data and caches).
std::filesystem::path resolve_webview_data_dir();

// Writes the record as JSON to "<name>.json.tmp" beside the target and renames it over the
// target. Pretty is two spaces per level. `order` is AsBuilt for records.
Status safe_save_json(const std::filesystem::path& target, const boost::json::value& record,
                      util::Layout layout, util::KeyOrder order = util::KeyOrder::AsBuilt);

// Writes bytes unchanged through a temporary of its own (unique per write, so concurrent
// writers of one name never share a temporary) and renames it over the target.
Status safe_write_bytes(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; a missing file is std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p,
                                                      std::size_t limit = std::size_t(-1));

}  // namespace tessoray
