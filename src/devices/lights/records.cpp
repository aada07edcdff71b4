// The light share's state, the lights file and the light view.
#include <boost/json.hpp>
#include <cstdio>

#include "core/appdata.hpp"
#include "core/errors.hpp"
#include "devices/lights/lights.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessoray::devices::lights {
namespace json = boost::json;

// Keeps the clock by address, so it must outlive the manager. When the HTTP client can't be
// created the manager is still returned, with http left as it was constructed.
std::shared_ptr<LightManager> make_light_manager(util::Clock& clock, SecretAccess secrets) {
  auto m = std::make_shared<LightManager>();
  util::HttpClientOptions o;
  o.user_agent = "Tessoray/" TESSORAY_VERSION " (Linux; desktop)";
  o.connect_timeout = std::chrono::seconds(2);
  o.timeout = std::chrono::seconds(3);
  o.max_redirects = 0;
  o.use_proxy = false;
  // A light's answers are small; anything near this is not a light.
  o.max_body = 1u << 20;
  if (auto c = util::HttpClient::create(std::move(o))) m->http = *c;
  m->secrets = std::move(secrets);
  m->clock = &clock;
  return m;
}

// Returns a copy taken under list_mu, so the caller can walk it without the lock; later changes to
// the list don't show in it.
std::vector<Light> saved_lights(LightManager& m) {
  std::lock_guard l(m.list_mu);
  return m.list;
}

// A light without an entry here has not been reported either way, which the view shows as null
// rather than false.
void set_online(LightManager& m, const std::string& id, bool answered) {
  std::lock_guard l(m.online_mu);
  m.online[id] = answered;
}

// Merges the change into what is remembered: fields it leaves unset keep their old value. Colour
// and kelvin replace each other, so after a colour, a change of only kelvin 2700 leaves on and
// brightness alone and drops the colour. If a change carries both, kelvin wins because it is
// applied last.
void remember_action(LightManager& m, const std::string& id, const LightAction& change) {
  std::lock_guard l(m.remembered_mu);
  auto& e = m.remembered[id];
  if (change.on) e.on = change.on;
  if (change.color) {
    e.color = change.color;
    e.kelvin.reset();
  }
  if (change.kelvin) {
    e.kelvin = change.kelvin;
    e.color.reset();
  }
  if (change.brightness) e.brightness = change.brightness;
}

std::optional<LightAction> remembered_action(LightManager& m, const std::string& id) {
  std::lock_guard l(m.remembered_mu);
  auto it = m.remembered.find(id);
  if (it == m.remembered.end()) return std::nullopt;
  return it->second;
}

namespace {
// All five fields must be present with the right type and the kind must be a known one, or the
// entry gives nothing; other keys are ignored.
std::optional<Light> light_from(const json::value& v) {
  auto* o = v.if_object();
  if (!o) return std::nullopt;
  auto text = [&](const char* k) -> const json::string* {
    auto* x = o->if_contains(k);
    return x ? x->if_string() : nullptr;
  };
  auto *id = text("id"), *kind = text("kind"), *name = text("name"), *address = text("address");
  auto* color = o->if_contains("color");
  if (!id || !kind || !name || !address || !color || !color->is_bool()) return std::nullopt;
  auto k = kind_from_name(*kind);
  if (!k) return std::nullopt;
  return Light{std::string(*id), *k, std::string(*name), std::string(*address), color->get_bool()};
}
}  // namespace

// Tells a damaged file from a damaged entry. Without a root object holding a "lights" array the
// result is damaged; an empty array is a valid, empty list. An array of one good light and the
// number 5 gives one light, skipped 1 and damaged false.
ReadResult read_saved(std::string_view bytes) {
  ReadResult r;
  auto v = util::parse(bytes);
  auto* root = v ? v->if_object() : nullptr;
  auto* arr = root && root->if_contains("lights") ? root->at("lights").if_array() : nullptr;
  if (!arr) {
    r.damaged = true;
    return r;
  }
  for (const auto& e : *arr) {
    // One malformed light is skipped alone: the others stay, so the next save keeps them.
    if (auto l = light_from(e)) {
      r.lights.push_back(std::move(*l));
    } else {
      ++r.skipped;
    }
  }
  return r;
}

// The keys and value types must match what light_from requires, or the next load skips the lights.
std::string saved_text(const std::vector<Light>& lights) {
  json::array arr;
  for (const auto& l : lights) {
    json::object o;
    o["id"] = l.id;
    o["kind"] = kind_name(l.kind);
    o["name"] = l.name;
    o["address"] = l.address;
    o["color"] = l.color;
    arr.push_back(std::move(o));
  }
  json::object root;
  root["lights"] = std::move(arr);
  return util::write_json(root, util::Layout::Pretty, util::KeyOrder::AsBuilt);
}

// Holds file_mu from the copy to the replacement, so of two saves the later one writes the newer
// list. Before load has set the file, it succeeds without writing.
std::expected<void, std::string> write_saved(LightManager& m) {
  std::lock_guard f(m.file_mu);
  if (!m.file) return {};
  std::vector<Light> copy;
  {
    std::lock_guard l(m.list_mu);
    copy = m.list;
  }
  std::error_code ec;
  std::filesystem::create_directories(m.file->parent_path(), ec);
  if (m.file_damaged) {
    // What could not be read is kept aside for the user rather than written over.
    auto aside = *m.file;
    aside += ".damaged";
    std::filesystem::rename(*m.file, aside, ec);
    // A file that is already gone leaves nothing to keep, so the save goes on. Any other failure
    // stops before the write with file_damaged still set, and the next save tries the move again.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(AppError::files(ec).text());
    util::log("lights", "moved an unreadable lights.json aside");
    m.file_damaged = false;
  }
  auto tmp = *m.file;
  tmp.replace_extension("json.tmp");
  if (auto e = util::replace_through(tmp, *m.file, saved_text(copy))) return std::unexpected(AppError::files(e).text());
  return {};
}

// A missing file means an empty list and no damage; any other read error counts as damage, so the
// next save moves the file aside first. list_mu is released before file_mu is taken, because
// write_saved takes them nested the other way round.
void load(LightManager& m, const std::filesystem::path& file) {
  auto bytes = read_file(file, 16u << 20);
  std::vector<Light> list;
  bool damaged = false;
  if (bytes) {
    auto r = read_saved(*bytes);
    list = std::move(r.lights);
    damaged = r.damaged;
    if (r.skipped) util::log("lights", "skipped " + std::to_string(r.skipped) + " unreadable light(s) in lights.json");
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    damaged = true;
  }
  {
    std::lock_guard l(m.list_mu);
    m.list = std::move(list);
  }
  std::lock_guard f(m.file_mu);
  m.file = file;
  m.file_damaged = damaged;
}

json::value light_view(const Light& light, std::optional<bool> online) {
  json::object o;
  o["id"] = light.id;
  o["kind"] = kind_name(light.kind);
  o["name"] = light.name;
  o["address"] = light.address;
  o["color"] = light.color;
  if (online) {
    o["online"] = *online;
  } else {
    o["online"] = nullptr;
  }
  return o;
}

bool same_address(LightKind kind, std::string_view a, std::string_view b) {
  auto pa = parse_address(a, kind);
  auto pb = parse_address(b, kind);
  // Parsed forms are compared when both parse, so different spellings of one address can match;
  // otherwise the trimmed texts decide.
  if (pa && pb) return *pa == *pb;
  return util::trim_white_space(a) == util::trim_white_space(b);
}

bool is_added(LightManager& m, LightKind kind, std::string_view address) {
  std::lock_guard l(m.list_mu);
  for (const auto& x : m.list)
    if (x.kind == kind && same_address(kind, x.address, address)) return true;
  return false;
}

// Copies the flags and lets go of online_mu before saved_lights takes list_mu, so the two locks
// are never held together here.
json::value list(LightManager& m) {
  std::map<std::string, bool> flags;
  {
    std::lock_guard l(m.online_mu);
    flags = m.online;
  }
  json::array out;
  for (const auto& light : saved_lights(m)) {
    auto it = flags.find(light.id);
    out.push_back(light_view(light, it == flags.end() ? std::nullopt : std::optional<bool>(it->second)));
  }
  return out;
}

}  // namespace tessoray::devices::lights
