// Adding a light: one exchange with the device (a key from a bridge or panel, names from a
// light, a status reply from a Govee light), then the key to the credential store and the
// light to the list and its file.
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cstdio>

#include "devices/lights/lights.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::devices::lights {
namespace asio = boost::asio;
namespace json = boost::json;

std::string new_light_id(LightKind kind) {
  unsigned char b[4] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The process's generator failing is not something pairing can mend; a clock-mixed
    // value still gives an id the duplicate check below keeps unique.
    auto t = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return std::string(kind_name(kind)) + "-" + hex;
}

namespace {
struct Paired {
  std::optional<std::string> key;
  std::string name;
  bool color = true;
};

using PairResult = std::expected<Paired, std::string>;

std::optional<std::string> text_member(const json::value& v, const char* k) {
  if (auto* o = v.if_object())
    if (auto* x = o->if_contains(k); x && x->is_string()) return std::string(x->get_string());
  return std::nullopt;
}

bool contains_lower(std::string_view text, std::string_view needle) {
  return ascii_lower(text).find(needle) != std::string::npos;
}

asio::awaitable<PairResult> pair_elgato(LightManager& m, std::string base) {
  auto url = base + "/elgato/accessory-info";
  auto r = co_await light_request(*m.http, "GET", std::move(url), nullptr);
  if (!r) co_return std::unexpected(r.error());
  auto product = text_member(*r, "productName").value_or("Elgato light");
  auto display = text_member(*r, "displayName");
  Paired p;
  p.name = display && !util::trim_white_space(*display).empty() ? *display : product;
  p.color = contains_lower(product, "strip");
  co_return p;
}

asio::awaitable<PairResult> pair_hue(LightManager& m, std::string base) {
  auto url = base + "/api";
  json::value body = json::value(json::object{{"devicetype", "tessoray#pc"}});
  auto r = co_await light_request(*m.http, "POST", std::move(url), &body);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = hue_error(*r)) {
    if (e->first == 101) co_return std::unexpected(std::string(kPressHue));
    co_return std::unexpected("The Hue Bridge said: " + e->second);
  }
  std::optional<std::string> user;
  if (auto* arr = r->if_array(); arr && !arr->empty())
    if (auto* o = (*arr)[0].if_object())
      if (auto* s = o->if_contains("success")) user = text_member(*s, "username");
  // The name enters every later URL's path: only a plain one is taken.
  if (!user || !is_safe_key(*user)) co_return std::unexpected(std::string("The Hue Bridge didn't answer as expected."));
  Paired p;
  p.key = *user;
  auto lurl = base + "/api/" + *user + "/lights";
  auto lights = co_await light_request(*m.http, "GET", std::move(lurl), nullptr);
  p.color = true;
  if (lights && lights->is_object()) {
    p.color = false;
    for (const auto& [_, v] : lights->get_object())
      if (contains_lower(text_member(v, "type").value_or(""), "color")) p.color = true;
  }
  auto curl = base + "/api/" + *user + "/config";
  auto config = co_await light_request(*m.http, "GET", std::move(curl), nullptr);
  p.name = config ? text_member(*config, "name").value_or("Philips Hue") : "Philips Hue";
  co_return p;
}

asio::awaitable<PairResult> pair_nanoleaf(LightManager& m, std::string base) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/new";
  auto r = co_await m.http->send(std::move(req));
  if (!r) co_return std::unexpected(std::string("The Nanoleaf didn't answer. Check it's on and on the same network."));
  if (r->status < 200 || r->status >= 300) co_return std::unexpected(std::string(kHoldNanoleaf));
  auto v = util::parse(r->body);
  std::optional<std::string> token = v ? text_member(*v, "auth_token") : std::nullopt;
  if (!token || !is_safe_key(*token)) co_return std::unexpected(std::string("The Nanoleaf didn't answer as expected."));
  Paired p;
  p.key = *token;
  auto iurl = base + "/api/v1/" + *token;
  auto info = co_await light_request(*m.http, "GET", std::move(iurl), nullptr);
  p.name = info ? text_member(*info, "name").value_or("Nanoleaf") : "Nanoleaf";
  p.color = true;
  co_return p;
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<PairResult> pair_govee(LightManager& m, Endpoint ep) {
  bool busy = false;
  auto s = co_await govee_status(m, ep, m.govee_status_port, &busy);
  // A reply could not have reached us while another program held the port: the light is
  // taken on trust then. With the port free, silence means the light isn't there.
  if (!s && !busy && udp_port_free(m.govee_status_port))
    co_return std::unexpected(
        std::string("Govee didn't answer. Turn on LAN Control for this light in the Govee Home app, then try again."));
  Paired p;
  p.name = "Govee light";
  p.color = true;
  co_return p;
}

std::string limit_text() { return "Tessoray can keep " + std::to_string(kMaxLights) + " lights."; }

}  // namespace

std::string cut_name(std::string_view name) { return std::string(util::first_chars(util::trim_white_space(name), 40)); }

asio::awaitable<std::expected<json::value, std::string>> add(std::shared_ptr<LightManager> m, std::string kind_text,
                                                             std::string address, std::optional<std::string> name) {
  auto kind = parse_kind(kind_text);
  if (!kind) co_return std::unexpected(std::string("That isn't a kind of light Tessoray knows."));
  std::string addr(util::trim_white_space(address));
  auto ep = parse_address(addr, *kind);
  if (!ep) co_return std::unexpected(ep.error());
  if (is_added(*m, *kind, addr)) co_return std::unexpected(std::string("That light is already added."));
  {
    std::lock_guard l(m->list_mu);
    if (m->list.size() >= kMaxLights) co_return std::unexpected(limit_text());
  }
  PairResult paired;
  auto base = "http://" + ep->text();
  switch (*kind) {
    case LightKind::Elgato: paired = co_await pair_elgato(*m, base); break;
    case LightKind::Hue: paired = co_await pair_hue(*m, base); break;
    case LightKind::Nanoleaf: paired = co_await pair_nanoleaf(*m, base); break;
    case LightKind::Govee: paired = co_await pair_govee(*m, *ep); break;
  }
  if (!paired) co_return std::unexpected(paired.error());

  std::string id;
  {
    std::lock_guard l(m->list_mu);
    for (;;) {
      id = new_light_id(*kind);
      bool used = false;
      for (const auto& x : m->list) used = used || x.id == id;
      if (!used) break;
    }
  }
  auto key_user = "light:" + id;
  if (paired->key) {
    auto stored = m->secrets ? m->secrets(key_user, SecretOp::write(*paired->key)) : std::nullopt;
    if (!stored) co_return std::unexpected(std::string("Tessoray couldn't keep the light's key in the credential store."));
  }
  auto forget_key = [&] {
    if (paired->key && m->secrets) m->secrets(key_user, SecretOp::write(std::nullopt));
  };
  Light light;
  light.id = id;
  light.kind = *kind;
  light.name = name && !util::trim_white_space(*name).empty() ? cut_name(*name) : paired->name;
  light.address = addr;
  light.color = paired->color;
  {
    // Two pairings may have passed the first checks together: they are made again where the
    // light is appended, so the list never holds the same light twice or more than the limit.
    std::unique_lock l(m->list_mu);
    bool dup = false;
    for (const auto& x : m->list) dup = dup || (x.kind == *kind && same_address(*kind, x.address, addr));
    bool full = m->list.size() >= kMaxLights;
    bool id_taken = false;
    for (const auto& x : m->list) id_taken = id_taken || x.id == id;
    if (dup || full || id_taken) {
      l.unlock();
      forget_key();
      co_return std::unexpected(dup || id_taken ? std::string("That light is already added.") : limit_text());
    }
    m->list.push_back(light);
  }
  set_online(*m, id, true);
  if (auto w = write_saved(*m); !w) {
    {
      std::lock_guard l(m->list_mu);
      std::erase_if(m->list, [&](const Light& x) { return x.id == id; });
    }
    {
      std::lock_guard l(m->online_mu);
      m->online.erase(id);
    }
    forget_key();
    co_return std::unexpected(w.error());
  }
  co_return light_view(light, true);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace tessoray::devices::lights
