// The one road to the program's secrets: the desktop's Secret Service (libsecret), one
// item per user name under the app's service name. Secrets never go into JSON files.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::secrets {

inline constexpr const char* kService = "app.tessoray.desktop";
// At most this many UTF-16 code units are stored, whatever the caller's own limit.
inline constexpr std::size_t kMaxUnits = 1280;
inline constexpr const char* kSaveFailurePrefix =
    "Couldn't save your sign-in to this computer's credential store: ";

// The name the item is known by in the store: the user name, "." and the service name.
std::string target_name(std::string_view user);

// The stored text; none when absent, empty or unreadable (a failure is logged).
std::optional<std::string> get(std::string_view user);
// Stores (or replaces) the secret. The error is the whole text a caller shows.
std::expected<void, std::string> set(std::string_view user, std::string_view value);
// Deletes the secret; an absent one is no failure, any other failure is only logged.
// (`delete` is a C++ keyword, hence the name.)
void remove(std::string_view user);

}  // namespace tessoray::secrets
