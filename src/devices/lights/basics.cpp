// Kinds, addresses and colour units: pure functions the drivers and the pages' records share.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "devices/lights/lights.hpp"
#include "util/text.hpp"

namespace tessoray::devices::lights {

// Converts between what people type, what is stored and the units each light protocol expects. An
// address enters through parse_address, which takes the kind's default port, hands the host part
// to parse_ipv4 and accepts only the ranges is_local_ipv4 allows. Colours are read by parse_color
// and turned into hue and saturation or chromaticity by rgb_to_hsv and rgb_to_xy. No state is
// kept; unreadable text gives an empty optional or an error, while numbers out of range are
// clamped.
std::string_view kind_name(LightKind k) {
  switch (k) {
    case LightKind::Elgato: return "elgato";
    case LightKind::Hue: return "hue";
    case LightKind::Nanoleaf: return "nanoleaf";
    case LightKind::Govee: return "govee";
  }
  return "elgato";
}

// finish_discovery sorts by this text, so a changed label also moves lights in the discovery list:
// Hue comes last because it sorts as "Philips Hue".
std::string_view kind_label(LightKind k) {
  switch (k) {
    case LightKind::Elgato: return "Elgato";
    case LightKind::Hue: return "Philips Hue";
    case LightKind::Nanoleaf: return "Nanoleaf";
    case LightKind::Govee: return "Govee";
  }
  return "Elgato";
}

// Used when an address names no port, and by from_service to decide whether an announced port can
// be left out of the address.
std::uint16_t default_port(LightKind k) {
  switch (k) {
    case LightKind::Elgato: return 9123;
    case LightKind::Hue: return 80;
    case LightKind::Nanoleaf: return 16021;
    case LightKind::Govee: return 4003;
  }
  return 0;
}

// Bytes outside A to Z stay as they are, so UTF-8 text survives and the result doesn't depend on
// the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lenient reading for typed text: " Philips HUE " gives Hue.
std::optional<LightKind> parse_kind(std::string_view text) {
  auto t = ascii_lower(util::trim_white_space(text));
  if (t == "elgato") return LightKind::Elgato;
  if (t == "hue" || t == "philips hue") return LightKind::Hue;
  if (t == "nanoleaf") return LightKind::Nanoleaf;
  if (t == "govee") return LightKind::Govee;
  return std::nullopt;
}

// The exact inverse of kind_name: "Hue" with a capital gives nullopt.
std::optional<LightKind> kind_from_name(std::string_view name) {
  if (name == "elgato") return LightKind::Elgato;
  if (name == "hue") return LightKind::Hue;
  if (name == "nanoleaf") return LightKind::Nanoleaf;
  if (name == "govee") return LightKind::Govee;
  return std::nullopt;
}

std::string Endpoint::ip_text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}
std::string Endpoint::text() const { return ip_text() + ":" + std::to_string(port); }

// Covers the private ranges, loopback and link-local. The mask keeps the top four bits of the
// second byte, so 172.16 to 172.31 pass (31 & 0xF0 is 16) and 172.32 doesn't.
bool is_local_ipv4(const std::array<std::uint8_t, 4>& ip) {
  return ip[0] == 10 || ip[0] == 127 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 169 && ip[1] == 254);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    auto len = i - start;
    // Three digits at most also bounds the sum below to 999, so it can't overflow.
    if (len == 0 || len > 3) return std::nullopt;
    // "010" is refused because some parsers read a leading zero as octal; a lone "0" is fine.
    if (len > 1 && text[start] == '0') return std::nullopt;
    unsigned v = 0;
    for (auto k = start; k < i; ++k) v = v * 10 + unsigned(text[k] - '0');
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // The loop stops right after the fourth number, so trailing text is caught here: "10.0.0.1."
  // leaves i at 8 of 9 characters.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::expected<Endpoint, std::string> parse_address(std::string_view text, LightKind kind) {
  auto fail = [] { return std::unexpected(std::string(kNotAnAddress)); };
  auto t = util::trim_white_space(text);
  std::string_view host = t;
  std::uint16_t port = default_port(kind);
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    host = t.substr(0, colon);
    auto p = t.substr(colon + 1);
    // One leading plus is accepted, so ":+80" means port 80.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return fail();
    unsigned long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return fail();
      v = v * 10 + unsigned(c - '0');
      // Checked after each digit, so v never grows past 655359 however long the text is.
      if (v > 65535) return fail();
    }
    if (v == 0) return fail();
    port = static_cast<std::uint16_t>(v);
  }
  auto ip = parse_ipv4(host);
  if (!ip || !is_local_ipv4(*ip)) return fail();
  return Endpoint{*ip, port};
}

namespace {
// Halves go away from zero whatever the floating-point rounding mode is.
long long round_away(double v) { return static_cast<long long>(std::llround(v)); }
template <class T>
T clamp_to(long long v, long long lo, long long hi) {
  return static_cast<T>(std::clamp(v, lo, hi));
}
}  // namespace

// Hue comes back as 0 to 359 degrees, saturation and value as percent. {255, 120, 0} has red as
// maximum and delta 1, so hue is 60 * 0.4706, rounded to 28, with saturation and value 100. Greys
// have delta 0 and keep hue 0.
Hsv rgb_to_hsv(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  double R = r / 255.0, G = g / 255.0, B = b / 255.0;
  double mx = std::max({R, G, B}), mn = std::min({R, G, B}), delta = mx - mn;
  double h = 0;
  if (delta != 0) {
    if (mx == R) {
      double q = std::fmod((G - B) / delta, 6.0);
      // fmod keeps the sign, so reds with more blue than green come out negative: {255, 60, 170}
      // gives -0.564, which becomes 5.436 and hue 326.
      if (q < 0) q += 6;
      h = 60 * q;
    } else if (mx == G) {
      h = 60 * ((B - R) / delta + 2);
    } else {
      h = 60 * ((R - G) / delta + 4);
    }
  }
  Hsv out;
  // Rounding can reach 360: {255, 0, 1} gives 359.76, and the remainder turns it into 0.
  out.hue = static_cast<std::uint16_t>(clamp_to<std::uint16_t>(round_away(h), 0, 65535) % 360);
  // Black has mx 0, so the division must be skipped.
  out.saturation = mx == 0 ? 0 : clamp_to<std::uint8_t>(round_away(delta / mx * 100), 0, 255);
  out.value = clamp_to<std::uint8_t>(round_away(mx * 100), 0, 255);
  return out;
}

// Undoes the sRGB gamma, maps linear RGB to XYZ and keeps only the chromaticity. Brightness is
// lost: every grey above black gives the same pair as white, 0.3227 and 0.329.
std::pair<double, double> rgb_to_xy(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto expand = [](std::uint8_t ch) {
    double c = ch / 255.0;
    return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
  };
  double R = expand(r), G = expand(g), B = expand(b);
  double X = 0.664511 * R + 0.154324 * G + 0.162028 * B;
  double Y = 0.283881 * R + 0.668433 * G + 0.047685 * B;
  double Z = 0.000088 * R + 0.072310 * G + 0.986039 * B;
  double sum = X + Y + Z;
  // Black has no chromaticity; a fixed near-white point avoids dividing zero by zero.
  if (sum == 0) return {0.3127, 0.329};
  return {round_away(X / sum * 10000) / 10000.0, round_away(Y / sum * 10000) / 10000.0};
}

// A mired is a million divided by kelvin, so 4000 gives 250. Zero is treated as 1 K, and that
// million is clamped to 65535; the drivers narrow the result to their own range.
std::uint16_t kelvin_to_mireds(std::uint16_t kelvin) {
  double k = kelvin < 2 ? 1.0 : double(kelvin);
  return clamp_to<std::uint16_t>(round_away(1'000'000.0 / k), 0, 65535);
}

std::optional<Rgb> parse_color(std::string_view text) {
  auto t = ascii_lower(util::trim_white_space(text));
  static constexpr std::pair<std::string_view, Rgb> kNames[] = {
      {"red", {255, 0, 0}},      {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},
      {"white", {255, 255, 255}}, {"yellow", {255, 220, 0}}, {"orange", {255, 120, 0}},
      {"purple", {150, 0, 255}}, {"pink", {255, 60, 170}},  {"cyan", {0, 230, 255}},
  };
  for (const auto& [name, rgb] : kNames)
    if (t == name) return rgb;
  if (t.empty() || t.front() != '#') return std::nullopt;
  std::string_view hex(t);
  hex.remove_prefix(1);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // All characters are checked first, so the digit calls below can't return -1.
  for (char c : hex)
    if (digit(c) < 0) return std::nullopt;
  // Multiplying by 17 doubles the digit: "#f80" reads as "#ff8800", which is 255, 136, 0.
  if (hex.size() == 3)
    return Rgb{std::uint8_t(digit(hex[0]) * 17), std::uint8_t(digit(hex[1]) * 17), std::uint8_t(digit(hex[2]) * 17)};
  if (hex.size() == 6)
    return Rgb{std::uint8_t(digit(hex[0]) * 16 + digit(hex[1])), std::uint8_t(digit(hex[2]) * 16 + digit(hex[3])),
               std::uint8_t(digit(hex[4]) * 16 + digit(hex[5]))};
  return std::nullopt;
}

// Maps percent to 1 to 254, rounding to nearest through the added 50: 50 gives 127, 100 gives 254.
// Zero becomes 1, and input above 100 counts as 100.
std::uint8_t hue_bri(std::uint8_t percent) {
  unsigned p = std::min<unsigned>(percent, 100);
  return static_cast<std::uint8_t>(std::max<unsigned>(1, (p * 254 + 50) / 100));
}

}  // namespace tessoray::devices::lights
