/*
 * Turns a path into a URI and hands it to the desktop through GIO, blocking the calling thread
 * meanwhile. Selecting an item goes over the session bus first; on any error there it falls back
 * to opening the parent folder, and the returned Status is then the fallback's.
 */
#include "sys/file_manager.hpp"

#include <gio/gio.h>

namespace tessoray::desk {
namespace fs = std::filesystem;

namespace {

std::string uri_of(const fs::path& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

}  // namespace

Status open_folder(const fs::path& path) {
  auto uri = uri_of(path);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string m = err ? err->message : "no program opens folders";
    if (err) g_error_free(err);
    return std::unexpected(AppError::message(m));
  }
  return {};
}

Status show_item(const fs::path& path) {
  auto uri = uri_of(path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
  }
  // A missing bus and a failed call both leave err set, so one test covers them; its message is
  // dropped and only a failure of the fallback is reported.
  if (err) {
    g_error_free(err);
    return open_folder(path.parent_path());
  }
  return {};
}

}  // namespace tessoray::desk
