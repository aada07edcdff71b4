// The rules of text in one place: reading UTF-8 (strictly, or loosely where a stray byte must
// still count as a character), checking and repairing it, and which characters are white
// space. Each rule has its name here; the areas call it by that name instead of keeping their
// own copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::util {

// One Unicode scalar value read from UTF-8 text and the bytes it took.
struct Scalar {
  char32_t value = 0;
  std::size_t length = 1;
  // Read loosely only: the byte begins no complete sequence and stands for itself (its value
  // is the byte's, as Latin-1 would read it).
  bool stray = false;
};

// The well-formed sequence at `at` (no overlong forms, surrogates or values past U+10FFFF), or
// none. `at` must be inside the text.
std::optional<Scalar> decode_utf8(std::string_view text, std::size_t at);
// The sequence the byte at `at` announces when its continuation bytes follow (overlong forms
// and surrogates are not looked at), else that one byte, marked stray: every byte belongs to
// exactly one character, for counting and cutting text that may not be UTF-8.
Scalar decode_utf8_loose(std::string_view text, std::size_t at);
// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t value);

// Whether the text is well-formed UTF-8 (a NUL is a character like any other).
bool is_utf8(std::string_view text);
// The text with every byte that begins no well-formed sequence replaced by U+FFFD, one per
// byte ("\xE2\x82" gives two).
std::string repair_utf8_per_byte(std::string_view text);
// The text with every maximal ill-formed part replaced by one U+FFFD, as the Unicode standard
// recommends and browsers do ("\xE2\x82" gives one).
std::string repair_utf8(std::string_view text);

// The text with every ill-formed sequence, together with all the continuation bytes that
// follow it, replaced by one U+FFFD ("\xE2\x82" gives one, "\xC0\x80\x80" one too).
std::string repair_utf8_per_run(std::string_view text);
// The text with every ill-formed sequence replaced by one U+FFFD, which also takes the
// continuation bytes after the sequence's first byte, at most as many as the length that
// byte announces ("\xED\xA0\x80" gives one, "\xC0\x80\x80" one too): the plugins' rule.
std::string repair_utf8_per_sequence(std::string_view text);
// The text with every byte that `decode_utf8_loose` finds stray replaced by U+FFFD; the
// sequences it reads (overlong forms and surrogates among them) are kept as they are: names of
// files shown as the system holds them.
std::string repair_utf8_loose(std::string_view text);
// The scalar values of the text, read with the same rule as `repair_utf8_per_run`.
std::u32string scalars_of(std::string_view text);
// Calls `f` with each of those scalar values in turn (without building the list).
template <class F>
void for_each_scalar_per_run(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      f(char32_t(c));
      ++i;
    } else if (auto d = decode_utf8(text, i)) {
      f(d->value);
      i += d->length;
    } else {
      f(char32_t(0xFFFD));
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
}

// Unicode's White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, the line and paragraph separators, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);
// Controls: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// The byte length of the white-space character at `at`, 0 when another character (or no
// well-formed one) starts there.
std::size_t white_space_length(std::string_view text, std::size_t at);
// White space trimmed at both ends; trimming stops at a byte that begins no well-formed
// sequence.
std::string_view trim_white_space(std::string_view text);
// White space trimmed at both ends of text read loosely (`decode_utf8_loose`): a stray byte
// stands for the Latin-1 character of its value, so a lone 0x85 or 0xA0 byte is trimmed too.
std::string_view trim_white_space_loose(std::string_view text);

// Characters counted, and the first `n` kept, reading loosely: a stray byte is a character.
std::size_t char_count(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t n);

// Characters counted by their first bytes (every byte but a continuation byte begins one), and
// the text up to the first byte of character `n + 1`: exact for UTF-8, and what the plugins'
// limits have always counted for anything else (a stray continuation byte counts none).
std::size_t char_count_by_first_bytes(std::string_view text);
std::string_view first_chars_by_first_bytes(std::string_view text, std::size_t n);
// The byte at `at` and the continuation bytes after it, at most four bytes in all: a piece a
// reader hands whole to a repair rule.
inline std::size_t piece_length(std::string_view text, std::size_t at) {
  std::size_t j = at + 1;
  while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80 && j - at < 4) ++j;
  return j - at;
}

// The UTF-16 length of UTF-8 text, a character past U+FFFF counting twice: counted by first
// bytes (a byte from 0xF0 two units, a continuation byte none, any other one), so text that
// isn't UTF-8 gets a length too, for a limit checked before the text is.
std::size_t utf16_length(std::string_view text);

// Percent-encoding (text_url.cpp). Each encoder writes "%" and two capital hex digits for
// every byte outside the set it keeps.
// "%" and two hex digits become that byte; anything else, a "%" without them too, stays.
std::string percent_decode(std::string_view text);
// A form's name or value (application/x-www-form-urlencoded): letters, digits and "*-._"
// kept, a space written "+".
std::string form_urlencode(std::string_view text);
// A path of the program's own making: the unreserved characters (letters, digits, "-._~")
// and "/" kept, so "#", "?" and "%" in a name stay part of it.
std::string percent_encode_path(std::string_view text);
// Text to be read as a relative reference: what one may hold as it is (the unreserved
// characters, "!$&'()*+,;=:@/?#") and "%" with two hex digits kept, so "?" still starts the
// query and "#" the fragment; "%" without them is encoded.
std::string percent_encode_reference(std::string_view text);

// Base64 (text_base64.cpp).
// The standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// The URL alphabet ("-" and "_" for "+" and "/") without padding.
std::string base64url_encode(std::string_view bytes);
// The standard alphabet, whole groups of four with their padding; the bits past the last
// byte are not looked at ("QR==" is "A" as "QQ==" is). None for anything else, white space
// included.
std::optional<std::string> base64_decode(std::string_view text);
// Either the standard alphabet with its padding, or the URL alphabet with the padding left off
// (any "=" at the end is dropped first); the bits past the last byte must be zero, so each byte
// string has one text of each kind. None for anything else: the plugins' reader.
std::optional<std::string> base64_decode_either(std::string_view text);

// The reason phrase of an HTTP status the program sends or names ("Not Found" for 404), none
// for a status outside its table.
std::optional<std::string_view> http_reason(int status);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, for the dates that text
// writes (the years counted from 1 March in eras of 400 years, std::chrono's own arithmetic):
// any numbers are taken, a month past 12 or a day past the month's end running on into the
// next, so a reader checks the ranges it wants first.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace tessoray::util
