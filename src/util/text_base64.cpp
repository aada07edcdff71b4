// Base64 both ways. Writing is OpenSSL's; reading is the project's own, since the two readers
// the program needs both refuse more than OpenSSL's does (white space, a missing padding) and
// differ from each other in what else they refuse.
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "util/text.hpp"

namespace tessoray::util {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Reverse = std::array<int, 256>;

constexpr Reverse reverse_of(const char* alphabet) {
  Reverse rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
  return rev;
}
constexpr Reverse kStandardReverse = reverse_of(kStandard);
constexpr Reverse kUrlSafeReverse = reverse_of(kUrlSafe);

// Groups of four characters; "=" only in the last group's third and fourth places, and a
// third-place "=" only before a fourth one. The bits past the last byte are not looked at.
std::optional<std::string> decode_groups(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads) return std::nullopt;
      v[k] = kStandardReverse[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xFF);
    if (pads < 2) out += char((n >> 8) & 0xFF);
    if (pads < 1) out += char(n & 0xFF);
  }
  return out;
}

// One alphabet; with `padded`, a length that is a multiple of four ending in at most two "=",
// else no "=" at all. Bits past the last byte must be zero, so one byte string has one text.
std::optional<std::string> decode_canonical(std::string_view text, const Reverse& rev, bool padded) {
  std::size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && body > 0 && text[body - 1] == '=') --body, ++pads;
  }
  if (body % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  if (!bytes.empty())
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) { return decode_groups(text); }

std::optional<std::string> base64_decode_either(std::string_view text) {
  if (auto out = decode_canonical(text, kStandardReverse, true)) return out;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode_canonical(text, kUrlSafeReverse, false);
}

}  // namespace tessoray::util
