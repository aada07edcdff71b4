// Finding lights: the Govee scan over multicast UDP and the results of the DNS-SD browse,
// merged, sorted and compared with the saved lights.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <set>

#include "devices/lights/lights.hpp"
#include "util/addresses.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessoray::devices::lights {
namespace asio = boost::asio;
namespace json = boost::json;
using udp = asio::ip::udp;

namespace {
// Looks for lights on the local network and merges the answers into one list. govee_scan
// multicasts a question and passes each reply to from_govee_reply, while from_service converts one
// resolved DNS-SD service; both refuse addresses that is_local_ipv4 rejects. finish_discovery
// sorts the combined lights, drops duplicates and marks those already added, and discovered_json
// shapes them for the pages. This struct holds one scan's lights beside the addresses already
// taken, shared by the receiving coroutine and the last read of the socket.
struct Found {
  std::vector<DiscoveredLight> lights;
  std::set<std::string> addresses;
};
}  // namespace

// Only the first IPv4 address is considered; if that one isn't local, the service is dropped even
// when it lists others.
std::optional<DiscoveredLight> from_service(LightKind kind, const ResolvedService& s) {
  if (s.ipv4.empty()) return std::nullopt;
  const auto& ip = s.ipv4.front();
  if (!is_local_ipv4(ip)) return std::nullopt;
  Endpoint ep{ip, s.port};
  DiscoveredLight d;
  d.kind = kind;
  // The drivers speak a bridge's plain-http interface: a bridge that also announces its
  // https port is still reached at its default one, so it is listed at its bare address.
  bool bare = s.port == default_port(kind) || (kind == LightKind::Hue && s.port == 443);
  d.address = bare ? ep.ip_text() : ep.text();
  // Keeps the instance name in front of the service type. Without "._" find returns npos and the
  // whole name is kept.
  std::string name = s.full_name.substr(0, s.full_name.find("._"));
  std::string clean;
  for (std::size_t i = 0; i < name.size();) {
    // DNS names write a space as a backslash and the decimal code 032. Only that escape is undone;
    // others stay as they are.
    if (name.compare(i, 4, "\\032") == 0) {
      clean += ' ';
      i += 4;
    } else {
      clean += name[i++];
    }
  }
  d.name = cut_name(clean);
  // These are the two kinds whose drivers refuse to work without a key.
  d.needs_pairing = kind == LightKind::Hue || kind == LightKind::Nanoleaf;
  return d;
}

// Replies are untrusted JSON, so each level's type is checked before it is read, and anything
// unexpected gives nullopt.
std::optional<DiscoveredLight> from_govee_reply(std::string_view datagram) {
  auto v = util::parse(datagram);
  if (!v || !v->is_object()) return std::nullopt;
  auto* msg = v->get_object().if_contains("msg");
  if (!msg || !msg->is_object()) return std::nullopt;
  auto* cmd = msg->get_object().if_contains("cmd");
  if (!cmd || !cmd->is_string() || cmd->get_string() != "scan") return std::nullopt;
  auto* data = msg->get_object().if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  auto* ipv = data->get_object().if_contains("ip");
  if (!ipv || !ipv->is_string()) return std::nullopt;
  auto ip = parse_ipv4(ipv->get_string());
  if (!ip || !is_local_ipv4(*ip)) return std::nullopt;
  DiscoveredLight d;
  d.kind = LightKind::Govee;
  auto* sku = data->get_object().if_contains("sku");
  // The model is optional: a reply without a text sku still yields a light, under a general name.
  d.name = sku && sku->is_string() ? cut_name("Govee " + std::string(sku->get_string())) : std::string("Govee light");
  // Port 0 is only a filler, because ip_text leaves the port out. parse_address later supplies the
  // Govee default.
  d.address = Endpoint{*ip, 0}.ip_text();
  d.needs_pairing = false;
  return d;
}

std::vector<DiscoveredLight> finish_discovery(LightManager& m, std::vector<DiscoveredLight> found) {
  std::stable_sort(found.begin(), found.end(), [](const DiscoveredLight& a, const DiscoveredLight& b) {
    auto la = kind_label(a.kind), lb = kind_label(b.kind);
    if (la != lb) return la < lb;
    return a.address < b.address;
  });
  std::vector<DiscoveredLight> out;
  for (auto& d : found) {
    // Comparing with the last kept light is enough after the sort; the stable order means the one
    // found first wins.
    if (!out.empty() && out.back().kind == d.kind && out.back().address == d.address) continue;
    out.push_back(std::move(d));
  }
  for (auto& d : out) d.known = is_added(m, d.kind, d.address);
  return out;
}

json::value discovered_json(const std::vector<DiscoveredLight>& found) {
  json::array arr;
  for (const auto& d : found) {
    json::object o;
    o["kind"] = kind_name(d.kind);
    o["name"] = d.name;
    o["address"] = d.address;
    o["known"] = d.known;
    o["needsPairing"] = d.needs_pairing;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Returns an empty list when the socket, the group address or the send fails, so the caller can't
// tell that from a network without Govee lights.
asio::awaitable<std::vector<DiscoveredLight>> govee_scan(LightManager& m, std::chrono::milliseconds span) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<DiscoveredLight> out;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  // Bound before the question is sent, so an early reply isn't lost. If another socket already
  // holds this port, the scan ends here.
  if (!ec) sock->bind(udp::endpoint(udp::v4(), m.govee_status_port), ec);
  if (ec) co_return out;
  auto group = asio::ip::make_address_v4(m.govee_scan_group, ec);
  if (ec) co_return out;
  std::string msg = R"({"msg":{"cmd":"scan","data":{"account_topic":"reserve"}}})";
  co_await sock->async_send_to(asio::buffer(msg), udp::endpoint(group, m.govee_scan_port),
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return out;
  // Only a neighbour answers: a reply from beyond the networks this computer is on (read now)
  // is no light of ours, and one discovery keeps a bounded number of lights.
  auto own = util::interface_addresses().value_or(std::vector<util::InterfaceAddress>{});
  auto found = std::make_shared<Found>();
  auto take = [own](Found& f, const udp::endpoint& sender, std::string_view datagram) {
    // Judges the datagram's sender, not the address written in the reply; from_govee_reply checks
    // that one separately.
    if (!sender.address().is_v4() || !util::on_own_network(util::mapped_v4(sender.address().to_v4().to_uint()), own))
      return;
    if (f.lights.size() >= kMaxDiscovered) return;
    auto d = from_govee_reply(datagram);
    // insert reports false for an address already present, so a light that answers several times
    // is listed once.
    if (d && f.addresses.insert(d->address).second) f.lights.push_back(std::move(*d));
  };
  // The socket and the results are parameters because a coroutine copies those into its frame. The
  // captured take lives in the lambda object, which must therefore outlast the coroutine; it does,
  // as this function awaits it.
  auto receive = [take](std::shared_ptr<udp::socket> s, std::shared_ptr<Found> f) -> asio::awaitable<void> {
    std::array<char, 2048> buf;
    for (;;) {
      udp::endpoint sender;
      boost::system::error_code rec;
      auto n = co_await s->async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, rec));
      if (rec) co_return;
      take(*f, sender, std::string_view(buf.data(), n));
    }
  };
  auto wait = m.clock->sleep_for(span);
  auto rx = receive(sock, found);
  // The receive loop ends only on an error, so normally the timer wins and the pending receive is
  // cancelled, which sets rec and ends the loop.
  co_await (std::move(rx) || std::move(wait));
  // Answers already here when the time ran out still count.
  std::array<char, 2048> buf;
  // available reports waiting bytes, so receive_from returns at once instead of blocking the
  // thread.
  while (sock->available(ec) > 0 && !ec) {
    udp::endpoint sender;
    auto n = sock->receive_from(asio::buffer(buf), sender, 0, ec);
    if (ec) break;
    take(*found, sender, std::string_view(buf.data(), n));
  }
  sock->close(ec);
  co_return std::move(found->lights);
// GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace tessoray::devices::lights
