// The Plugins page's commands over whole plugins: the list, enabling and granting, reloads,
// new plugins from templates, the node editor's files, install, package and delete.
#include <boost/json.hpp>

#include "core/state.hpp"
#include "plugins/commands/record.hpp"
#include "plugins/manager/install.hpp"
#include "plugins/manager/scaffold.hpp"
#include "util/json.hpp"

namespace tessoray::plugins::commands {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using Task = asio::awaitable<Result<CommandOutput>>;
using manager::PluginManager;


// Gives the manager as a shared pointer that the jobs below copy, so it stays alive while a job
// runs on the blocking pool. Missing state and a missing manager give the same error, so a caller
// that passes this check can use the pointer without testing it.
Result<std::shared_ptr<PluginManager>> manager_of(CommandContext& c) {
  auto* st = app_state_lookup(c.app());
  if (!st || !st->plugins) return std::unexpected(AppError::message("Plugins aren't ready yet."));
  return st->plugins;
}

// Puts the manager's plain string errors into the form a command result carries.
AppError fail(std::string text) { return AppError::message(std::move(text)); }

// A PackageFile given as {path, content} or as [path, content].
struct FileArg {
  manager::PackageFile file;
  static std::expected<FileArg, std::string> from_value(const json::value& v);
};

// Finds one text by key in an object or by position in an array. A JSON null is present but not a
// string, so it gives "invalid type", while an absent key or a position past the end gives
// "missing field".
std::expected<std::string, std::string> text_member(const json::value& v, std::string_view key, std::size_t index) {
  const json::value* m = nullptr;
  if (auto* o = v.if_object()) m = o->if_contains(key);
  else if (auto* a = v.if_array(); a && index < a->size()) m = &(*a)[index];
  if (!m) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!m->is_string())
    return std::unexpected("invalid type: " + detail::kind_name(*m) + ", expected a string for `" + std::string(key) + "`");
  return std::string(m->get_string());
}

// Checks only the outer shape. An array must have exactly `members` elements, so ["a.js"] read as
// a PackageFile fails with "invalid length 1". An object passes whatever its keys are: missing
// ones are reported when they are read, and extra ones are ignored.
std::expected<void, std::string> record_shape(const json::value& v, std::size_t members, const char* what) {
  if (auto* a = v.if_array()) {
    if (a->size() != members)
      return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected " + what + " with " +
                             std::to_string(members) + " elements");
    return {};
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + detail::kind_name(v) + ", expected " + what);
  return {};
}

// Reads path before content and stops at the first failure, so an entry with both wrong reports
// only its path.
std::expected<FileArg, std::string> FileArg::from_value(const json::value& v) {
  if (auto s = record_shape(v, 2, "struct PackageFile"); !s) return std::unexpected(s.error());
  auto path = text_member(v, "path", 0);
  if (!path) return std::unexpected(path.error());
  auto content = text_member(v, "content", 1);
  if (!content) return std::unexpected(content.error());
  // The outer braces build FileArg and the inner ones its PackageFile, which is filled by
  // position: path first, then content.
  return FileArg{{std::move(*path), std::move(*content)}};
}

// All or nothing: one bad entry fails the whole list. An empty array is accepted and gives an
// empty list, and entries keep their order, repeated paths included.
std::expected<std::vector<manager::PackageFile>, std::string> files_from(const json::value& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + detail::kind_name(v) + ", expected a sequence");
  std::vector<manager::PackageFile> out;
  for (auto& e : v.get_array()) {
    auto f = FileArg::from_value(e);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(f->file));
  }
  return out;
}

// The array form is read by position: id, version, listingId, publisher, verified, files. The
// object form uses those names as keys. Both are checked in that order, so the first bad member is
// the one reported.
std::expected<manager::InstallPackage, std::string> package_from(const json::value& v) {
  if (auto s = record_shape(v, 6, "struct InstallPackage"); !s) return std::unexpected(s.error());
  manager::InstallPackage p;
  auto id = text_member(v, "id", 0);
  if (!id) return std::unexpected(id.error());
  auto version = text_member(v, "version", 1);
  if (!version) return std::unexpected(version.error());
  auto listing = text_member(v, "listingId", 2);
  if (!listing) return std::unexpected(listing.error());
  auto publisher = text_member(v, "publisher", 3);
  if (!publisher) return std::unexpected(publisher.error());
  const json::value* verified = nullptr;
  const json::value* files = nullptr;
  // The fixed indexes 4 and 5 exist because record_shape let through only objects and arrays of
  // exactly six elements. Loosening that check would make these reads run past the end.
  if (auto* o = v.if_object()) verified = o->if_contains("verified"), files = o->if_contains("files");
  else verified = &v.get_array()[4], files = &v.get_array()[5];
  if (!verified) return std::unexpected(std::string("missing field `verified`"));
  // Only a JSON boolean is taken; 1 or "true" is an error, not converted.
  if (!verified->is_bool())
    return std::unexpected("invalid type: " + detail::kind_name(*verified) + ", expected a boolean for `verified`");
  if (!files) return std::unexpected(std::string("missing field `files`"));
  auto list = files_from(*files);
  if (!list) return std::unexpected(list.error());
  p.id = std::move(*id);
  p.version = std::move(*version);
  p.listing_id = std::move(*listing);
  p.publisher = std::move(*publisher);
  p.verified = verified->get_bool();
  p.files = std::move(*list);
  return p;
}

// The argument error of the command layer, for a record read here.
AppError argument_error(CommandContext& c, std::string_view key, const std::string& why) {
  // For example: Invalid argument "files" for command "plugin_save_nodes": missing field `path`.
  // The closing full stop is added here, so `why` must come without one.
  return AppError::message("Invalid argument \"" + std::string(key) + "\" for command \"" + c.name() + "\": " + why +
                           ".");
}

// Gives a pointer into the call's own payload, not a copy, so it must not outlive the call. With
// `required` set, success means a non-null pointer; otherwise null stands for an absent key. A
// payload that isn't a JSON object counts as lacking the key, while a key holding JSON null is
// found and left to the reader to reject.
Result<const json::value*> raw_arg(CommandContext& c, std::string_view key, bool required) {
  auto* payload = std::get_if<json::value>(&c.call().payload);
  const json::value* v = nullptr;
  if (payload && payload->is_object()) v = payload->get_object().if_contains(key);
  if (!v && required)
    return std::unexpected(AppError::message("Invalid argument \"" + std::string(key) + "\" for command \"" +
                                             c.name() + "\": the command needs the key \"" + std::string(key) +
                                             "\"."));
  return v;
}

// Shared ending of the commands that answer with one plugin's record: the manager's error text, or
// the record as JSON.
Result<CommandOutput> info_or_fail(std::expected<manager::PluginInfo, std::string> r) {
  if (!r) return std::unexpected(fail(std::move(r.error())));
  return plugin_info_answer(std::move(*r));
}

// ---- the list -------------------------------------------------------------------------

Task plugin_list(CommandContext& c) {
  // The window is checked before anything else, so a refused caller gets the same answer whatever
  // arguments it sent.
  if (auto ok = only_from(c, {"main", "plugin-studio"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(m, manager_of(c));
  // The return type is spelled out because blocking builds its cancelled result with
  // std::unexpect, which needs the job to return a std::expected.
  auto job = [m]() -> std::expected<manager::PluginList, std::string> { return m->list_plugins(); };
  auto list = co_await blocking(c.app(), std::move(job));
  if (!list) co_return std::unexpected(fail(list.error()));
  // The list is already JSON text here, so it is passed on as text and not parsed into a value
  // again.
  co_return CommandOutput::json_text(plugin_listing_json(*list));
}

// ---- enabling, granting, reloading ----------------------------------------------------

Task plugin_set_enabled(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(enabled, c.arg<bool>("enabled"));
  // Without "grant" the manager gets an empty optional, which it can tell apart from an empty list
  // of permissions.
  CO_TRY_ASSIGN(grant, c.opt<std::vector<std::string>>("grant"));
  CO_TRY_ASSIGN(m, manager_of(c));
  // The job holds its own copies of all it uses, so the pool's thread never reads through `c` or
  // this coroutine's locals.
  auto job = [m, id, enabled, grant] { return m->set_plugin_enabled(id, enabled, grant); };
  auto r = co_await blocking(c.app(), std::move(job));
  co_return info_or_fail(std::move(r));
}

// Unlike its neighbours this is a plain function that calls the manager directly on the calling
// thread, so grant_permission holds that thread up for as long as it takes.
Result<CommandOutput> plugin_grant(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) return std::unexpected(ok.error());
  TRY_ASSIGN(id, c.arg<std::string>("id"));
  TRY_ASSIGN(permission, c.arg<std::string>("permission"));
  TRY_ASSIGN(m, manager_of(c));
  return info_or_fail(m->grant_permission(id, permission));
}

Task plugin_reload(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(m, manager_of(c));
  auto job = [m, id] { return m->reload_plugin(id); };
  auto r = co_await blocking(c.app(), std::move(job));
  co_return info_or_fail(std::move(r));
}

Task plugin_reload_all(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(m, manager_of(c));
  // The job always returns success when it finishes, so the only error that can come back is
  // kCancelled, after a throw or a stopped pool. Nothing is reported here about a single plugin
  // that didn't reload.
  auto job = [m]() -> std::expected<void, std::string> {
    m->reload_all_plugins();
    return {};
  };
  auto r = co_await blocking(c.app(), std::move(job));
  if (!r) co_return std::unexpected(fail(r.error()));
  co_return CommandOutput();
}

// ---- templates and new plugins --------------------------------------------------------

Result<CommandOutput> plugin_templates(CommandContext&) {
  // Needs no manager, so the templates can be listed even while manager_of would still fail.
  json::array out;
  for (auto& t : scaffold::templates()) {
    json::array perms;
    // The permissions are read from the template's own manifest text, so there is no second list
    // to keep in step. A manifest that doesn't parse, or has no permissions array, leaves the list
    // empty and the template is still shown; entries that aren't strings are skipped.
    if (auto mf = util::parse(scaffold::template_manifest(t.id)); mf && mf->is_object())
      if (auto* p = mf->get_object().if_contains("permissions"); p && p->is_array())
        for (auto& e : p->get_array())
          if (e.is_string()) perms.push_back(e);
    json::object o;
    o["id"] = t.id;
    o["title"] = t.title;
    o["blurb"] = t.blurb;
    o["permissions"] = std::move(perms);
    out.push_back(std::move(o));
  }
  return CommandOutput::record(std::move(out));
}

Task plugin_create(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(name, c.arg<std::string>("name"));
  CO_TRY_ASSIGN(description, c.opt<std::string>("description"));
  CO_TRY_ASSIGN(author, c.opt<std::string>("author"));
  CO_TRY_ASSIGN(tpl, c.arg<std::string>("template"));
  CO_TRY_ASSIGN(m, manager_of(c));
  // Creating the plugin runs on the pool, with the manager passed by reference; the captured
  // shared pointer keeps that reference valid until the job ends.
  auto job = [m, name, description, author, tpl] { return scaffold::scaffold_plugin(*m, name, description, author, tpl); };
  auto r = co_await blocking(c.app(), std::move(job));
  if (!r) co_return std::unexpected(fail(r.error()));
  co_return CommandOutput(json::value(*r));
}

// ---- the node editor's files ----------------------------------------------------------

Task plugin_read_nodes(CommandContext& c) {
  if (auto ok = only_from(c, {"main", "plugin-studio"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(m, manager_of(c));
  // Two layers with different meanings: the outer expected carries a failure, the inner optional
  // says whether there is any text at all.
  auto job = [m, id]() -> std::expected<std::optional<std::string>, std::string> { return manager::read_nodes(*m, id); };
  auto r = co_await blocking(c.app(), std::move(job));
  if (!r) co_return std::unexpected(fail(r.error()));
  // An empty optional becomes null and a present but empty text becomes "", so the page can tell
  // the two apart, and neither looks like an error.
  co_return CommandOutput(*r ? json::value(**r) : json::value(nullptr));
}

Task plugin_save_nodes(CommandContext& c) {
  if (auto ok = only_from(c, {"main", "plugin-studio"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.opt<std::string>("id"));
  CO_TRY_ASSIGN(raw, raw_arg(c, "files", true));
  // The files are copied out of the payload here, before the job is made, so nothing on the pool
  // points back into the call. A malformed list is also reported before the manager is looked up.
  auto files = files_from(*raw);
  if (!files) co_return std::unexpected(argument_error(c, "files", files.error()));
  CO_TRY_ASSIGN(m, manager_of(c));
  auto job = [m, id, list = std::move(*files)] { return manager::save_nodes(*m, id, list); };
  auto r = co_await blocking(c.app(), std::move(job));
  co_return info_or_fail(std::move(r));
}

// ---- install, package, delete ---------------------------------------------------------

Task plugin_install(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(raw, raw_arg(c, "package", true));
  // The whole package is read and checked first, so a malformed one never reaches install_plugin.
  auto package = package_from(*raw);
  if (!package) co_return std::unexpected(argument_error(c, "package", package.error()));
  CO_TRY_ASSIGN(m, manager_of(c));
  auto job = [m, p = std::move(*package)] { return manager::install_plugin(*m, p); };
  auto r = co_await blocking(c.app(), std::move(job));
  co_return info_or_fail(std::move(r));
}

Task plugin_package(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(m, manager_of(c));
  auto job = [m, id] { return manager::package_plugin(*m, id); };
  auto r = co_await blocking(c.app(), std::move(job));
  if (!r) co_return std::unexpected(fail(r.error()));
  // Each file is written as {path, content}, the same object form FileArg reads, so this list fits
  // the "files" member of a package given to plugin_install.
  json::array files, skipped;
  for (auto& f : r->files) {
    json::object o;
    o["path"] = f.path;
    o["content"] = f.content;
    files.push_back(std::move(o));
  }
  for (auto& s : r->skipped) skipped.emplace_back(s);
  json::object out;
  out["files"] = std::move(files);
  out["skipped"] = std::move(skipped);
  co_return CommandOutput::record(std::move(out));
}

// Answers with an empty output on success, since there is no record left to send.
Task plugin_delete(CommandContext& c) {
  if (auto ok = only_from(c, {"main"}); !ok) co_return std::unexpected(ok.error());
  CO_TRY_ASSIGN(id, c.arg<std::string>("id"));
  CO_TRY_ASSIGN(m, manager_of(c));
  auto job = [m, id] { return m->uninstall_plugin(id); };
  auto r = co_await blocking(c.app(), std::move(job));
  if (!r) co_return std::unexpected(fail(r.error()));
  co_return CommandOutput();
}

// The names are what the pages call, so renaming one breaks its callers. The handler's type picks
// the call: coroutines returning Task go through add_task, plain functions returning a Result
// through add_now.
void register_commands(CommandTable& t) {
  t.add_task("plugin_list", plugin_list);
  t.add_task("plugin_set_enabled", plugin_set_enabled);
  t.add_now("plugin_grant", plugin_grant);
  t.add_task("plugin_reload", plugin_reload);
  t.add_task("plugin_reload_all", plugin_reload_all);
  t.add_now("plugin_templates", plugin_templates);
  t.add_task("plugin_create", plugin_create);
  t.add_task("plugin_read_nodes", plugin_read_nodes);
  t.add_task("plugin_save_nodes", plugin_save_nodes);
  t.add_task("plugin_install", plugin_install);
  t.add_task("plugin_package", plugin_package);
  t.add_task("plugin_delete", plugin_delete);
}

}  // namespace
}  // namespace tessoray::plugins::commands

// Stands outside the namespaces, so the function needs its full name; its unnamed namespace still
// lets it be found from within the same source file.
TESSORAY_COMMAND_AREA("plugin management", tessoray::plugins::commands::register_commands);
