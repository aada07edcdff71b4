/*
 * Turns the settings record to and from JSON, keeps it on disk and applies its capture switch to
 * windows. The state builder loads the file into a SettingsCell once; from then on readers copy
 * the cell's value, and the pages' changes go through a SettingsPatch, save and save_to, which
 * holds the cell's lock throughout. Reading the file is strict and all-or-nothing, while a patch
 * may leave members out. Capture changes take a second path, through a replaceable protector kept
 * under its own lock and called without the settings lock.
 */
#include "app/settings.hpp"

#include <boost/json.hpp>

#include "app/services.hpp"
#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tessoray {
namespace json = boost::json;

json::value AppSettings::to_json() const {
  json::object o;
  o["autoUpdate"] = autoUpdate;
  o["channel"] = channel;
  o["gpu"] = gpu;
  o["captureHidden"] = captureHidden;
  return o;
}

namespace {

// None stands for a member name the record doesn't know; readers skip it, so a file with extra
// members still loads.
enum class Field { AutoUpdate, Channel, Gpu, CaptureHidden, None };

Field field_of(std::string_view key) {
  if (key == "autoUpdate") return Field::AutoUpdate;
  if (key == "channel") return Field::Channel;
  if (key == "gpu") return Field::Gpu;
  if (key == "captureHidden") return Field::CaptureHidden;
  return Field::None;
}

// Inverse of field_of, used for error texts; a new setting needs its name here, in field_of and in
// to_json alike.
const char* name_of(Field f) {
  switch (f) {
    case Field::AutoUpdate: return "autoUpdate";
    case Field::Channel: return "channel";
    case Field::Gpu: return "gpu";
    case Field::CaptureHidden: return "captureHidden";
    default: return "";
  }
}

// Puts one member's value into the record; false when its type is wrong.
bool assign(AppSettings& s, Field f, const json::value& v) {
  switch (f) {
    case Field::Channel:
      if (!v.is_string()) return false;
      s.channel = std::string(v.get_string());
      return true;
    case Field::None: return true;
    default: break;
  }
  // Channel and None have returned above, so the remaining fields are all booleans; a number such
  // as 1 is refused, not converted.
  if (!v.is_bool()) return false;
  bool b = v.get_bool();
  if (f == Field::AutoUpdate) s.autoUpdate = b;
  else if (f == Field::Gpu) s.gpu = b;
  else s.captureHidden = b;
  return true;
}

std::string wrong_type(Field f) {
  return "\"" + std::string(name_of(f)) + (f == Field::Channel ? "\" isn't text" : "\" isn't true or false");
}

// The record, or why the text is not one.
std::expected<AppSettings, std::string> read_record(std::string_view bytes) {
  // The strict reader refuses a byte-order mark, a member given twice and trailing text.
  auto parsed = util::parse_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  AppSettings s;
  if (parsed->is_object()) {
    for (const auto& kv : parsed->get_object())
      if (!assign(s, field_of(kv.key()), kv.value())) return std::unexpected(wrong_type(field_of(kv.key())));
    return s;
  }
  // The record may also be a list of values in the sequence of `order`. A shorter list leaves the
  // rest at their defaults: [false, "beta"] turns autoUpdate off, picks beta and keeps gpu on and
  // captureHidden off.
  if (parsed->is_array()) {
    static constexpr Field order[] = {Field::AutoUpdate, Field::Channel, Field::Gpu, Field::CaptureHidden};
    const auto& a = parsed->get_array();
    if (a.size() > std::size(order)) return std::unexpected(std::string("it lists more than four values"));
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!assign(s, order[i], a[i])) return std::unexpected(wrong_type(order[i]));
    return s;
  }
  return std::unexpected(std::string("it isn't a JSON object"));
}

Status no_capture_hiding(App&, const std::string&, bool on) {
  // Nothing is ever hidden here, so showing a window to captures again always holds.
  if (!on) return {};
  return std::unexpected(AppError::message("hiding a window from screen capture is not offered by this desktop"));
}

}  // namespace

std::expected<SettingsPatch, std::string> SettingsPatch::from_json(const json::value& v) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + detail::kind_name(v));
  SettingsPatch p;
  for (const auto& kv : v.get_object()) {
    Field f = field_of(kv.key());
    const json::value& m = kv.value();
    // Skipped before the type checks, so {"gpu": null} gives an empty patch, whereas read_record
    // refuses a null there.
    if (f == Field::None || m.is_null()) continue;
    if (f == Field::Channel) {
      if (!m.is_string())
        return std::unexpected("the member \"channel\" expected a string, found " + detail::kind_name(m));
      p.channel = std::string(m.get_string());
      continue;
    }
    if (!m.is_bool())
      return std::unexpected("the member \"" + std::string(kv.key()) + "\" expected a boolean, found " +
                             detail::kind_name(m));
    (f == Field::AutoUpdate ? p.autoUpdate : f == Field::Gpu ? p.gpu : p.captureHidden) = m.get_bool();
  }
  return p;
}

namespace settings {

std::string default_channel() { return "stable"; }
bool valid_channel(std::string_view c) { return c == "stable" || c == "beta"; }

std::filesystem::path settings_path(App& app) { return app_data_dir(app) / "settings.json"; }

AppSettings parse_settings(std::string_view bytes) {
  // One bad member costs the whole record: {"gpu": false, "channel": 5} gives gpu on, because the
  // half-filled record is dropped. A channel that is text but unknown costs only itself.
  AppSettings s = read_record(bytes).value_or(AppSettings{});
  if (!valid_channel(s.channel)) s.channel = default_channel();
  return s;
}

SettingsLoad load_settings(const std::filesystem::path& path) {
  SettingsLoad out;
  auto bytes = read_file(path, kMaxSettingsBytes);
  if (!bytes) {
    // A missing file is an ordinary first start and stays unreported; a reason set here makes the
    // first save move the file aside.
    if (bytes.error() != std::errc::no_such_file_or_directory) out.unreadable = bytes.error().message();
    return out;
  }
  auto rec = read_record(*bytes);
  if (!rec) {
    out.unreadable = rec.error();
    return out;
  }
  out.settings = std::move(*rec);
  // An unknown channel doesn't make the file unreadable, so the next save writes over it in place.
  if (!valid_channel(out.settings.channel)) out.settings.channel = default_channel();
  return out;
}

AppSettings read_settings(const std::filesystem::path& path) { return load_settings(path).settings; }

// Uses the same layout and key order as the write in save_to; the two must change together for
// this text to stay exact.
std::string file_text(const AppSettings& s) {
  return util::write_json(s.to_json(), util::Layout::Pretty, util::KeyOrder::AsBuilt);
}

Result<AppSettings> save_to(SettingsCell& cell, const std::filesystem::path& path, const SettingsPatch& patch) {
  std::lock_guard l(cell.mu_);
  // Work happens on a copy, so each early return below leaves the value in memory as it was.
  AppSettings next = cell.value_;
  if (patch.autoUpdate) next.autoUpdate = *patch.autoUpdate;
  if (patch.channel) next.channel = *patch.channel;
  if (patch.gpu) next.gpu = *patch.gpu;
  if (patch.captureHidden) next.captureHidden = *patch.captureHidden;
  // Refused before the disk is touched, so a bad channel neither moves a damaged file nor writes a
  // new one.
  if (patch.channel && !valid_channel(*patch.channel)) return std::unexpected(AppError::message(kChannelError));
  if (cell.unreadable_) {
    // The file read at start held something, just not settings: it is kept beside the new
    // one rather than written over.
    auto aside = path;
    aside += ".damaged";
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    // The file may have vanished since start; then there is nothing to keep and the save goes
    // ahead.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(AppError::files_text("settings.json couldn't be read and couldn't be moved aside: " +
                                                  ec.message()));
    if (!ec)
      util::log("settings", "settings.json couldn't be read (" + *cell.unreadable_ + "); it was kept as " +
                                aside.filename().string() + " and the settings are saved anew");
    // Forgotten once the file is out of the way; otherwise the next save would rename the good
    // file over the damaged copy.
    cell.unreadable_.reset();
  }
  if (auto r = safe_save_json(path, next.to_json(), util::Layout::Pretty, util::KeyOrder::AsBuilt); !r) {
    if (r.error().kind() == AppError::Kind::Files) return std::unexpected(r.error());
    return std::unexpected(AppError::files_text(r.error().text()));
  }
  cell.value_ = next;
  return next;
}

Result<AppSettings> save(App& app, const SettingsPatch& patch) {
  if (!app.state) return std::unexpected(AppError::message("The settings are not loaded yet."));
  return save_to(*app.state->settings, settings_path(app), patch);
}

void set_capture_protector(App& app, CaptureProtector fn) {
  auto& c = app::services(app).capture;
  std::lock_guard l(c.mu);
  c.protector = std::move(fn);
}

void apply_capture_to_window(App& app, const std::string& label, bool on) {
  // The protector is copied and called with the lock released, so one that calls
  // set_capture_protector or takes its time can't block on this mutex or hold it up.
  CaptureProtector fn;
  {
    auto& c = app::services(app).capture;
    std::lock_guard l(c.mu);
    fn = c.protector;
  }
  Status r = fn ? fn(app, label, on) : no_capture_hiding(app, label, on);
  if (!r) util::log("privacy", "could not change capture for " + label + ": " + r.error().text());
}

void apply_capture_to_windows(App& app, bool on) {
  for (const auto& label : app.shell.window_labels()) apply_capture_to_window(app, label, on);
}

}  // namespace settings

namespace privacy {
void apply_capture_hidden(App& app, const std::string& label) {
  // Without a state there is no setting to follow yet and the window is left alone; the call never
  // turns protection off.
  if (app.state && app.state->settings->get().captureHidden) settings::apply_capture_to_window(app, label, true);
}
void log_capture_error(App& app, const std::string& label, bool on) { settings::apply_capture_to_window(app, label, on); }
}  // namespace privacy

namespace {

Result<CommandOutput> settings_get(CommandContext& c) {
  TRY_ASSIGN(st, c.state());
  return CommandOutput::record(st->settings->get().to_json());
}

Result<CommandOutput> settings_set(CommandContext& c) {
  TRY_ASSIGN(patch, c.arg<SettingsPatch>("patch"));
  TRY_ASSIGN(next, settings::save(c.app(), patch));
  return CommandOutput::record(next.to_json());
}

Result<CommandOutput> capture_hidden_get(CommandContext& c) {
  TRY_ASSIGN(st, c.state());
  return CommandOutput(json::value(st->settings->get().captureHidden));
}

Result<CommandOutput> capture_hidden_set(CommandContext& c) {
  TRY_ASSIGN(on, c.arg<bool>("on"));
  SettingsPatch patch;
  patch.captureHidden = on;
  // A failed save returns here, before a window changes. Past it, a window that refuses only
  // writes a log line, and the command still answers with the new value.
  TRY_ASSIGN(saved, settings::save(c.app(), patch));
  (void)saved;
  // The windows change after the settings lock is released.
  settings::apply_capture_to_windows(c.app(), on);
  return CommandOutput(json::value(on));
}

void register_settings(CommandTable& t) {
  t.add_now("settings_get", settings_get);
  t.add_now("settings_set", settings_set);
  t.add_now("capture_hidden_get", capture_hidden_get);
  t.add_now("capture_hidden_set", capture_hidden_set);
}

// Windows made at start follow the saved capture setting before anything is shown.
Status capture_step(App& app) {
  for (const auto& label : app.shell.window_labels()) privacy::apply_capture_hidden(app, label);
  return {};
}

}  // namespace

TESSORAY_COMMAND_AREA("settings", register_settings);
TESSORAY_SETUP_STEP("capture hiding", lib::setup_order::kCapture, capture_step);
TESSORAY_STATE_BUILDER([](App& app, AppState& s) {
  auto path = settings::settings_path(app);
  auto loaded = settings::load_settings(path);
  if (loaded.unreadable)
    util::log("settings", path.string() + " couldn't be read (" + *loaded.unreadable + "); the defaults are used");
  // The reason travels into the cell, where save_to finds it and sets the unreadable file aside
  // before its first write.
  s.settings = std::make_shared<SettingsCell>(std::move(loaded.settings), std::move(loaded.unreadable));
});

}  // namespace tessoray
