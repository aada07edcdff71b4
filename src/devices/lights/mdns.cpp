// A DNS-SD querier of our own over multicast DNS: it asks for the three light service types,
// follows the pointers to each instance's service record and the host's IPv4 addresses, and
// needs no daemon. Queries leave from a port of their own, so responders answer straight
// back to it (the one-shot form of multicast DNS) and no other listener on 5353 is disturbed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "devices/lights/lights.hpp"
#include "util/addresses.hpp"

namespace tessoray::devices::lights {

namespace mdns {

constexpr std::uint16_t kPtr = 12, kSrv = 33, kA = 1;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put_name(std::string& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) break;
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
}

std::string query(const std::vector<std::pair<std::string, std::uint16_t>>& questions) {
  std::string out;
  put16(out, 0);  // id
  put16(out, 0);  // flags: a standard query
  put16(out, static_cast<std::uint16_t>(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const auto& [name, type] : questions) {
    put_name(out, name);
    put16(out, type);
    put16(out, 1);  // IN
  }
  return out;
}

// Reads a possibly compressed name at `pos`; advances `pos` past it in the record.
std::optional<std::string> read_name(std::string_view msg, std::size_t& pos) {
  std::string name;
  std::size_t p = pos;
  bool jumped = false;
  int hops = 0;
  while (true) {
    if (p >= msg.size()) return std::nullopt;
    auto len = static_cast<unsigned char>(msg[p]);
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= msg.size() || ++hops > 16) return std::nullopt;
      std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(msg[p + 1]);
      if (!jumped) pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) pos = p + 1;
      break;
    }
    if (p + 1 + len > msg.size()) return std::nullopt;
    // Dots inside a label are written as the escape DNS-SD uses for them.
    for (char c : msg.substr(p + 1, len)) {
      if (c == '.') name += "\\.";
      else name += c;
    }
    name += '.';
    p += 1 + len;
    if (name.size() > 1024) return std::nullopt;
  }
  return name;
}

std::uint16_t get16(std::string_view m, std::size_t p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[p]) << 8) | static_cast<unsigned char>(m[p + 1]));
}

std::string lower(std::string s) { return ascii_lower(s); }

// Each kind of record holds at most kMaxDiscovered names, and a host at most kMaxHostAddresses
// addresses: answers come from anyone on the network, each with new names.
inline constexpr std::size_t kMaxHostAddresses = 8;

struct Records {
  std::map<std::string, std::set<std::string>> ptr;                          // type -> instances
  std::size_t instances = 0;                                                 // across the types
  std::map<std::string, std::pair<std::uint16_t, std::string>> srv;           // instance -> port, host
  std::map<std::string, std::set<std::array<std::uint8_t, 4>>> a;             // host -> addresses
};

bool wanted_type(std::string_view type) {
  return type == "_elg._tcp.local." || type == "_hue._tcp.local." || type == "_nanoleafapi._tcp.local.";
}

void parse(std::string_view msg, Records& rec) {
  if (msg.size() < 12) return;
  auto flags = get16(msg, 2);
  if (!(flags & 0x8000)) return;  // only answers
  std::size_t qd = get16(msg, 4);
  std::size_t rr = std::size_t(get16(msg, 6)) + get16(msg, 8) + get16(msg, 10);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    if (!read_name(msg, pos) || pos + 4 > msg.size()) return;
    pos += 4;
  }
  for (std::size_t i = 0; i < rr; ++i) {
    auto name = read_name(msg, pos);
    if (!name || pos + 10 > msg.size()) return;
    auto type = get16(msg, pos);
    std::size_t len = get16(msg, pos + 8);
    std::size_t data = pos + 10;
    if (data + len > msg.size()) return;
    if (type == kPtr) {
      std::size_t p = data;
      auto t = lower(*name);
      if (auto target = read_name(msg, p); target && wanted_type(t) && rec.instances < kMaxDiscovered)
        if (rec.ptr[t].insert(*target).second) ++rec.instances;
    } else if (type == kSrv && len >= 7) {
      std::size_t p = data + 6;
      auto instance = lower(*name);
      if (auto host = read_name(msg, p); host && (rec.srv.size() < kMaxDiscovered || rec.srv.contains(instance)))
        rec.srv[instance] = {get16(msg, data + 4), lower(*host)};
    } else if (type == kA && len == 4) {
      std::array<std::uint8_t, 4> ip{};
      for (int k = 0; k < 4; ++k) ip[k] = static_cast<std::uint8_t>(msg[data + k]);
      auto host = lower(*name);
      if (rec.a.size() < kMaxDiscovered || rec.a.contains(host)) {
        auto& addresses = rec.a[host];
        if (addresses.size() < kMaxHostAddresses) addresses.insert(ip);
      }
    }
    pos = data + len;
  }
}

}  // namespace mdns

std::vector<DiscoveredLight> discover_lights_mdns(std::chrono::milliseconds span) {
  std::vector<DiscoveredLight> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char loop = 1, ttl = 255;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return out;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);

  const std::vector<std::pair<std::string, LightKind>> types = {
      {"_elg._tcp.local.", LightKind::Elgato},
      {"_hue._tcp.local.", LightKind::Hue},
      {"_nanoleafapi._tcp.local.", LightKind::Nanoleaf},
  };
  auto own = util::interface_addresses().value_or(std::vector<util::InterfaceAddress>{});
  mdns::Records rec;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + span;
  auto next_query = clock::now();
  while (clock::now() < deadline) {
    if (clock::now() >= next_query) {
      // Ask again for what is still missing: the types, each instance's service record,
      // each host's addresses.
      std::vector<std::pair<std::string, std::uint16_t>> qs;
      for (const auto& [t, _] : types) qs.emplace_back(t, mdns::kPtr);
      for (const auto& [_, instances] : rec.ptr)
        for (const auto& i : instances)
          if (!rec.srv.contains(mdns::lower(i))) qs.emplace_back(i, mdns::kSrv);
      for (const auto& [_, srv] : rec.srv)
        if (!rec.a.contains(srv.second)) qs.emplace_back(srv.second, mdns::kA);
      auto q = mdns::query(qs);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      next_query = clock::now() + std::chrono::milliseconds(500);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, next_query) - clock::now());
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(left.count(), 100))));
    if (n <= 0) continue;
    char buf[9000];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    auto got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Only a neighbour's answer counts: one from beyond the networks this computer is on is
    // no light of ours.
    if (got > 0 && from.sin_family == AF_INET && util::on_own_network(util::mapped_v4(ntohl(from.sin_addr.s_addr)), own))
      mdns::parse(std::string_view(buf, std::size_t(got)), rec);
  }

  for (const auto& [type, kind] : types) {
    auto it = rec.ptr.find(mdns::lower(type));
    if (it == rec.ptr.end()) continue;
    for (const auto& instance : it->second) {
      auto s = rec.srv.find(mdns::lower(instance));
      if (s == rec.srv.end()) continue;
      ResolvedService svc;
      svc.full_name = instance;
      svc.port = s->second.first;
      if (auto a = rec.a.find(s->second.second); a != rec.a.end()) svc.ipv4.assign(a->second.begin(), a->second.end());
      // Of several addresses, a local one is taken.
      std::stable_partition(svc.ipv4.begin(), svc.ipv4.end(), [](const auto& ip) { return is_local_ipv4(ip); });
      // The instance label as announced (its escaped dots back as dots).
      std::string name;
      for (std::size_t i = 0; i < svc.full_name.size(); ++i) {
        if (svc.full_name.compare(i, 2, "\\.") == 0) {
          name += '.';
          ++i;
        } else {
          name += svc.full_name[i];
        }
      }
      svc.full_name = name;
      if (auto d = from_service(kind, svc)) out.push_back(std::move(*d));
    }
  }
  return out;
}

}  // namespace tessoray::devices::lights
