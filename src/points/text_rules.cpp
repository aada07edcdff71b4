// The text rules the books share: trimming, lower-casing and counting characters, and the key
// a viewer is filed under.
#include <glib.h>

#include <algorithm>

#include "points/books.hpp"

namespace tessoray::points {

namespace {

// Decodes one scalar at `i`; invalid bytes count as one U+FFFD-like unit of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return len = 1, 0xFFFD;
  char32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return len = 1, 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    if (!white_space(decode_at(s, b, len))) break;
    b += len;
  }
  // Scan forward to find the last non-space scalar, since UTF-8 is not read backwards here.
  std::size_t last_end = b;
  for (std::size_t i = b; i < e;) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!white_space(c)) last_end = i;
  }
  return std::string(s.substr(b, last_end - b));
}

std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  gchar* d = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(d);
  g_free(d);
  return out;
}

std::string_view strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return s;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len;
    decode_at(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string viewer_key(std::string_view channel_id, std::string_view name) {
  auto id = trim(channel_id);
  if (!id.empty()) return lower(id);
  return lower(strip_at(trim(name)));
}

std::string normalize_query(std::string_view q) { return lower(trim(strip_at(trim(q)))); }
}  // namespace tessoray::points
