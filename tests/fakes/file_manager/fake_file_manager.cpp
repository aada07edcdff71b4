// org.freedesktop.FileManager1 on the session bus, recording what it is asked to show.
//   tessoray-fake-file-manager <record file>
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// All three methods take the same arguments, an array of strings and a string, which lets on_call
// unpack any of them with one format.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)";

std::string g_record;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  // "as" allocates an iterator that must be freed below, while "&s" only borrows the string from
  // params.
  g_variant_get(params, "(as&s)", &uris, &startup);
  // Written and closed before the answer, so the caller finds it once its call returns.
  if (FILE* f = std::fopen(g_record.c_str(), "a")) {
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(f, "%s %s\n", method, uri);
    std::fclose(f);
  }
  g_variant_iter_free(uris);
  // A null value is an empty reply, which fits methods that declare no output.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <record file>\n", argv[0]);
    return 2;
  }
  g_record = argv[1];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static because the registration keeps using it, and so the lambda can name it without a
  // capture.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The object is registered once the bus is reached, before the name is requested, so callers who
  // find the name also find the object. With no bus, or the name held by another process, the last
  // callback exits with 1.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar*, gpointer data) {
        auto* node = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      nullptr, [](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, info, nullptr);
  g_main_loop_run(loop);
  return 0;
}
