// The error of every command body: failures are values, never exceptions across areas.
#pragma once
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <system_error>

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

}  // namespace tessoray
