// The text rules the books share: trimming, lower-casing and counting characters, and the key
// a viewer is filed under.
#include <glib.h>

#include <algorithm>

#include "points/books.hpp"
#include "util/text.hpp"

namespace tessoray::points {

// The result is a copy of its own, so it stays valid after the viewed text is gone.
std::string trim(std::string_view s) { return std::string(util::trim_white_space(s)); }

// Pure ASCII is folded byte by byte. Other text goes through g_utf8_strdown, which needs valid
// UTF-8, so bytes that fail the check get only A to Z folded and the rest are kept.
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

std::string first_chars(std::string_view s, std::size_t n) { return std::string(util::first_chars(s, n)); }

// A channel id that isn't blank wins; otherwise " @@Ann " is trimmed, stripped and lower-cased to
// "ann".
std::string viewer_key(std::string_view channel_id, std::string_view name) {
  auto id = trim(channel_id);
  if (!id.empty()) return lower(id);
  return lower(strip_at(trim(name)));
}

// The second trim drops space after the at sign: "@ Ann" becomes "ann".
std::string normalize_query(std::string_view q) { return lower(trim(strip_at(trim(q)))); }
}  // namespace tessoray::points
