// The drivers: one change to one light in its own protocol, and the transport pieces that
// pairing, flashes and discovery share. No lock is held while a light is asked anything.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "devices/lights/lights.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace tessoray::devices::lights {
namespace asio = boost::asio;
namespace json = boost::json;
using udp = asio::ip::udp;

// Carries out one LightAction on one light. apply_to_light chooses by kind: Elgato, Hue and
// Nanoleaf build a JSON body and PUT it through light_request, while Govee gets a series of UDP
// messages from govee_command, sent by govee_send. The saved address passes through parse_address
// on each use, so text that isn't a local address fails before anything is sent. Failures travel
// up as text, and a change that doesn't say on or off counts as on.
std::expected<std::string, std::string> base_url(const Light& light) {
  auto ep = parse_address(light.address, light.kind);
  if (!ep) return std::unexpected(ep.error());
  return "http://" + ep->text();
}

// A successful answer with an empty or unreadable body comes back as JSON null, so callers must
// not take a value as proof of content. The body is read through a pointer once the coroutine
// runs, so the caller has to keep it alive until the await ends.
asio::awaitable<std::expected<json::value, std::string>> light_request(util::HttpClient& client, std::string_view method,
                                                                       std::string url, const json::value* body) {
  util::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (body) {
    req.body = util::write_json(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = co_await client.send(std::move(req));
  if (!r) {
    // A body too large to be a light's answer counts as one that could not be read.
    if (r.error().kind == util::HttpErrorKind::TooLarge) co_return json::value(nullptr);
    co_return std::unexpected(std::string(kNoAnswer));
  }
  // apply_nanoleaf recognises a refused key by the start of this text, so the wording has to stay
  // in step with its check.
  if (r->status == 401 || r->status == 403) co_return std::unexpected("HTTP " + std::to_string(r->status));
  if (r->status < 200 || r->status >= 300)
    co_return std::unexpected("The light answered with an error (" + std::to_string(r->status) + ").");
  if (r->body.empty()) co_return json::value(nullptr);
  auto v = util::parse(r->body);
  co_return v ? std::move(*v) : json::value(nullptr);
}

// A Hue bridge reports failures inside a JSON array, even with a 200 status. The first entry with
// an error wins: [{"error":{"type":1,"description":"unauthorized user"}}] gives 1 and that text.
// An error of unexpected shape still counts, with type 0 or an empty description.
std::optional<std::pair<std::int64_t, std::string>> hue_error(const json::value& answer) {
  auto* arr = answer.if_array();
  if (!arr) return std::nullopt;
  for (const auto& e : *arr) {
    auto* o = e.if_object();
    if (!o) continue;
    auto* err = o->if_contains("error");
    if (!err) continue;
    std::int64_t type = 0;
    std::string description;
    if (auto* eo = err->if_object()) {
      if (auto* t = eo->if_contains("type")) {
        // The number may be held as signed or unsigned; one too large for int64 leaves the type at
        // 0.
        if (t->is_int64()) type = t->get_int64();
        else if (t->is_uint64() && t->get_uint64() <= std::uint64_t(INT64_MAX)) type = std::int64_t(t->get_uint64());
      }
      if (auto* d = eo->if_contains("description"); d && d->is_string()) description = d->get_string();
    }
    return std::pair{type, description};
  }
  return std::nullopt;
}

// Accepts 1 to 128 letters, digits, hyphens and underscores. None of these has a meaning in a URL
// path, so a key that passes can't add a segment or a query to the request.
bool is_safe_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// An empty stored value counts as no key, so the drivers answer with their pairing text instead of
// building a URL around nothing.
std::optional<std::string> read_light_key(LightManager& m, const std::string& id) {
  if (!m.secrets) return std::nullopt;
  auto v = m.secrets("light:" + id, SecretOp::read());
  if (!v || v->empty()) return std::nullopt;
  return v;
}

namespace {
// Wraps a command in the envelope Govee expects: {"msg":{"cmd":...,"data":...}}.
json::value govee_msg(const char* cmd, json::object data) {
  json::object msg;
  msg["cmd"] = cmd;
  msg["data"] = std::move(data);
  json::object root;
  root["msg"] = std::move(msg);
  return root;
}
json::object rgb_object(Rgb c) {
  json::object o;
  o["r"] = c[0];
  o["g"] = c[1];
  o["b"] = c[2];
  return o;
}
}  // namespace

// The order matters: the light is turned on before it is given brightness and colour. Brightness
// 40 with red gives turn 1, brightness 40 and colorwc, in that order.
std::vector<json::value> govee_command(const LightAction& change) {
  std::vector<json::value> out;
  bool on = change.on.value_or(true);
  out.push_back(govee_msg("turn", json::object{{"value", on ? 1 : 0}}));
  // Switching off is a single message; any brightness or colour in the same change is ignored.
  if (!on) return out;
  if (change.brightness) {
    json::object d;
    // Zero is raised to 1, so only turn switches the light off.
    d["value"] = std::clamp<unsigned>(*change.brightness, 1, 100);
    out.push_back(govee_msg("brightness", std::move(d)));
  }
  if (change.color) {
    json::object d;
    d["color"] = rgb_object(*change.color);
    // colorwc carries both a colour and a temperature; the one not wanted is sent as zero. When a
    // change has both, the colour wins.
    d["colorTemInKelvin"] = 0;
    out.push_back(govee_msg("colorwc", std::move(d)));
  } else if (change.kelvin) {
    json::object d;
    d["color"] = rgb_object({0, 0, 0});
    // A request for 1500 K is sent as 2000.
    d["colorTemInKelvin"] = std::clamp<unsigned>(*change.kelvin, 2000, 9000);
    out.push_back(govee_msg("colorwc", std::move(d)));
  }
  return out;
}

namespace {
udp::endpoint to_udp(const Endpoint& e) {
  return udp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{e.ip[0], e.ip[1], e.ip[2], e.ip[3]}),
                       e.port);
}
}  // namespace

// Stops at the first failed send, so earlier messages may already have taken effect. Success means
// only that the datagrams left this computer; UDP gives no confirmation from the light.
asio::awaitable<std::expected<void, std::string>> govee_send(LightManager& m, Endpoint to,
                                                             std::vector<json::value> messages) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  // Port 0 lets the system pick a free one, so sends can run side by side without competing for a
  // port.
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::unexpected(ec.message());
  auto dest = to_udp(to);
  for (const auto& msg : messages) {
    // The buffer only points at this string, which has to live until the send completes; the
    // coroutine frame keeps it.
    auto text = util::write_json(msg);
    co_await sock.async_send_to(asio::buffer(text), dest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::string(kGoveeUnreachable));
    // The light drops datagrams that come too close together.
    co_await m.clock->sleep_for(std::chrono::milliseconds(30));
  }
  co_return std::expected<void, std::string>{};
}

// Tries to bind the port and lets go again when the socket is destroyed. The answer holds for that
// moment only, since another program may take the port straight after.
bool udp_port_free(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), port), ec);
  return !ec;
}

// Asks a light for its state and waits up to 1.5 seconds. An empty result covers a socket that
// couldn't be set up, a failed send and silence; port_busy, if given, singles out the first. A
// reply without data comes back as JSON null, which still proves the light answered.
asio::awaitable<std::optional<json::value>> govee_status(LightManager& m, Endpoint to, std::uint16_t local_port,
                                                        bool* port_busy) {
  using namespace asio::experimental::awaitable_operators;
  if (port_busy) *port_busy = false;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->bind(udp::endpoint(udp::v4(), local_port), ec);
  if (ec) {
    // Set for a failure to open the socket as well as for a failed bind.
    if (port_busy) *port_busy = true;
    co_return std::nullopt;
  }
  auto dest = to_udp(to);
  auto query = util::write_json(govee_msg("devStatus", json::object{}));
  co_await sock->async_send_to(asio::buffer(query), dest, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  // One deadline for the whole wait, so unrelated datagrams that the loop skips can't prolong it.
  auto deadline = m.clock->now() + std::chrono::milliseconds(1500);
  auto receive = [](std::shared_ptr<udp::socket> s, asio::ip::address from) -> asio::awaitable<std::optional<json::value>> {
    std::array<char, 2048> buf;
    for (;;) {
      udp::endpoint sender;
      boost::system::error_code rec;
      auto n = co_await s->async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, rec));
      if (rec) co_return std::nullopt;
      // The port the light answers from is its own business; the address must be the light's.
      if (sender.address() != from) continue;
      auto v = util::parse(std::string_view(buf.data(), n));
      if (!v || !v->is_object()) continue;
      auto* msg = v->get_object().if_contains("msg");
      if (!msg || !msg->is_object()) continue;
      auto* cmd = msg->get_object().if_contains("cmd");
      if (!cmd || !cmd->is_string() || cmd->get_string() != "devStatus") continue;
      auto* data = msg->get_object().if_contains("data");
      co_return data ? *data : json::value(nullptr);
    }
  };
  auto wait = m.clock->sleep_until(deadline);
  auto rx = receive(sock, dest.address());
  // Whichever finishes first cancels the other. Index 0 is the receiver, whose own result is empty
  // if the socket failed.
  auto won = co_await (std::move(rx) || std::move(wait));
  sock->close(ec);
  if (won.index() == 0) co_return std::get<0>(std::move(won));
  co_return std::nullopt;
}

namespace {
asio::awaitable<std::expected<void, std::string>> apply_elgato(LightManager& m, const Light& light,
                                                               const LightAction& c) {
  auto base = base_url(light);
  if (!base) co_return std::unexpected(base.error());
  bool on = c.on.value_or(true);
  json::object lo;
  lo["on"] = on ? 1 : 0;
  // A request for 1 percent is sent as 3.
  if (c.brightness) lo["brightness"] = std::clamp<unsigned>(*c.brightness, 3, 100);
  // A light not marked for colour ignores a colour and falls through to the temperature, if one
  // was given.
  if (light.color && c.color) {
    auto hsv = rgb_to_hsv((*c.color)[0], (*c.color)[1], (*c.color)[2]);
    lo["hue"] = hsv.hue;
    lo["saturation"] = hsv.saturation;
    // With no brightness asked for, the colour's own value is used, so a dark colour stays dark:
    // {128, 0, 0} gives 50, and black is raised to 3.
    if (!c.brightness) lo["brightness"] = std::max<unsigned>(hsv.value, 3);
  } else if (c.kelvin) {
    // The temperature is sent in mireds, where warmer is larger: 4000 K gives 250, and 2000 K
    // gives 500, which is cut to 344.
    lo["temperature"] = std::clamp<unsigned>(kelvin_to_mireds(*c.kelvin), 143, 344);
  }
  json::object body;
  body["numberOfLights"] = 1;
  body["lights"] = json::array{std::move(lo)};
  auto url = *base + "/elgato/lights";
  json::value b = json::value(std::move(body));
  auto r = co_await light_request(*m.http, "PUT", std::move(url), &b);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, std::string>{};
}

// The address and key are checked before any request. A missing key asks for pairing, while one
// that is_safe_key rejects is reported like one the bridge no longer knows.
asio::awaitable<std::expected<void, std::string>> apply_hue(LightManager& m, const Light& light,
                                                            const std::optional<std::string>& key,
                                                            const LightAction& c) {
  auto base = base_url(light);
  if (!base) co_return std::unexpected(base.error());
  if (!key) co_return std::unexpected(std::string(kPressHue));
  // A stored name that could not have come from a bridge never enters a URL.
  if (!is_safe_key(*key)) co_return std::unexpected(std::string(kHueForgot));
  bool on = c.on.value_or(true);
  json::object body;
  body["on"] = on;
  // An off request carries nothing but "on": false; brightness, colour and transition are left
  // out.
  if (on) {
    if (c.brightness) body["bri"] = hue_bri(*c.brightness);
    if (c.color) {
      auto [x, y] = rgb_to_xy((*c.color)[0], (*c.color)[1], (*c.color)[2]);
      body["xy"] = json::array{x, y};
    } else if (c.kelvin) {
      // 2000 K gives 500, the warm end, while 9000 K gives 111 and is raised to 153.
      body["ct"] = std::clamp<unsigned>(kelvin_to_mireds(*c.kelvin), 153, 500);
    }
    // Counted in tenths of a second, so the change fades in 100 ms.
    body["transitiontime"] = 1;
  }
  // Group 0 stands for all lights the bridge knows, so one request changes them together.
  auto url = *base + "/api/" + *key + "/groups/0/action";
  json::value b = json::value(std::move(body));
  auto r = co_await light_request(*m.http, "PUT", std::move(url), &b);
  if (!r) co_return std::unexpected(r.error());
  // A 2xx status isn't enough here, because the bridge puts its refusals in the body. Type 1 means
  // it doesn't accept the key.
  if (auto e = hue_error(*r)) {
    if (e->first == 1) co_return std::unexpected(std::string(kHueForgot));
    co_return std::unexpected("The Hue Bridge said: " + e->second);
  }
  co_return std::expected<void, std::string>{};
}

// Nanoleaf expects each property as an object: true becomes {"value": true}.
json::object value_of(json::value v) { return json::object{{"value", std::move(v)}}; }

asio::awaitable<std::expected<void, std::string>> apply_nanoleaf(LightManager& m, const Light& light,
                                                                 const std::optional<std::string>& key,
                                                                 const LightAction& c) {
  auto base = base_url(light);
  if (!base) co_return std::unexpected(base.error());
  if (!key) co_return std::unexpected(std::string(kHoldNanoleaf));
  if (!is_safe_key(*key)) co_return std::unexpected(std::string(kNanoleafForgot));
  bool on = c.on.value_or(true);
  json::object body;
  body["on"] = value_of(on);
  if (on) {
    if (c.color) {
      auto hsv = rgb_to_hsv((*c.color)[0], (*c.color)[1], (*c.color)[2]);
      body["hue"] = value_of(hsv.hue);
      body["sat"] = value_of(hsv.saturation);
      // The colour's value stands in only when no brightness was given: {255, 60, 170} alone sends
      // hue 326, saturation 76 and brightness 100.
      if (!c.brightness) body["brightness"] = value_of(hsv.value);
    } else if (c.kelvin) {
      // Nanoleaf takes kelvin directly, so there is no conversion to mireds.
      body["ct"] = value_of(std::clamp<unsigned>(*c.kelvin, 1200, 6500));
    }
    if (c.brightness) body["brightness"] = value_of(std::min<unsigned>(*c.brightness, 100));
  }
  auto url = *base + "/api/v1/" + *key + "/state";
  json::value b = json::value(std::move(body));
  auto r = co_await light_request(*m.http, "PUT", std::move(url), &b);
  if (!r) {
    // Matches the short text light_request returns for 401 and 403, so a refused key leads to its
    // own message rather than a bare status.
    if (r.error().starts_with("HTTP 401") || r.error().starts_with("HTTP 403"))
      co_return std::unexpected(std::string(kNanoleafForgot));
    co_return std::unexpected(r.error());
  }
  co_return std::expected<void, std::string>{};
}
}  // namespace

// The light, key and change are taken by value, so they live in this frame while the drivers hold
// references to them across their awaits. The manager is only referenced and must outlive the
// call.
asio::awaitable<std::expected<void, std::string>> apply_to_light(LightManager& m, Light light,
                                                                 std::optional<std::string> key, LightAction change) {
  switch (light.kind) {
    case LightKind::Elgato: co_return co_await apply_elgato(m, light, change);
    case LightKind::Hue: co_return co_await apply_hue(m, light, key, change);
    case LightKind::Nanoleaf: co_return co_await apply_nanoleaf(m, light, key, change);
    // Govee needs no key, so it is ignored. The change becomes up to three messages.
    case LightKind::Govee: {
      auto ep = parse_address(light.address, LightKind::Govee);
      if (!ep) co_return std::unexpected(ep.error());
      auto msgs = govee_command(change);
      co_return co_await govee_send(m, *ep, std::move(msgs));
    }
  }
  // Reached only if kind holds a value outside the enumeration.
  co_return std::unexpected(std::string(kNoAnswer));
}

}  // namespace tessoray::devices::lights
