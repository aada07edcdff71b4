// This computer's own addresses and the networks its interfaces are on, read from the
// interfaces at each call: an address comes and goes at any time (a VPN, a new network), so a
// judgement made earlier says nothing about now.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessoray::util {

// An IPv6 address, or an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d): the one form
// every address is compared in.
using Ip16 = std::array<unsigned char, 16>;
Ip16 mapped_v4(std::uint32_t host_order);
Ip16 mapped_v4(const std::array<std::uint8_t, 4>& bytes);
// The IPv4 address an IPv4-mapped one carries.
std::optional<std::uint32_t> v4_of(const Ip16& a);

// One address of an interface with the length of its network prefix, counted in the
// 128-bit form (an IPv4 /24 is 96 + 24).
struct InterfaceAddress {
  Ip16 address{};
  int prefix = 128;
};

// Every address of every interface now; none when the system can't tell.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// Whether the address is one of these interfaces' own.
bool is_own_address(const Ip16& a, const std::vector<InterfaceAddress>& own);
// Whether the address lies in the network of one of these interfaces (its own addresses
// included): a neighbour on a network this computer is on.
bool on_own_network(const Ip16& a, const std::vector<InterfaceAddress>& own);

}  // namespace tessoray::util
