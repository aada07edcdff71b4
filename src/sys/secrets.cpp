#include "sys/secrets.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::secrets {

namespace {

// Items are found by their attributes only, so the schema name does not restrict lookups.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tessoray.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Connects to the Secret Service once per process; later calls reuse the connection
// that libsecret keeps. A failure here is reported again by the call itself.
void ensure_service() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (svc) g_object_unref(svc);
    if (err) g_error_free(err);
  });
}

std::string reason(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  // No session bus, no service or a locked keyring: the store itself can't be reached.
  if (err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR || err->domain == SECRET_ERROR))
    return "Couldn't access platform storage: " + msg;
  return "Platform failure: " + msg;
}

struct Entry {
  std::string user;
  std::string target;
};

// Names the item of one user name under the service name.
Entry entry(std::string_view user) {
  ensure_service();
  return {std::string(user), target_name(user)};
}

}  // namespace

std::string target_name(std::string_view user) { return std::string(user) + "." + kService; }

std::optional<std::string> get(std::string_view user) {
  Entry e = entry(user);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", kService, "username",
                                          e.user.c_str(), nullptr);
  if (err) {
    util::log("secrets", "could not read '" + e.user + "': " + reason(err));
    g_error_free(err);
    if (pw) secret_password_free(pw);
    return std::nullopt;
  }
  if (!pw) return std::nullopt;  // not found: no log line
  std::string value(pw);
  secret_password_free(pw);
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    util::log("secrets", "could not read '" + e.user + "': Password data is not valid UTF-8");
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::expected<void, std::string> set(std::string_view user, std::string_view value) {
  // GCC 12 false positive: the move out of the sum copies from the small-string buffer only for short texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  if (util::utf16_length(value) > kMaxUnits)
    return std::unexpected(std::string(kSaveFailurePrefix) +
                           "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    return std::unexpected(std::string(kSaveFailurePrefix) + "Platform failure: the text is not valid UTF-8");
#pragma GCC diagnostic pop
  Entry e = entry(user);
  std::string text(value);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, e.target.c_str(), text.c_str(),
                                           nullptr, &err, "service", kService, "username", e.user.c_str(),
                                           "target", e.target.c_str(), nullptr);
  if (!ok || err) {
    std::string r = reason(err);
    if (err) g_error_free(err);
    return std::unexpected(std::string(kSaveFailurePrefix) + r);
  }
  return {};
}

void remove(std::string_view user) {
  Entry e = entry(user);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", kService, "username", e.user.c_str(), nullptr);
  if (err) {
    util::log("secrets", "could not delete '" + e.user + "': " + reason(err));
    g_error_free(err);
  }
}

}  // namespace tessoray::secrets
