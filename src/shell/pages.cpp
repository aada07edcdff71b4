/*
 * Turns a request path into the bytes, content type and content-security policy that a page is
 * served with. The path is normalised and made into a table key, and candidate keys are tried in
 * turn until one yields decompressed bytes. The type is then judged from the bytes and the
 * requested name, and an HTML document gets its nonces and a completed policy. The table keeps
 * compressed values as views into one blob, beside the script hashes the policy needs; serving
 * only reads it, so each request edits its own copy of the bytes.
 */
#include "shell/pages.hpp"
#include "util/text.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tessoray::shell {

namespace {

// Gives the whole value or nothing: an empty, truncated or corrupt stream yields none, and output
// gathered so far is dropped.
std::optional<std::string> brotli_decode(std::string_view in) {
  // Reads the stored value in 4 KiB pieces into a buffer that starts at the compressed size.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = 0;
  size_t fed = 0;
  uint8_t buf[4096];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // New input is handed over only once the decoder has used up the last piece. When it wants
    // more output room instead, next_in and avail_in must stay as they are, since input may still
    // be pending. A 10000-byte value goes in as 4096, 4096 and 1808 bytes.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The input ended before the stream did; r still asks for more, so the check after the loop
      // returns none.
      if (fed == in.size()) break;
      size_t piece = std::min<size_t>(4096, in.size() - fed);
      next_in = reinterpret_cast<const uint8_t*>(in.data()) + fed;
      avail_in = piece;
      fed += piece;
    }
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote, so the difference is the count of fresh bytes
    // in buf.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string brotli_encode(std::string_view bytes) {
  size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
  // A bound of 0 means the library could give none; if this guess is too small, the compressor
  // fails and the function throws.
  if (cap == 0) cap = bytes.size() + 1024;
  std::string out(cap, '\0');
  // Goes in as the room available and comes back as the bytes written, to which out is then cut.
  size_t n = cap;
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(n);
  return out;
}

std::string lower(std::string_view s) {
  std::string o(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool starts(std::string_view b, std::string_view sig, size_t at = 0) {
  // The size test must come first, because substr throws when `at` lies beyond the end.
  return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
}

// Recognises common file formats by their leading bytes; "text/plain" when none fits.
std::string sniff(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps a signature's full length. Without it, one that starts with a zero byte
  // would be an empty string and match everything.
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
  if (starts(b, "RIFF"sv) && starts(b, "WAVE"sv, 8)) return "audio/x-wav";
  if (starts(b, "RIFF"sv) && starts(b, "AVI "sv, 8)) return "video/x-msvideo";
  if (starts(b, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts(b, "II*\x00"sv) || starts(b, "MM\x00*"sv)) return "image/tiff";
  // Has to precede the general ftyp test below, which would call an AVIF image video/mp4.
  if (starts(b, "ftypavif"sv, 4)) return "image/avif";
  if (starts(b, "wOFF"sv) || starts(b, "wOF2"sv)) return "application/font-woff";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
  if (starts(b, "OTTO"sv)) return "application/font-sfnt";
  // Audio without an ID3 tag is known by eleven set bits: 0xFF, then the top three bits of the
  // next byte. 0xFB passes, as 0xFB & 0xE0 is 0xE0.
  if (starts(b, "ID3"sv) || (b.size() > 1 && static_cast<unsigned char>(b[0]) == 0xFF &&
                             (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0 && !starts(b, "\xFF\xD8"sv)))
    return "audio/mpeg";
  if (starts(b, "OggS"sv)) return "audio/ogg";
  if (starts(b, "fLaC"sv)) return "audio/x-flac";
  if (starts(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "\x1F\x8B"sv)) return "application/gzip";
  if (starts(b, "%PDF"sv)) return "application/pdf";
  if (starts(b, "MZ"sv)) return "application/vnd.microsoft.portable-executable";
  // The literal is split because a hex escape swallows every hex digit after it, including the E.
  if (starts(b, "\x7F" "ELF"sv)) return "application/x-executable";
  if (starts(b, "#!"sv)) return "text/x-shellscript";
  // Text formats: skip leading white space (and a UTF-8 byte-order mark).
  std::string_view t = b;
  if (starts(t, "\xEF\xBB\xBF"sv)) t.remove_prefix(3);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  // Sixteen bytes cover the longest prefix tested, the 14 characters of the HTML doctype.
  std::string head = lower(t.substr(0, 16));
  if (head.starts_with("<?xml")) return "text/xml";
  if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head") ||
      head.starts_with("<body") || head.starts_with("<!--"))
    return "text/html";
  return "text/plain";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Replaces each occurrence of `word` with a fresh nonce; returns the nonces in order.
std::vector<std::uint64_t> replace_nonces(std::string& doc, std::string_view word, const NonceSource& nonce) {
  std::vector<std::uint64_t> made;
  // An empty word is found at every position, so the loop would never end.
  if (word.empty()) return made;
  size_t pos = 0;
  while ((pos = doc.find(word, pos)) != std::string::npos) {
    std::uint64_t n = nonce();
    std::string text = std::to_string(n);
    doc.replace(pos, word.size(), text);
    // Goes on behind the inserted digits, so they are not searched again.
    pos += text.size();
    made.push_back(n);
  }
  return made;
}

}  // namespace

std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  // Only 1 means success; throwing keeps a predictable 0 from being used as a nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
    throw std::runtime_error("the system's random source failed");
  return n;
}

const PageTable& PageTable::embedded() {
  // Built once on the first call, with concurrent first callers waiting. The entries are views
  // into the raw blob, which must live as long as the table; the hashes are copied into strings.
  static const PageTable t = [] {
    PageTable p;
    auto raw = detail::embedded_raw_pages();
    p.blob_ = raw.blob;
    for (std::uint32_t i = 0; i < raw.entry_count; ++i) {
      const auto& e = raw.entries[i];
      p.entries_.emplace(e.key, p.blob_.substr(e.offset, e.size));
    }
    for (std::uint32_t i = 0; i < raw.shared_count; ++i)
      p.shared_.push_back({PolicyHash::Kind::Script, raw.shared[i]});
    for (std::uint32_t i = 0; i < raw.page_count; ++i) {
      std::vector<PolicyHash> hs;
      for (std::uint32_t k = 0; k < raw.pages[i].count; ++k)
        hs.push_back({PolicyHash::Kind::Script, raw.pages[i].hashes[k]});
      p.pages_.emplace(raw.pages[i].key, std::move(hs));
    }
    return p;
  }();
  return t;
}

PageTable PageTable::from_files(const std::map<std::string, std::string>& files) {
  PageTable p;
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> spans;
  auto blob = std::make_shared<std::string>();
  for (const auto& [key, bytes] : files) {
    std::string c = brotli_encode(bytes);
    // Only offsets are noted here, because appending to the blob can move its buffer and leave
    // views dangling. Values of 10 and 7 bytes give the spans {0, 10} and {10, 7}; the views are
    // made after the loop, when the blob has stopped growing.
    spans.push_back({key, {blob->size(), c.size()}});
    *blob += c;
    // Hashes are taken before compression, as a browser hashes the script text it receives. A .js
    // file's hash reaches every page's policy, an inline script's only that of its own page.
    if (key.ends_with(".js")) p.shared_.push_back({PolicyHash::Kind::Script, policy_hash_of(bytes)});
    if (key.ends_with(".html")) {
      std::vector<PolicyHash> hs;
      for (const auto& s : inline_scripts(bytes)) hs.push_back({PolicyHash::Kind::Script, policy_hash_of(s)});
      p.pages_.emplace(key, std::move(hs));
    }
  }
  std::sort(p.shared_.begin(), p.shared_.end(),
            [](const PolicyHash& a, const PolicyHash& b) { return a.source < b.source; });
  p.owned_blob_ = blob;
  p.blob_ = *blob;
  for (auto& [key, span] : spans) p.entries_.emplace(key, p.blob_.substr(span.first, span.second));
  return p;
}

std::optional<std::string> PageTable::get_page(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An undecodable value looks the same to the caller as an absent key.
  return brotli_decode(it->second);
}

std::vector<PolicyHash> PageTable::page_hashes(std::string_view key) const {
  std::vector<PolicyHash> out = shared_;
  if (auto it = pages_.find(key); it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> PageTable::keys() const {
  std::vector<std::string> out;
  for (auto& [k, _] : entries_) out.push_back(k);
  return out;
}

std::string normalise_request_path(std::string_view path) {
  // The query and one trailing slash go before decoding, so an escaped %3F or %2F stays part of
  // the name. "/docs/?x=1" ends as "docs".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = util::percent_decode(path);
  std::string text = util::repair_utf8(decoded);
  if (text.empty()) return "index.html";
  if (text.front() == '/') text.erase(0, 1);
  return text;
}

std::string page_key(std::string_view text) {
  std::string key;
  size_t i = 0;
  // The bound includes size so that empty text still runs once; after the last part i becomes size
  // + 1 and the loop ends. "a//./b\c" gives "/a/b/c". A ".." part is kept as an ordinary name,
  // since the key is only looked up in the table.
  while (i <= text.size()) {
    size_t j = text.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = j + 1;
  }
  return key.empty() ? "/" : key;
}

std::string page_mime(std::string_view text, std::string_view bytes) {
  // SVG is decided by name, because one with an XML declaration would be sniffed as text/xml. For
  // other names the bytes win, and text/plain means they told nothing.
  if (!text.ends_with(".svg")) {
    std::string s = sniff(bytes);
    if (s != "text/plain") return s;
  }
  auto dot = text.rfind('.');
  // The last dot may sit in a directory name: "v1.2/about" gives the extension "2/about", which
  // matches nothing and ends in the same default.
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = text.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

std::string complete_csp(const PagePolicy& policy, std::string& document, const std::vector<PolicyHash>& hashes,
                         const NonceSource& nonce) {
  // Directives by name, in their first order of appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
  // The returned pointer leads into dirs and is invalid once dirs grows.
  auto find_dir = [&](std::string_view name) -> std::vector<std::string>* {
    for (auto& [n, s] : dirs)
      if (n == name) return &s;
    return nullptr;
  };
  std::string_view rest = policy.policy;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view d = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (d.empty()) continue;
    size_t sp = d.find(' ');
    std::string name(d.substr(0, sp));
    std::vector<std::string> sources;
    if (sp != std::string_view::npos) {
      std::string_view s = d.substr(sp + 1);
      size_t i = 0;
      while (i <= s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) sources.emplace_back(s.substr(i, j - i));
        i = j + 1;
      }
    }
    // A repeated directive is merged into the first, since browsers ignore later ones of the same
    // name.
    if (auto* existing = find_dir(name)) existing->insert(existing->end(), sources.begin(), sources.end());
    else dirs.emplace_back(std::move(name), std::move(sources));
  }

  auto add = [&](std::string_view directive, std::string_view placeholder, PolicyHash::Kind kind) {
    std::vector<std::uint64_t> nonces = replace_nonces(document, placeholder, nonce);
    std::vector<std::string> list;
    for (const auto& h : hashes)
      if (h.kind == kind) list.push_back(h.source);
    // With nothing to add, no directive is created: a new script-src or style-src would replace
    // the default-src fallback for its kind.
    if (nonces.empty() && list.empty()) return;
    auto* d = find_dir(directive);
    if (!d) {
      dirs.emplace_back(std::string(directive), std::vector<std::string>{});
      d = &dirs.back().second;
    }
    if (std::find(d->begin(), d->end(), "'self'") == d->end()) d->push_back("'self'");
    for (auto n : nonces) d->push_back("'nonce-" + std::to_string(n) + "'");
    d->insert(d->end(), list.begin(), list.end());
  };
  // Both table builders make only Script hashes, so for resolved pages style-src is touched only
  // when the document holds a style placeholder.
  add("script-src", policy.script_nonce_placeholder, PolicyHash::Kind::Script);
  add("style-src", policy.style_nonce_placeholder, PolicyHash::Kind::Style);

  std::string out;
  for (const auto& [name, sources] : dirs) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<ResolvedPage, std::string> resolve_page(const PageTable& table, std::string_view path,
                                                      const PagePolicy& policy, const NonceSource& nonce) {
  const std::string text = normalise_request_path(path);
  const std::string key = page_key(text);
  // For "about" these are "/about", "/about.html", "/about/index.html" and "/index.html", so an
  // unknown path gets the start page. An entry that fails to decode is passed over like a missing
  // one.
  const std::string candidates[] = {key, page_key(text + ".html"), page_key(text + "/index.html"), "/index.html"};
  for (const auto& k : candidates) {
    auto bytes = table.get_page(k);
    if (!bytes) continue;
    ResolvedPage r;
    r.key = k;
    // Must run before the bytes are moved away. It takes the requested text, not the key that was
    // found.
    r.mime = page_mime(text, *bytes);
    r.bytes = std::move(*bytes);
    // Follows the move because complete_csp edits r.bytes in place. The found key decides, so a
    // request for "/about" gets a policy when "/about.html" answers it.
    if (k.ends_with(".html")) r.csp = complete_csp(policy, r.bytes, table.page_hashes(k), nonce);
    return r;
  }
  return std::unexpected("asset not found: " + text);
}

}  // namespace tessoray::shell
