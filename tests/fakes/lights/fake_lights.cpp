/*
 * Serves three lights over HTTP and one over UDP, each answering from a JSON state that requests
 * and the test both change. Every HTTP route's handler is wrapped by guarded(), which applies the
 * failure mode and holds mu_ while the handler runs, so a handler must not call the public getters
 * and setters that lock mu_ again. Those getters copy the state and the setters replace it. The
 * UDP light has no server behind it: its own threads poll a socket, parse each datagram and then
 * record it or reply. They are joined before their sockets are closed.
 */
#include "fake_lights.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessoray::fakes {
namespace json = boost::json;

namespace {
Response json_answer(const json::value& v) { return Response::json(json::serialize(v)); }
// A body that does not parse becomes null instead of throwing. The callers' if_object() then finds
// nothing, so a malformed body changes no state and still gets the route's usual answer.
json::value body_of(const Request& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return ec ? json::value(nullptr) : v;
}
// The path's segments after a prefix: "/api/u/lights" with "/api/" gives {"u", "lights"}.
std::vector<std::string> segments(std::string_view path, std::string_view prefix) {
  std::vector<std::string> out;
  if (!path.starts_with(prefix)) return out;
  path.remove_prefix(prefix.size());
  // A trailing slash adds no segment, since the loop ends once the path is used up, but a doubled
  // one does: "/api//lights" gives {"", "lights"}.
  while (!path.empty()) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}
}  // namespace

// server_ is declared before address_, so it takes its copy of the address before address_ moves
// the string away.
FakeHttpLight::FakeHttpLight(std::string address, std::uint16_t port)
    : server_(ServerOptions{.tls = false, .port = port, .address = address}), address_(std::move(address)) {}

// The port comes from the server, because with port 0 the system picks the real one.
std::string FakeHttpLight::address_text() const { return address_ + ":" + std::to_string(server_.port()); }

// Filters on the method alone, not on whether the request changed anything.
std::vector<Request> FakeHttpLight::writes() const {
  std::vector<Request> out;
  for (auto& r : server_.requests())
    if (r.method != "GET") out.push_back(r);
  return out;
}

// The mode is read once per request, before the lock. Every failure mode except Slow returns
// without calling the handler, so a refused PUT leaves the light as it was.
Handler FakeHttpLight::guarded(Handler h) {
  return [this, h = std::move(h)](const Request& r) {
    switch (mode_.load()) {
      case LightMode::Silent: {
        Response x;
        x.close = true;
        return x;
      }
      case LightMode::Slow: {
        // The handler runs at once and only its answer waits, so a PUT has taken effect even if
        // the client gives up during the 4 s. The lock ends with this block and is not held for
        // the delay.
        std::lock_guard l(mu_);
        auto x = h(r);
        x.delay = std::chrono::seconds(4);
        return x;
      }
      case LightMode::Unauthorized: return Response::text("unauthorized", 401);
      case LightMode::Forbidden: return Response::text("forbidden", 403);
      case LightMode::ServerError: return Response::text("oops", 500);
      case LightMode::Html: return Response::text("<html><body>router login</body></html>", 200, "text/html");
      case LightMode::Normal: break;
    }
    // Handlers already run one at a time on the server thread; the lock is against the test thread
    // using the getters and setters.
    std::lock_guard l(mu_);
    return h(r);
  };
}

// ---- Elgato ----------------------------------------------------------------------------

FakeElgato::FakeElgato(std::string address, std::uint16_t port, std::string product, std::string display)
    : FakeHttpLight(std::move(address), port), product_(std::move(product)), display_(std::move(display)) {
  // State is filled in before the routes are added, because a route can be called as soon as it
  // exists.
  light_ = json::object{{"on", 0}, {"brightness", 20}, {"temperature", 213}};
  server_.route("GET", "/elgato/accessory-info", guarded([this](const Request&) {
                  return json_answer(json::object{{"productName", product_}, {"displayName", display_}});
                }));
  server_.route("GET", "/elgato/lights", guarded([this](const Request&) {
                  return json_answer(json::object{{"numberOfLights", 1}, {"lights", json::array{light_}}});
                }));
  server_.route("PUT", "/elgato/lights", guarded([this](const Request& r) {
                  auto b = body_of(r);
                  // Only the first entry of "lights" counts, and its keys are merged in as sent.
                  // From the initial state, {"lights":[{"brightness":50}]} leaves "on" at 0 and
                  // "temperature" at 213 and sets "brightness" to 50. A body of another shape
                  // changes nothing.
                  if (auto* o = b.if_object())
                    if (auto* ls = o->if_contains("lights"); ls && ls->is_array() && !ls->get_array().empty())
                      if (auto* l = ls->get_array()[0].if_object())
                        for (auto& [k, v] : *l) light_[k] = v;
                  return json_answer(json::object{{"numberOfLights", 1}, {"lights", json::array{light_}}});
                }));
}

json::object FakeElgato::light() const {
  std::lock_guard l(mu_);
  return light_;
}
// Replaces the whole object, unlike the PUT route, which merges: a key missing from l is missing
// from later answers.
void FakeElgato::set_light(json::object l) {
  std::lock_guard g(mu_);
  light_ = std::move(l);
}

// ---- Hue -------------------------------------------------------------------------------

FakeHue::FakeHue(std::string address, std::uint16_t port) : FakeHttpLight(std::move(address), port) {
  action_ = json::object{{"on", false}, {"bri", 100}, {"colormode", "ct"}, {"ct", 366}, {"xy", json::array{0.4, 0.4}},
                         {"hue", 8000}, {"sat", 120}};
  lights_ = json::object{{"1", json::object{{"type", "Extended color light"}}}, {"2", json::object{{"type", "Dimmable light"}}}};
  server_.route("POST", "/api", guarded([this](const Request&) {
                  // One press allows one pairing, as the flag is cleared below. It is atomic
                  // because press_link_button() sets it without taking mu_.
                  if (!pressed_) {
                    // The refusal is sent with status 200; a client has to look for "error" in the
                    // body.
                    return json_answer(json::array{json::object{
                        {"error", json::object{{"type", 101}, {"address", ""}, {"description", "link button not pressed"}}}}});
                  }
                  pressed_ = false;
                  // An existing user is handed out again, so pairing twice gives the same name. On
                  // port 8080 a new one is "fakeHueUser-8080".
                  if (user_.empty()) user_ = "fakeHueUser-" + std::to_string(server_.port());
                  return json_answer(json::array{json::object{{"success", json::object{{"username", user_}}}}});
                }));
  server_.route("*", "/api/*", guarded([this](const Request& r) {
                  auto seg = segments(r.path, "/api/");
                  auto unauthorized = [] {
                    return json_answer(json::array{json::object{
                        {"error", json::object{{"type", 1}, {"address", "/"}, {"description", "unauthorized user"}}}}});
                  };
                  // The emptiness tests come first for two reasons: seg[0] needs a segment, and
                  // "/api//lights" has an empty first segment that would otherwise match a user_
                  // not set yet.
                  if (seg.empty() || user_.empty() || seg[0] != user_) return unauthorized();
                  if (r.method == "GET" && seg.size() == 2 && seg[1] == "lights") return json_answer(lights_);
                  if (r.method == "GET" && seg.size() == 2 && seg[1] == "config")
                    return json_answer(json::object{{"name", name_}, {"apiversion", "1.60.0"}});
                  if (r.method == "GET" && seg.size() == 3 && seg[1] == "groups" && seg[2] == "0")
                    return json_answer(json::object{{"name", "Group 0"}, {"action", action_}});
                  if (r.method == "PUT" && seg.size() == 4 && seg[1] == "groups" && seg[2] == "0" && seg[3] == "action") {
                    // Each stored key gets its own success entry.
                    // {"on":true,"ct":300,"transitiontime":4} sets "on", "ct" and "colormode" and
                    // answers with two entries. A body that is not an object gives an empty array.
                    json::array out;
                    auto b = body_of(r);
                    if (auto* o = b.if_object()) {
                      for (auto& [k, v] : *o) {
                        // Describes the change rather than the light, so it is neither stored nor
                        // confirmed.
                        if (k == "transitiontime") continue;
                        action_[k] = v;
                        // The color mode follows the last color key in the body: "xy" then "ct"
                        // ends as "ct". These two keys are also the names of their modes, while
                        // "hue" and "sat" share "hs".
                        if (k == "xy" || k == "ct") action_["colormode"] = k;
                        if (k == "hue" || k == "sat") action_["colormode"] = "hs";
                        out.push_back(json::object{{"success", json::object{{"/groups/0/action/" + std::string(k), v}}}});
                      }
                    }
                    return json_answer(out);
                  }
                  return Response::text("not found", 404);
                }));
}

std::string FakeHue::user() const {
  std::lock_guard l(mu_);
  return user_;
}
// An empty name unpairs the bridge: every "/api/..." request is refused until the next pairing or
// set_user().
void FakeHue::set_user(std::string u) {
  std::lock_guard l(mu_);
  user_ = std::move(u);
}
json::object FakeHue::action() const {
  std::lock_guard l(mu_);
  return action_;
}
void FakeHue::set_action(json::object a) {
  std::lock_guard l(mu_);
  action_ = std::move(a);
}
void FakeHue::set_lights(json::object l) {
  std::lock_guard g(mu_);
  lights_ = std::move(l);
}
void FakeHue::set_name(std::string n) {
  std::lock_guard g(mu_);
  name_ = std::move(n);
}

// ---- Nanoleaf --------------------------------------------------------------------------

FakeNanoleaf::FakeNanoleaf(std::string address, std::uint16_t port) : FakeHttpLight(std::move(address), port) {
  // Wraps a number or flag in the form the state uses, so v(60) gives {"value": 60}. "colorMode"
  // is stored as a bare string.
  auto v = [](json::value x) { return json::object{{"value", std::move(x)}}; };
  state_ = json::object{{"on", v(true)}, {"brightness", v(60)}, {"hue", v(200)}, {"sat", v(50)},
                        {"ct", v(4000)},  {"colorMode", "hs"}};
  server_.route("POST", "/api/v1/new", guarded([this](const Request&) {
                  // Pairing mode stays on until the test turns it off, so unlike the Hue button it
                  // serves any number of requests.
                  if (!pairing_) return Response::text("", 403);
                  if (token_.empty()) token_ = "fakeNanoleafToken" + std::to_string(server_.port());
                  return json_answer(json::object{{"auth_token", token_}});
                }));
  // Must be added after "/api/v1/new": this prefix covers that path too, and the first matching
  // route answers, so a pairing POST would be checked for a token.
  server_.route("*", "/api/v1/*", guarded([this](const Request& r) {
                  auto seg = segments(r.path, "/api/v1/");
                  if (seg.empty() || token_.empty() || seg[0] != token_) return Response::text("", 401);
                  if (r.method == "GET" && seg.size() == 1)
                    return json_answer(json::object{{"name", "Shapes 4A2B"}, {"state", state_}});
                  if (r.method == "GET" && seg.size() == 2 && seg[1] == "state") return json_answer(state_);
                  if (r.method == "PUT" && seg.size() == 2 && seg[1] == "state") {
                    auto b = body_of(r);
                    if (auto* o = b.if_object())
                      for (auto& [k, val] : *o) {
                        // The value replaces the old one whole, so it has to arrive already
                        // wrapped, as in {"hue":{"value":120}}, which also turns "colorMode" to
                        // "hs".
                        state_[k] = val;
                        if (k == "hue" || k == "sat") state_["colorMode"] = "hs";
                        if (k == "ct") state_["colorMode"] = "ct";
                      }
                    return Response::text("", 204);
                  }
                  if (r.method == "GET" && seg.size() == 3 && seg[1] == "effects" && seg[2] == "select")
                    return json_answer(json::value(effect_));
                  if (r.method == "PUT" && seg.size() == 2 && seg[1] == "effects") {
                    auto b = body_of(r);
                    if (auto* o = b.if_object())
                      if (auto* s = o->if_contains("select"); s && s->is_string()) {
                        // Selecting an effect changes the color mode but leaves the hue,
                        // saturation and temperature values in place.
                        effect_ = s->get_string();
                        state_["colorMode"] = "effect";
                      }
                    return Response::text("", 204);
                  }
                  return Response::text("", 404);
                }));
}

std::string FakeNanoleaf::token() const {
  std::lock_guard l(mu_);
  return token_;
}
void FakeNanoleaf::set_token(std::string t) {
  std::lock_guard l(mu_);
  token_ = std::move(t);
}
json::object FakeNanoleaf::state() const {
  std::lock_guard l(mu_);
  return state_;
}
void FakeNanoleaf::set_state(json::object s) {
  std::lock_guard l(mu_);
  state_ = std::move(s);
}
std::string FakeNanoleaf::effect() const {
  std::lock_guard l(mu_);
  return effect_;
}
// Changes the name only. "colorMode" stays as it is, whereas a PUT that selects an effect sets it
// to "effect".
void FakeNanoleaf::set_effect(std::string e) {
  std::lock_guard l(mu_);
  effect_ = std::move(e);
}

// ---- Govee -----------------------------------------------------------------------------

namespace {
// Returns a bound socket that the caller owns and must close, or throws std::runtime_error.
int udp_socket(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Ports travel high byte first: 4003 is 0x0FA3 and is stored as the bytes 0F A3.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port));
  }
  return fd;
}
}  // namespace

FakeGovee::FakeGovee(std::string address, std::function<std::chrono::steady_clock::time_point()> now,
                     std::uint16_t port)
    : address_(std::move(address)), now_(std::move(now)) {
  // The thread starts last, since it reads the status and the socket at once. If binding throws,
  // there is no thread yet to join.
  status_ = json::object{{"onOff", 1}, {"brightness", 80}, {"color", json::object{{"r", 10}, {"g", 20}, {"b", 30}}},
                         {"colorTemInKelvin", 0}};
  fd_ = udp_socket(address_, port);
  threads_.emplace_back([this] { serve(fd_, false); });
}

FakeGovee::~FakeGovee() {
  // Each thread sees the flag within about one 20 ms poll. The sockets are closed after the joins,
  // as a closed descriptor's number could be reused while a thread still polls it.
  stop_ = true;
  for (auto& t : threads_) t.join();
  if (fd_ >= 0) ::close(fd_);
  if (scan_fd_ >= 0) ::close(scan_fd_);
}

// Starts a second thread for scans, so call it at most once: scan_fd_ has room for one socket. An
// empty sku leaves that field out of the answers.
void FakeGovee::answer_scans(std::string sku) {
  {
    std::lock_guard l(mu_);
    sku_ = std::move(sku);
  }
  // Bound to every address, because a socket bound to the light's own address would not be given
  // datagrams sent to the multicast group.
  scan_fd_ = udp_socket("0.0.0.0", 4001);
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  ::setsockopt(scan_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  threads_.emplace_back([this] { serve(scan_fd_, true); });
}

// Affects "devStatus" replies only. An empty address goes back to answering from the light's own
// socket.
void FakeGovee::reply_from(std::string address) {
  std::lock_guard l(mu_);
  reply_from_ = std::move(address);
}

json::object FakeGovee::status() const {
  std::lock_guard l(mu_);
  return status_;
}
void FakeGovee::set_status(json::object s) {
  std::lock_guard l(mu_);
  status_ = std::move(s);
}
std::vector<FakeGovee::Command> FakeGovee::commands() const {
  std::lock_guard l(mu_);
  return commands_;
}

bool FakeGovee::idle() const {
  if (busy_) return false;
  pollfd p{fd_, POLLIN, 0};
  // busy_ is read again because serve() may have taken a datagram off the queue after the first
  // test, which would make the queue look empty while it is still being handled.
  return ::poll(&p, 1, 0) == 0 && !busy_;
}

// The loop of both threads; `scan` picks which messages count. A datagram that is not JSON of the
// form {"msg":{"cmd":"..."}} is dropped without an answer.
void FakeGovee::serve(int fd, bool scan) {
  struct Busy {
    std::atomic<bool>& b;
    ~Busy() { b = false; }
  };
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // Raised before recvfrom() empties the queue. Set later, there would be a moment when the
    // datagram is neither waiting nor marked as being handled.
    if (!scan) busy_ = true;
    Busy done{busy_};
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    boost::system::error_code ec;
    auto v = json::parse(std::string_view(buf, std::size_t(n)), ec);
    if (ec || !v.is_object()) continue;
    auto* msg = v.get_object().if_contains("msg");
    if (!msg || !msg->is_object()) continue;
    auto* cmd = msg->get_object().if_contains("cmd");
    if (!cmd || !cmd->is_string()) continue;
    std::string reply;
    std::string from_address;
    {
      std::lock_guard l(mu_);
      if (scan) {
        if (*cmd != "scan" || silent_) continue;
        json::object data{{"ip", address_}};
        if (!sku_.empty()) data["sku"] = sku_;
        reply = json::serialize(json::object{{"msg", json::object{{"cmd", "scan"}, {"data", data}}}});
      } else if (*cmd == "devStatus") {
        // Counted before the silence test, so a test can see that a silent light was asked.
        ++status_queries_;
        if (silent_) continue;
        from_address = reply_from_;
        reply = json::serialize(json::object{{"msg", json::object{{"cmd", "devStatus"}, {"data", status_}}}});
      } else {
        // Recorded and applied even when the light is silent. The clock is called with mu_ held,
        // so it must not call this object's locking methods.
        commands_.push_back({v, now_()});
        auto* data = msg->get_object().if_contains("data");
        auto* d = data ? data->if_object() : nullptr;
        // {"msg":{"cmd":"turn","data":{"value":1}}} sets "onOff" to 1. A command not named here is
        // recorded and changes nothing.
        if (d && *cmd == "turn") status_["onOff"] = d->at("value");
        if (d && *cmd == "brightness") status_["brightness"] = d->at("value");
        if (d && *cmd == "colorwc") {
          status_["color"] = d->at("color");
          status_["colorTemInKelvin"] = d->at("colorTemInKelvin");
        }
        continue;
      }
    }
    if (scan || !from_address.empty()) {
      // The light answers the scan from its own address.
      if (!scan) from_address = from_address.empty() ? address_ : from_address;
      else from_address = address_;
      // A socket of its own gives the reply the wanted source address. The port stays 0, so the
      // system picks a free one.
      int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from_address.c_str(), &a.sin_addr);
      ::bind(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ::close(out);
      // Counted after the send, so once a test sees the number rise the reply has been handed to
      // the system.
      if (scan) ++scans_answered_;
    } else {
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace tessoray::fakes
