#include "plugins/api/powers_text.hpp"

namespace tessoray::plugins::api {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The scalar value starting at `i` and its length; invalid bytes count as one each.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) {
      len = 1;
      return c;
    }
    v = (v << 6) | (b & 0x3F);
  }
  len = n;
  return v;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    if (!white_space(decode_at(s, b, len))) break;
    b += len;
  }
  std::size_t last_end = b;
  for (std::size_t i = b; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!white_space(c)) last_end = i;
  }
  return s.substr(b, last_end - b);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    decode_at(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len;
    decode_at(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

bool has_bad_id_char(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return true;
  return false;
}

}  // namespace tessoray::plugins::api
