// The application commands written in the command layer itself.
#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/state.hpp"

namespace tessoray {
namespace json = boost::json;

namespace {

Result<CommandOutput> app_info(CommandContext& c) {
  TRY_ASSIGN(st, c.state());
  json::object o;
  // A pre-release part ("0.2.0-beta.1") marks a beta build; this is the build, not the
  // update channel the user chose.
  o["channel"] = st->version.find('-') == std::string::npos ? "stable" : "beta";
  o["debug"] = false;
  o["native"] = true;
  o["platform"] = "linux";
  o["siteOrigin"] = st->site_origin;
  o["version"] = st->version;
  return CommandOutput(json::value(std::move(o)));
}

Result<CommandOutput> app_ready(CommandContext& c) {
  TRY_ASSIGN(st, c.state());
  st->ready.raise();
  return CommandOutput();
}

void register_app(CommandTable& t) {
  t.add_now("app_info", app_info);
  t.add_now("app_ready", app_ready);
}

}  // namespace

TESSORAY_COMMAND_AREA("app", register_app);

}  // namespace tessoray
