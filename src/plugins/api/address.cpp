#include "plugins/api/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugins/api/powers_text.hpp"
#include "util/addresses.hpp"

namespace tessoray::plugins::api {

namespace {

// The IPv4 special-purpose ranges: this network, private, shared (carrier NAT), loopback,
// link-local, protocol assignments, the documentation and benchmarking ranges, the old 6to4
// relay, multicast, reserved and broadcast.
bool refused_v4(std::uint32_t a) {
  auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
         in(0xC0586300, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) ||
         in(0xCB007100, 24) || a >= 0xE0000000;
}

std::uint32_t v4_at(const std::array<unsigned char, 16>& b, int at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

bool refused_v6(const std::array<unsigned char, 16>& b) {
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // Site-local (fec0::/10), multicast (ff00::/8), unique-local (fc00::/7), link-local (fe80::/10).
  if (b[0] == 0xFF || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
      (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0))
    return true;
  // The IETF protocol assignments (2001::/23: Teredo, benchmarking, ORCHID and the rest), the
  // documentation ranges (2001:db8::/32, 3fff::/20), discard-only (100::/64) and the local-use
  // translation prefix (64:ff9b:1::/48).
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return true;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;
  if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return true;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return true;
  // Forms that carry an IPv4 address are judged by it: IPv4-compatible (::/96, which holds
  // :: and ::1), IPv4-mapped (::ffff:0:0/96), translated (::ffff:0:0:0/96), the NAT64 prefix
  // (64:ff9b::/96) and 6to4 (2002::/16).
  if (zero(0, 12)) return v4_at(b, 12) <= 1 || refused_v4(v4_at(b, 12));
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return refused_v4(v4_at(b, 12));
  if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return refused_v4(v4_at(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) return refused_v4(v4_at(b, 12));
  if (b[0] == 0x20 && b[1] == 0x02) return refused_v4(v4_at(b, 2));
  return false;
}

// One part of a host that reads as a number the WHATWG way: decimal, "0x" hexadecimal or
// "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return 0x100000000ull;  // too big either way
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A host that ends in a number is an IPv4 address in one of its written forms
// ("2130706433", "0x7f.1", "127.0.0.1."), or no valid host at all.
std::optional<std::uint32_t> parse_ipv4_host(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = host.find('.');
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return std::nullopt;
  if (parts.back() >= (1ull << (8 * (5 - parts.size())))) return std::nullopt;
  std::uint64_t v = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) v += parts[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::array<unsigned char, 16> mapped(std::uint32_t a) { return util::mapped_v4(a); }

// Whether the address is one of this computer's own, as its interfaces have them now. A
// service bound to every address answers on a public one too, so a public address of our own
// is still this computer.
bool own_address(const std::array<unsigned char, 16>& v6) {
  auto own = util::interface_addresses();
  return !own || util::is_own_address(v6, *own);  // unknown: judged as our own
}

// The IPv6 forms that carry an IPv4 address are this computer when that address is.
bool own_v6(const std::array<unsigned char, 16>& b) {
  if (own_address(b)) return true;  // an IPv6 address, or an IPv4-mapped one
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 12) || (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) ||
      (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)))
    return own_address(mapped(v4_at(b, 12)));
  if (b[0] == 0x20 && b[1] == 0x02) return own_address(mapped(v4_at(b, 2)));
  return false;
}

}  // namespace

bool public_ip(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto a = ntohl(v4.s_addr);
    return !refused_v4(a) && !own_address(mapped(a));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<unsigned char, 16> b{};
    std::memcpy(b.data(), v6.s6_addr, 16);
    return !refused_v6(b) && !own_v6(b);
  }
  return false;
}

std::expected<std::string, std::string> check_public_address(std::string_view text) {
  const std::string invalid = "that isn't a valid address";
  auto parsed = boost::urls::parse_uri(trim_space(text));
  if (!parsed) return std::unexpected(invalid);
  boost::urls::url u = *parsed;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return std::unexpected(std::string("only https:// addresses are allowed"));
  if (u.has_userinfo() && (!u.encoded_user().empty() || !u.encoded_password().empty()))
    return std::unexpected(std::string("addresses with a user name or password aren't allowed"));
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("that address has no host"));
  if (u.has_port() && !u.port().empty() && (u.port().size() > 5 || std::stoul(std::string(u.port())) > 65535))
    return std::unexpected(invalid);

  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      auto a = u.host_ipv4_address().to_uint();
      host = dotted(a);
      if (refused_v4(a) || own_address(mapped(a)))
        return std::unexpected(std::string(kLocalRefusal));
      break;
    }
    case boost::urls::host_type::ipv6: {
      auto bytes = u.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> b{};
      std::copy(bytes.begin(), bytes.end(), b.begin());
      host = "[" + u.host_ipv6_address().to_string() + "]";
      if (refused_v6(b) || own_v6(b)) return std::unexpected(std::string(kLocalRefusal));
      break;
    }
    case boost::urls::host_type::name: {
      // The name as a browser reads it: decoded and lower-cased. Anything but letters,
      // digits, "-", "_" and dots is no name a public service uses, and a parser that reads
      // it differently must never be given the chance.
      host = u.host();
      for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos ||
          host.starts_with("."))
        return std::unexpected(invalid);
      if (ends_in_number(host)) {
        auto a = parse_ipv4_host(host);
        if (!a) return std::unexpected(invalid);
        host = dotted(*a);
        if (refused_v4(*a) || own_address(mapped(*a)))
          return std::unexpected(std::string(kLocalRefusal));
        break;
      }
      // A fully qualified name ends in a dot ("localhost.", "nas.local."): judged without it.
      std::string_view name = host;
      if (name.ends_with(".")) name.remove_suffix(1);
      if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
          name.ends_with(".internal") || name.ends_with(".lan") || name.find('.') == std::string_view::npos ||
          name.empty() || name.find("..") != std::string_view::npos)
        return std::unexpected(std::string(kLocalRefusal));
      break;
    }
    default: return std::unexpected(invalid);
  }

  u.normalize_path();
  std::string out = "https://" + host;
  if (u.has_port() && !u.port().empty() && u.port_number() != 443) out += ":" + std::to_string(u.port_number());
  std::string path(u.encoded_path());
  out += path.empty() ? "/" : path;
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

}  // namespace tessoray::plugins::api
