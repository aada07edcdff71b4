/*
 * Turns the raw bytes of an HTTP request into checked parts and builds the text of the replies,
 * without reading or writing a socket. A buffer goes through `scan_head` to find where the head
 * ends, then `parse_request` splits it into method, target and headers, which the smaller
 * functions below judge one by one. Refusals come back as an empty optional, false or an error
 * string, so callers must test each result. The functions share no mutable state and need no lock.
 */
#include "overlay/request.hpp"

#include <charconv>
#include <cstring>

#include "util/text.hpp"

namespace tessoray::overlay::server {
namespace {

bool is_upper_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be
// negative and fail the `<= 0x20` test. A leading "//" is refused because a URL reader would take
// what follows as a host name.
bool target_ok(std::string_view t) {
  if (t.empty() || t.front() != '/' || t.starts_with("//") || t.size() > kMaxTargetBytes) return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c == '\\' || c == 0x7F) return false;
  return true;
}

bool header_name_ok(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Numbers of a Range value: decimal digits, optionally after "+", within 64 bits.
std::optional<std::uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in `ec`, trailing characters in `p`. Only one "+" is removed above and
  // `from_chars` takes no sign for an unsigned type, so "+5" gives 5 while "++5" and "-5" fail.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<RequestHead, std::string> parse_request(std::string_view head) {
  if (!util::is_utf8(head)) return std::unexpected("not text");
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) {
      // The rest after the last CRLF is kept even when empty, so `lines` is never empty and
      // `lines.front()` below is valid.
      lines.push_back(head.substr(pos));
      break;
    }
    lines.push_back(head.substr(pos, e - pos));
    pos = e + 2;
  }
  std::vector<std::string_view> parts;
  {
    std::string_view rl = lines.front();
    // Splits at every single space, so a doubled space yields an empty part and the count of three
    // fails.
    for (std::size_t pos = 0;;) {
      auto e = rl.find(' ', pos);
      if (e == std::string_view::npos) {
        parts.push_back(rl.substr(pos));
        break;
      }
      parts.push_back(rl.substr(pos, e - pos));
      pos = e + 1;
    }
  }
  if (parts.size() != 3 || !is_upper_method(parts[0])) return std::unexpected("bad request line");
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return std::unexpected("bad version");
  if (!target_ok(parts[1])) return std::unexpected("bad target");
  RequestHead r;
  r.method = std::string(parts[0]);
  r.target = std::string(parts[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // A blank line ends the headers; a head passed with its closing CRLFs leaves empty lines here.
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return std::unexpected("bad header");
    auto name = l.substr(0, colon);
    // The name may hold no space, which also refuses a space before the colon and a folded
    // continuation line that contains a colon.
    if (!header_name_ok(name)) return std::unexpected("bad header name");
    if (r.headers.size() >= kMaxHeaders) return std::unexpected("too many headers");
    // Names are stored in lower case because `find_header` compares exactly. The split is at the
    // first colon, so a value such as "localhost:80" stays whole.
    r.headers.emplace_back(ascii_lower(name), std::string(util::trim_white_space(l.substr(colon + 1))));
  }
  return r;
}

// Expects `lower_name` already in lower case. When a header is repeated, the first one wins.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view lower_name) {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string> decode_path(std::string_view path) {
  // Decoding comes before the checks, so they see what the path really names: "/a/%2e%2e/b"
  // becomes "/a/../b" and is refused. The result must not be decoded again, or "%252e" would turn
  // into a dot after the check.
  std::string d = util::percent_decode(path);
  if (!util::is_utf8(d)) return std::nullopt;
  if (d.empty() || d.front() != '/') return std::nullopt;
  if (d.find('\\') != std::string::npos || d.find('\0') != std::string::npos) return std::nullopt;
  if (d.find("//") != std::string::npos) return std::nullopt;
  std::size_t start = 1;
  while (start <= d.size()) {
    auto e = d.find('/', start);
    auto part = std::string_view(d).substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (part == "." || part == "..") return std::nullopt;
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return d;
}

// `end` is the offset just past the blank line: 18 for "GET / HTTP/1.1" and its two CRLFs. The
// limit counts those closing bytes too. With neither field set, the caller needs to read more.
HeadScan scan_head(std::string_view buf, std::size_t limit) {
  HeadScan s;
  if (buf.size() >= 4) {
    auto p = buf.find("\r\n\r\n");
    if (p != std::string_view::npos) {
      if (p + 4 > limit) s.too_big = true;
      else s.end = p + 4;
      return s;
    }
  }
  if (buf.size() > limit) s.too_big = true;
  return s;
}

// An unknown status is sent with "OK", as it always was.
std::string_view reason_phrase(std::uint16_t status) { return util::http_reason(status).value_or("OK"); }

ServerResponse text_response(std::uint16_t status, std::string_view message) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(message);
  return r;
}

ServerResponse set_body(std::string_view content_type, std::string bytes) {
  ServerResponse r;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(bytes);
  return r;
}

ServerResponse add_header(ServerResponse r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

std::string write_response(const ServerResponse& r, bool head_only) {
  std::string out;
  out.reserve(256 + (head_only ? 0 : r.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  bool has_cache = false;
  for (const auto& [n, v] : r.headers) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
    if (n == "Cache-Control") has_cache = true;
  }
  out += "Content-Length: ";
  // The length is that of the full body even when only the head is sent, so a HEAD reply announces
  // the same size as the GET.
  out += std::to_string(r.body.size());
  out += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Cross-Origin-Resource-Policy: same-origin\r\n";
  // The default applies unless a header spelled exactly "Cache-Control" was added; the comparison
  // above is case-sensitive.
  if (!has_cache) out += "Cache-Control: no-store\r\n";
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

// A page loaded under another name that resolves to this machine still sends that name in Host, so
// it is refused here. A missing Host is refused too.
bool host_ok(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  auto h = ascii_lower(*host);
  auto p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

// A missing Origin passes, since native clients and plain page loads send none; "null" does not
// match and is refused.
bool origin_ok(const std::optional<std::string>& origin, std::uint16_t port) {
  if (!origin) return true;
  auto o = ascii_lower(*origin);
  auto p = std::to_string(port);
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

// A Stream Deck client is a native program, and a native WebSocket client sends no Origin.
// Every browser sends one, and "null" is what a sandboxed frame or a local file on any web
// site sends, so any Origin at all is a web page trying to drive the deck.
bool deck_origin_ok(const std::optional<std::string>& origin) { return !origin; }

bool is_websocket_upgrade(const std::optional<std::string>& upgrade) {
  return upgrade && ascii_lower(*upgrade) == "websocket";
}

bool connection_has_upgrade(const std::optional<std::string>& connection) {
  // Connection is a list, for example "keep-alive, Upgrade", hence a search rather than an
  // equality test.
  return connection && ascii_lower(*connection).find("upgrade") != std::string::npos;
}

// Returns the first parameter named exactly "t" that has a "=". Splitting comes before decoding,
// so "x=1&t=a%26b" gives "a&b".
std::optional<std::string> token_param(std::string_view query) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto e = query.find('&', pos);
    auto param = query.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "t")
      return util::repair_utf8_per_byte(util::percent_decode(param.substr(eq + 1)));
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return std::nullopt;
}

bool is_overlay_token(std::string_view token) {
  if (token.size() < 22 || token.size() > 64) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The prefixes end in a slash so that "/overlay-hostess" does not match.
bool is_overlay_host_path(std::string_view path) {
  return path == "/overlay-host" || path.starts_with("/overlay-host/") || path.starts_with("/_next/") ||
         path == "/theme-init.js";
}

// Candidates are in order of preference: "/a" gives "/a", "/a/index.html", "/a.html", while "/a/"
// gives only "/a/index.html".
std::vector<std::string> page_candidates(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == '/') return {p + "index.html"};
  return {p, p + "/index.html", p + ".html"};
}

// Returns inclusive first and last offsets. For a length of 1000, "bytes=900-5000" gives 900 to
// 999 and "bytes=-200" gives 800 to 999. Absent, malformed, multiple and unsatisfiable ranges all
// give nothing, so the caller can't tell them apart. Zero length is refused early because `length
// - 1` would wrap.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::optional<std::string>& value,
                                                                   std::uint64_t length) {
  if (!value) return std::nullopt;
  auto v = util::trim_white_space(*value);
  if (!v.starts_with("bytes=") || length == 0) return std::nullopt;
  auto rest = v.substr(6);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = util::trim_white_space(rest.substr(0, dash));
  auto second = util::trim_white_space(rest.substr(dash + 1));
  std::uint64_t start, end;
  if (!first.empty()) {
    auto s = range_number(first);
    if (!s) return std::nullopt;
    start = *s;
    if (second.empty()) {
      end = length - 1;
    } else {
      auto e = range_number(second);
      if (!e) return std::nullopt;
      end = std::min(*e, length - 1);
    }
  } else {
    auto n = range_number(second);
    if (!n || *n == 0) return std::nullopt;
    // A suffix longer than the content means all of it; subtracting would wrap below zero.
    start = *n > length ? 0 : length - *n;
    end = length - 1;
  }
  if (start < length && end >= start) return std::pair{start, end};
  return std::nullopt;
}

std::string content_security_policy(std::uint16_t port) {
  auto p = std::to_string(port);
  // Only the app's own pages may frame an overlay (the widgets screen's preview); no web page can.
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:" +
         p + " ws://localhost:" + p + "; object-src 'none'; base-uri 'none'; frame-ancestors " + kAppPagesOrigin +
         "; form-action 'none'";
}

// `state` and `live` are inserted unescaped, so each must already be valid JSON. The page's socket
// sends this first and again after lag, so it carries both parts in full, with null for one that
// is absent.
std::string initial_message(const std::optional<std::string>& state, const std::optional<std::string>& live) {
  std::string out = "{\"type\":\"state\",\"state\":";
  out += state ? *state : "null";
  out += ",\"live\":";
  out += live ? *live : "null";
  out += "}";
  return out;
}

}  // namespace tessoray::overlay::server
