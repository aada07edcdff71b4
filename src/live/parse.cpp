/*
 * Turns text and JSON found in pages into plain values: cleaned names, counts, prices and checked
 * picture addresses. The text readers scan by hand here, while several JSON readers only wrap
 * their value in `rules::BoostView` and pass it to a function in `rules`. Input that cannot be
 * read comes back as an empty optional or a null pointer, and the lookups take null in turn, so
 * calls can be nested without a check between them. The functions keep no state from one call to
 * the next.
 */
#include "live/parse.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "live/hosts.hpp"
#include "live/item_rules.hpp"
#include "util/text.hpp"

namespace tessoray::live::parse {
namespace json = boost::json;

// ---- text ------------------------------------------------------------------------------

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that never reach the user: controls, bidirectional overrides, zero-width marks.
bool invisible(char32_t c) {
  return (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// How many bytes from `i` on are printable ASCII (kept as they are), at most `limit`: most
// text is, and is copied in one piece.
std::size_t printable_run(std::string_view text, std::size_t i, std::size_t limit) {
  // `i` must not lie past the end of the text, or the subtraction would wrap.
  std::size_t end = i + std::min(limit, text.size() - i), j = i;
  while (j < end && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) < 0x7F) ++j;
  return j - i;
}
}  // namespace

namespace {
// The result points into `s` and is good only while that text lives. Just the six ASCII characters
// count as white space; a no-break space stays.
std::string_view trim_view(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}
}  // namespace

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  clean_text_into(out, text, max_chars);
  return out;
}

// `text` must not lie inside `out`, which is cleared before `text` is read. `max_chars` counts
// code points, and spaces trimmed at the end have already been counted: "  ab" with a limit of 3
// keeps two spaces and "a", then gives "a".
void clean_text_into(std::string& out, std::string_view text, std::size_t max_chars) {
  out.clear();
  // A code point takes at most four bytes in UTF-8, which caps the reservation when a long text is
  // cut to a few characters.
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t kept = 0;
  // Plain ASCII needs no decoding: the common case for names and titles.
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      std::size_t n = printable_run(text, i, max_chars - kept);
      out.append(text.data() + i, n);
      kept += n;
      i += n;
      continue;
    }
    if (c < 0x80) {
      // A newline becomes a space so that the words around it stay apart. Other controls are
      // dropped and not counted, so "a\tb" gives "ab".
      if (c == '\n') out.push_back(' '), ++kept;
      else if (!(c < 0x20 || c == 0x7F)) out.push_back(static_cast<char>(c)), ++kept;
      ++i;
      continue;
    }
    const std::size_t j = i + util::piece_length(text, i);
    util::for_each_scalar_per_run(text.substr(i, j - i), [&](char32_t cp) {
      // The loop tests the limit once per piece, so it is tested again here for each scalar.
      if (kept >= max_chars || invisible(cp)) return;
      // Made an ordinary space so that the trimming below, which knows only ASCII, can remove it
      // at the ends.
      if (cp == 0xA0) cp = ' ';
      util::append_utf8(out, cp);
      ++kept;
    });
    i = j;
  }
  // Trimmed in place: a new string for the trimmed text would be one more allocation per name.
  std::size_t b = out.size();
  while (b > 0 && ascii_space(out[b - 1])) --b;
  out.resize(b);
  std::size_t a = 0;
  while (a < out.size() && ascii_space(out[a])) ++a;
  out.erase(0, a);
}

// `marker` has to include the opening quote, as the copy starts right behind it and ends at the
// next quote. Escapes are copied as they stand, and a value without a closing quote gives nothing.
std::optional<std::string> string_after(std::string_view page, std::string_view marker) {
  auto p = page.find(marker);
  if (p == std::string_view::npos) return std::nullopt;
  auto start = p + marker.size();
  auto q = page.find('"', start);
  if (q == std::string_view::npos) return std::nullopt;
  return std::string(page.substr(start, q - start));
}

// Null or a value that is not an object gives null, so a chain of lookups needs one check at its
// end. The result points into `v`.
const json::value* member(const json::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// `pointer` is a JSON Pointer such as "/a/0/b". A step that does not exist sets `ec` instead of
// throwing, and becomes null here.
const json::value* at(const json::value* v, std::string_view pointer) {
  if (!v) return nullptr;
  boost::system::error_code ec;
  auto* r = v->find_pointer(pointer, ec);
  return ec ? nullptr : r;
}

std::string text_of(const json::value* v) { return rules::text_of(rules::BoostView(v)); }

namespace {
// A space, no-break space or narrow no-break space used as a thousands separator (as many
// languages write "29 528"): its length in bytes when exactly three digits follow it,
// else 0, so that "12 watching" still ends the number at the space.
std::size_t group_space(std::string_view t, std::size_t at) {
  std::size_t n = 0;
  for (std::string_view sep : {std::string_view(" "), std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\xAF")})
    if (t.substr(at).starts_with(sep)) n = sep.size();
  if (n == 0 || t.size() < at + n + 3) return 0;
  for (std::size_t k = at + n; k < at + n + 3; ++k)
    if (!is_digit(t[k])) return 0;
  // A fourth digit means this is no thousands group: "29 5281" ends the number at 29.
  if (t.size() > at + n + 3 && is_digit(t[at + n + 3])) return 0;
  return n;
}
}  // namespace

// Reads the first number in the text and scales it by the word or letter behind it: "1.2K" gives
// 1.2 * 1000 = 1200, "1,234 watching" gives 1234 and "3 million" gives 3000000. A text without a
// digit gives nothing.
std::optional<std::uint64_t> count_text(std::string_view raw) {
  std::string t = trim(raw);
  std::size_t i = 0;
  while (i < t.size() && !is_digit(t[i])) ++i;
  if (i == t.size()) return std::nullopt;
  std::string num;
  std::size_t j = i;
  // Commas and thousands spaces are skipped; any other character ends the number. Only `n - 1` is
  // added for a space because the loop steps one byte itself, and no space is joined once a point
  // was seen, as a fraction has no thousands groups.
  for (; j < t.size(); ++j) {
    char c = t[j];
    if (is_digit(c) || c == '.') num.push_back(c);
    else if (c == ',') continue;
    else if (auto n = group_space(t, j); n && num.find('.') == std::string::npos) j += n - 1;
    else break;
  }
  while (!num.empty() && num.back() == '.') num.pop_back();
  double value = 0;
  // Both results matter: "1.2.3" is read up to its second point without an error, and only the end
  // pointer shows that something was left over.
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  double mult = 1;
  std::string rest = trim(std::string_view(t).substr(j));
  std::string lower;
  for (char c : rest) lower.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
  if (lower.starts_with("thousand")) mult = 1e3;
  else if (lower.starts_with("million")) mult = 1e6;
  else if (lower.starts_with("billion")) mult = 1e9;
  else if (j < t.size()) {
    // A letter counts only directly behind the digits, while the words above may follow a space.
    // Lower-case "m" and "b" scale nothing.
    char c = t[j];
    if (c == 'K' || c == 'k') mult = 1e3;
    else if (c == 'M') mult = 1e6;
    else if (c == 'B') mult = 1e9;
  }
  // The product can land just below a whole number, and the cast at the end would cut it down by
  // one.
  double r = std::round(value * mult);
  if (!std::isfinite(r)) return std::nullopt;
  // The constant is 2^64, the first value that does not fit. Casting it or anything larger would
  // be undefined, so such counts stop at the largest 64-bit number.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  if (r <= 0) return 0;
  return static_cast<std::uint64_t>(r);
}

namespace {
// '#' is missing from the table too, since `plain_https_host` handles it apart. The unsigned
// parameter keeps bytes from 0x80 up from becoming negative indexes; their entries are false.
bool url_char(unsigned char c) {
  // RFC 3986 pchar without '%' (checked apart), plus '/' and '?' for path and query.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return table[c];
}
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How many bytes from `i` on, in whole blocks of 16, are letters, digits or one of
// "&'()*+,-./:;=?@_" (all of them characters `url_char` allows): most of a picture address,
// passed over without a look at each byte.
std::size_t plain_url_run(std::string_view s, std::size_t i) {
  const std::size_t from = i;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Marks the bytes from `lo` to `hi`, both included. Subtracting `lo` wraps smaller bytes round
  // to large ones, and the saturating subtraction then leaves zero only for those in range. For
  // 'a' to 'z', 'c' gives 2 and then 0, while '`' gives 255 and then 230.
  auto within = [&](__m128i x, char lo, char hi) {
    __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), zero);
  };
  // Only whole blocks are loaded, so nothing past the end is read; a shorter tail is left to the
  // caller.
  while (i + 16 <= s.size()) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i ok = _mm_or_si128(_mm_or_si128(within(x, 0x26, 0x3B), within(x, 0x3F, 0x5A)), within(x, 0x61, 0x7A));
    ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('=')), _mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
    if (_mm_movemask_epi8(ok) != 0xFFFF) break;
    i += 16;
  }
#endif
  // Without SSE2 this is 0 and the caller looks at each byte itself, with the same outcome.
  return i - from;
}

}  // namespace

// The host is a view into `url`, in the letter case it was written in, so a comparison has to fold
// it.
std::optional<std::string_view> plain_https_host(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::size_t i = 8, h = i;
  while (i < url.size()) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') ++i;
    else break;
  }
  if (i == h) return std::nullopt;
  std::string_view host = url.substr(h, i - h);
  // Only a path, query or fragment may follow. At an '@' the part just read would be user info and
  // not the host at all.
  if (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#') return std::nullopt;
  bool fragment = false;
  while (i < url.size()) {
    i += plain_url_run(url, i);
    // The block that held something else, byte by byte.
    for (const std::size_t stop = std::min(url.size(), i + 16); i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(url[i]);
      if (c == '%') {
        // An escape needs two hex digits, and the bound is tested before they are read: "%4" at
        // the very end is refused.
        if (i + 2 >= url.size() || !hex_digit(url[i + 1]) || !hex_digit(url[i + 2])) return std::nullopt;
        // With the loop's own step this passes three bytes. It can overshoot `stop` by two, but
        // not the end of `url`, and the next block starts from there.
        i += 2;
      } else if (c == '#') {
        if (fragment) return std::nullopt;
        fragment = true;
      } else if (!url_char(c)) {
        return std::nullopt;
      }
    }
  }
  return host;
}

namespace {
// Whether `host` read in lower case is `domain` (which is compared as it is given).
bool lower_host_is(std::string_view host, std::string_view domain) {
  // Only `host` is folded, so a listed domain written with a capital letter would match nothing.
  if (host.size() != domain.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != domain[i]) return false;
  }
  return true;
}
}  // namespace

// Accepts an https address of at most 700 bytes, counted after completion, whose host is a listed
// picture domain or lies under one.
bool image_url_allowed(std::string_view url) {
  // An address is checked where it lies; a scheme-relative one is completed first.
  std::string completed;
  if (url.starts_with("//")) {
    completed = "https:";
    completed += url;
    url = completed;
  }
  if (url.size() > 700) return false;
  std::string parsed_host;
  std::string_view host;
  if (auto plain = plain_https_host(url)) {
    host = *plain;
  } else {
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "https" || !u->has_authority()) return false;
    // Copied because `host` is only a view and `u` is gone at the end of this block.
    parsed_host = u->encoded_host();
    host = parsed_host;
  }
  if (host.empty()) return false;
  for (const auto& d : hosts::picture_domains()) {
    if (lower_host_is(host, d)) return true;
    // A longer host needs a dot right before the domain: with "pics.test" listed, "a.pics.test"
    // passes and "mypics.test" does not. The size test comes first so that the subtractions cannot
    // wrap.
    if (host.size() > d.size() && lower_host_is(host.substr(host.size() - d.size()), d) &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

// `url` must not lie inside `out`: for a scheme-relative address `out` is overwritten before `url`
// is read.
void put_image_url(std::string_view url, std::string& out) {
  if (url.starts_with("//")) {
    out.assign("https:");
    out.append(url);
  } else {
    out.assign(url);
  }
}

std::optional<std::string> allowed_image_url(const std::optional<std::string_view>& in) {
  if (!in || !image_url_allowed(*in)) return std::nullopt;
  std::string out;
  put_image_url(*in, out);
  return out;
}

std::optional<std::string> thumbnail_url(const json::value* v) { return rules::thumbnail_url(rules::BoostView(v)); }

bool is_channel_id(std::string_view s) {
  if (s.size() != 24 || !s.starts_with("UC")) return false;
  // The cast is needed because `isalnum` is undefined for negative values, which a plain char from
  // 0x80 up can have.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Makes the walks give the same order however the members were written. The pointers lead into `o`
// and hold only until it is changed or destroyed.
std::vector<const json::key_value_pair*> sorted_members(const json::object& o) {
  std::vector<const json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return out;
}

namespace {
// Offers object members to `on_member`, depth first. True means the value has been dealt with and
// is not entered; false sends the walk on into it. Array elements are entered but not offered
// themselves, having no key.
template <class F>
void walk(const json::value& v, F&& on_member, const char* = nullptr) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) walk(e, on_member);
  } else if (v.is_object()) {
    for (auto* kv : sorted_members(v.get_object())) {
      if (!on_member(kv->key(), kv->value())) walk(kv->value(), on_member);
    }
  }
}
}  // namespace

// Adds to `out` without clearing it, repeats included. A member with the right key but no string
// value is entered like any other, so a match nested inside it is still found.
void strings_for_key(const json::value& v, std::string_view key, std::vector<std::string>& out) {
  walk(v, [&](std::string_view k, const json::value& val) {
    if (k == key && val.is_string()) {
      out.emplace_back(val.get_string());
      return true;
    }
    return false;
  });
}

void all_strings(const json::value& v, std::vector<std::string>& out) {
  // `walk` offers members only, so a value that is itself a string has to be taken here.
  if (v.is_string()) {
    out.emplace_back(v.get_string());
    return;
  }
  walk(v, [&](std::string_view, const json::value& val) {
    if (val.is_string()) {
      out.emplace_back(val.get_string());
      return true;
    }
    return false;
  });
}

// ---- numbers, authors, runs, prices -----------------------------------------------------

namespace rules {
// Stricter than `count_text`: after trimming and one optional '+', only digits may remain. "+12"
// gives 12, while "1,234", "+" and an empty text give nothing.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  std::string_view s = trim_view(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // A time in microseconds is 16 digits: read here, where a library call costs more than they do.
  std::uint64_t out = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // A number too large gives nothing instead of wrapping: 18446744073709551615 is the last one
    // accepted.
    if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, static_cast<unsigned>(c - '0'), &out))
      return std::nullopt;
  }
  return out;
}
}  // namespace rules

std::optional<std::uint64_t> number_value(const json::value* v) { return rules::number_value(rules::BoostView(v)); }

std::optional<std::uint64_t> view_count(const json::value* r) {
  if (!r || !r->is_object()) return std::nullopt;
  // Preferred to the shown text, which may be shortened: "1.2K" no longer tells 1200 from 1234.
  if (auto n = number_value(member(r, "originalViewCount"))) return n;
  return count_text(text_of(member(r, "viewCount")));
}

ChatAuthor author(const json::object& r) {
  // The view needs a pointer to a value, so the object is copied into one that lives until the
  // return.
  json::value holder(r);
  return rules::author(rules::BoostView(&holder));
}

namespace rules {
// Text joins the part before it unless that is an emoji, so "a" and then "b" make one part "ab".
// Empty text is dropped, which keeps empty parts from standing between two emoji.
void add_text(std::vector<ChatPart>& parts, std::string_view s) {
  if (s.empty()) return;
  if (!parts.empty() && !parts.back().emoji) parts.back().text += s;
  else parts.push_back(ChatPart::of_text(std::string(s)));
}
void add_text(std::vector<ChatPart>& parts, std::string&& s) {
  if (s.empty()) return;
  if (!parts.empty() && !parts.back().emoji) parts.back().text += s;
  else parts.push_back(ChatPart::of_text(std::move(s)));
}

// Filters like `clean_text_into`, but for one run of a longer message: it appends to `out`, keeps
// no-break spaces and trims nothing, since a space at the edge may part two runs. The count
// returned lets a caller lower the budget for the next run.
std::size_t clean_run(std::string_view text, std::size_t budget, std::string& out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < budget;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      std::size_t n = printable_run(text, i, budget - kept);
      out.append(text.data() + i, n);
      kept += n;
      i += n;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') out.push_back(' '), ++kept;
      else if (!(c < 0x20 || c == 0x7F)) out.push_back(static_cast<char>(c)), ++kept;
      ++i;
      continue;
    }
    const std::size_t j = i + util::piece_length(text, i);
    util::for_each_scalar_per_run(text.substr(i, j - i), [&](char32_t cp) {
      if (kept >= budget || invisible(cp)) return;
      util::append_utf8(out, cp);
      ++kept;
    });
    i = j;
  }
  return kept;
}
}  // namespace rules

std::vector<ChatPart> message_runs(const json::value* message) { return rules::message_runs(rules::BoostView(message)); }

std::string currency_code(std::string_view text) {
  // The whole text is compared, so "$" does not catch "US$" and the order of the rows has no
  // effect.
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"$", "USD"},   {"US$", "USD"}, {"₹", "INR"},  {"A$", "AUD"},  {"CA$", "CAD"}, {"€", "EUR"},
      {"C$", "CAD"},  {"NZ$", "NZD"}, {"₩", "KRW"},  {"R$", "BRL"},  {"HK$", "HKD"}, {"₱", "PHP"},
      {"S$", "SGD"},  {"NT$", "TWD"}, {"₫", "VND"},  {"£", "GBP"},   {"MX$", "MXN"}, {"₺", "TRY"},
      {"¥", "JPY"},   {"JP¥", "JPY"}, {"₪", "ILS"},  {"kr", "SEK"},  {"CN¥", "CNY"}, {"zł", "PLN"},
      {"Rp", "IDR"},  {"Kč", "CZK"},  {"฿", "THB"},  {"₴", "UAH"},   {"₽", "RUB"},
  };
  for (const auto& [t, code] : table)
    if (t == text) return std::string(code);
  return std::string(text);
}

namespace {
// Separators that group thousands without being a decimal mark: spaces of any width and
// the apostrophe some locales use.
std::size_t grouping_space(std::string_view s, std::size_t i) {
  // `i` must lie inside `s`. Unlike `group_space`, this does not look at what follows the
  // separator.
  if (s[i] == ' ' || s[i] == '\'') return 1;
  if (s.substr(i).starts_with("\xC2\xA0")) return 2;       // no-break space
  if (s.substr(i).starts_with("\xE2\x80\xAF")) return 3;   // narrow no-break space
  if (s.substr(i).starts_with("\xE2\x80\x89")) return 3;   // thin space
  if (s.substr(i).starts_with("\xE2\x80\x99")) return 3;   // right single quote
  return 0;
}
}  // namespace

// Splits the text at its first and last digit: the part between is the amount, and what stands
// around it names the currency. "$1,234.50" gives the amount 1234.5 and "$", which becomes "USD".
std::optional<ChatAmount> currency(std::string_view price_text) {
  std::string t = trim(price_text);
  std::size_t first = std::string::npos, last = std::string::npos;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (is_digit(t[i])) {
      if (first == std::string::npos) first = i;
      last = i;
    }
  if (first == std::string::npos) return std::nullopt;
  // Keep digits and the two marks; decide which mark is the decimal one: the last mark when
  // both kinds occur; a single kind that occurs more than once groups thousands; a single
  // mark followed by exactly three digits groups thousands ("1,000", "1.000"); otherwise it
  // is the decimal mark ("5,00", "10.5").
  std::string_view body = std::string_view(t).substr(first, last - first + 1);
  std::string digits;  // digits with '.' and ',' kept in place
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (is_digit(c) || c == '.' || c == ',') {
      digits.push_back(c);
      ++i;
    } else if (auto n = grouping_space(body, i)) {
      i += n;
    } else {
      // Anything else between the digits, such as a letter, means that they do not form one
      // number.
      return std::nullopt;
    }
  }
  auto dots = std::count(digits.begin(), digits.end(), '.');
  auto commas = std::count(digits.begin(), digits.end(), ',');
  char decimal = 0;
  if (dots && commas) {
    decimal = digits.find_last_of(".,") == digits.rfind('.') ? '.' : ',';
  } else if (dots + commas == 1) {
    char mark = dots ? '.' : ',';
    auto pos = digits.find(mark);
    if (digits.size() - pos - 1 != 3) decimal = mark;
  }
  // The integer part's groups must look like thousands (or lakh) grouping: the first
  // group 1-3 digits, inner groups 2 or 3, the last exactly 3. Anything else is not a
  // price we can read with confidence ("1.2.3").
  auto dec_pos = decimal ? digits.rfind(decimal) : std::string::npos;
  // The decimal mark may occur only once: "1,234.5.6" ends here.
  if (decimal && digits.find(decimal) != dec_pos) return std::nullopt;
  std::string_view int_part = std::string_view(digits).substr(0, dec_pos);
  if (int_part.find_first_of(".,") != std::string_view::npos) {
    // Holds the number of digits between marks. "1,00,000" gives 1, 2, 3 and passes; "1.2.3" gives
    // 1, 1, 1 and fails on its last group.
    std::vector<std::size_t> groups;
    std::size_t len = 0;
    for (char c : int_part) {
      if (is_digit(c)) ++len;
      else groups.push_back(len), len = 0;
    }
    groups.push_back(len);
    if (groups.front() < 1 || groups.front() > 3 || groups.back() != 3) return std::nullopt;
    for (std::size_t i = 1; i + 1 < groups.size(); ++i)
      if (groups[i] < 2 || groups[i] > 3) return std::nullopt;
  }
  // The decimal mark is written as '.', the only one `from_chars` reads, and the grouping marks
  // fall away. Without a decimal mark `dec_pos` is npos, which no index equals.
  std::string number;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (is_digit(c)) number.push_back(c);
    else if (i == dec_pos) number.push_back('.');
  }
  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
  // Prices put no-break spaces between the number and the symbol ("5,00\u00a0€").
  std::string cur = t.substr(0, first) + t.substr(last + 1);
  // Repeated until nothing changes, because ASCII and wider spaces can alternate and removing one
  // may uncover another.
  for (;;) {
    std::string before = cur;
    cur = trim(cur);
    for (std::string_view sp : {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x89"}) {
      if (cur.starts_with(sp)) cur.erase(0, sp.size());
      if (cur.ends_with(sp)) cur.erase(cur.size() - sp.size());
    }
    if (cur == before) break;
  }
  return ChatAmount{value, clean_text(currency_code(cur), 8)};
}

std::optional<std::string> colour(const json::value* v) { return rules::colour(rules::BoostView(v)); }

std::optional<ChatMessage> parse_item(const json::value& item, std::uint64_t arrival_ms) {
  return rules::parse_item(rules::BoostView(&item), arrival_ms);
}

}  // namespace tessoray::live::parse
