// Percent-encoding and -decoding. The encoders differ only in which characters they leave as
// they are, so each is Boost.URL's encoder over its own set.
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "util/text.hpp"

namespace tessoray::util {

namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

constexpr lut_chars kAlnum("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
// What a form's names and values keep: letters, digits and "*-._" ("~" is encoded).
constexpr lut_chars kFormKept = kAlnum + lut_chars("*-._");
// What a path of one's own keeps: the unreserved characters and the "/" between segments.
constexpr lut_chars kPathKept = urls::unreserved_chars + lut_chars('/');
// What a relative reference may hold as it is: unreserved, sub-delimiters, ":@/?" and "#".
constexpr lut_chars kReferenceKept = urls::unreserved_chars + lut_chars("!$&'()*+,;=:@/?#");

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escape_at(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, kFormKept, opts);
}

std::string percent_encode_path(std::string_view text) { return urls::encode(text, kPathKept); }

std::string percent_encode_reference(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the text not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!escape_at(text, i)) continue;
    out += urls::encode(text.substr(run, i - run), kReferenceKept);
    out.append(text.substr(i, 3));
    run = i + 3;
    i += 2;
  }
  out += urls::encode(text.substr(run), kReferenceKept);
  return out;
}

}  // namespace tessoray::util
