// Reading the pages YouTube serves: the JSON after a marker in a page's script, a key
// anywhere in it, and the times its texts write.
#include <boost/json.hpp>

#include "live/parse.hpp"
#include "util/text.hpp"

namespace tessoray::live::parse {
namespace json = boost::json;

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Parses the object that follows the first `marker`: with the marker "data =", the text `data =
// {"a":1};` gives {"a":1}. Later occurrences of the marker are not tried.
std::optional<json::value> json_after_marker(std::string_view page, std::string_view marker) {
  auto p = page.find(marker);
  if (p == std::string_view::npos) return std::nullopt;
  auto start = p + marker.size();
  auto brace = page.find('{', start);
  if (brace == std::string_view::npos) return std::nullopt;
  // Without this test a brace from some later, unrelated part of the page would be taken.
  for (auto i = start; i < brace; ++i)
    if (!ascii_space(page[i])) return std::nullopt;
  json::parse_options opts;
  // This also bounds how deep `find_key` recurses on the result.
  opts.max_depth = 128;
  json::stream_parser parser(json::storage_ptr(), opts);
  boost::system::error_code ec;
  // `write_some` stops at the end of the object, where `write` would report the script text behind
  // it as an error. A page cut off inside the object gives no error, so `done` has to be asked
  // too.
  parser.write_some(page.data() + brace, page.size() - brace, ec);
  if (ec || !parser.done()) return std::nullopt;
  return parser.release();
}

const json::value* find_key(const json::value& v, std::string_view key) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    // The object's own member wins over a deeper one: {"a":{"k":1},"k":2} gives 2 for "k".
    if (auto* hit = o.if_contains(key)) return hit;
    for (auto* kv : sorted_members(o))
      if (auto* r = find_key(kv->value(), key)) return r;
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (auto* r = find_key(e, key)) return r;
  }
  return nullptr;
}

namespace {
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  // Reaching past the end gives nothing, so callers may probe without testing the length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    v = v * 10 + (s[pos + i] - '0');
  }
  return v;
}
}  // namespace

std::optional<std::uint64_t> iso_time_ms(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  // The length is tested first because the other tests index up to position 16.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto Y = digits_at(t, 0, 4), M = digits_at(t, 5, 2), D = digits_at(t, 8, 2), h = digits_at(t, 11, 2),
       mi = digits_at(t, 14, 2), s = digits_at(t, 17, 2);
  if (!Y || !M || !D || !h || !mi || !s) return std::nullopt;
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t i = 19;
  int ms = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int scale = 100, n = 0;
    while (i < t.size() && is_digit(t[i])) {
      // Keeps milliseconds and ignores further digits: ".25" gives 200 + 50 = 250.
      if (n < 3) ms += (t[i] - '0') * scale, scale /= 10;
      ++n;
      ++i;
    }
  }
  std::int64_t offset = 0;
  if (i < t.size()) {
    char z = t[i];
    if (z == 'Z' || z == 'z') {
      ++i;
    } else if (z == '+' || z == '-') {
      auto oh = digits_at(t, i + 1, 2);
      if (!oh) return std::nullopt;
      std::size_t j = i + 3;
      int om = 0;
      if (j < t.size() && t[j] == ':') {
        auto m2 = digits_at(t, j + 1, 2);
        if (!m2) return std::nullopt;
        om = *m2;
      } else if (auto m2 = digits_at(t, j, 2)) {
        om = *m2;
      }
      // Subtracted below to reach UTC: 12:00 at "+02:00" becomes 10:00. A time without a zone
      // counts as UTC.
      offset = (*oh * 60 + om) * 60;
      if (z == '-') offset = -offset;
    } else {
      return std::nullopt;
    }
  }
  std::int64_t secs = util::days_from_civil(*Y, *M, *D) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  // A negative total would wrap to a huge number in the cast.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * 1000 + ms;
}

}  // namespace tessoray::live::parse
