// The embedded pages: the table compiled into the program, the resolution of a request
// path to a page, its content type and, for an HTML document, its completed
// content-security policy.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_scripts.hpp"

namespace tessoray::shell {

struct PolicyHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-<base64>'"
  bool operator==(const PolicyHash&) const = default;
};

namespace detail {
// The shape the build step writes.
struct RawPageEntry {
  const char* key;
  std::uint32_t offset;
  std::uint32_t size;
};
struct RawPageHashes {
  const char* key;
  const char* const* hashes;
  std::uint32_t count;
};
struct RawPageTable {
  const RawPageEntry* entries;
  std::uint32_t entry_count;
  std::string_view blob;
  const char* const* shared;
  std::uint32_t shared_count;
  const RawPageHashes* pages;
  std::uint32_t page_count;
};
RawPageTable embedded_raw_pages();
}  // namespace detail

// A read-only table keyed by URL path ("/index.html"); each value one brotli stream.
class PageTable {
 public:
  // The table compiled into the program.
  static const PageTable& embedded();
  // A table made from uncompressed files (tests and tools); the hashes are computed as the
  // build step computes them.
  static PageTable from_files(const std::map<std::string, std::string>& files);

  // The decompressed bytes of exactly this key; none when absent or undecodable.
  std::optional<std::string> get_page(std::string_view key) const;
  // The shared script hashes followed by the page's own.
  std::vector<PolicyHash> page_hashes(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const;
  const std::vector<PolicyHash>& shared_hashes() const { return shared_; }

 private:
  // On the heap, so the views into it stay valid when the table is moved or copied (a
  // string's own buffer moves with it when the text is short).
  std::shared_ptr<const std::string> owned_blob_;
  std::string_view blob_;
  std::map<std::string, std::string_view, std::less<>> entries_;
  std::vector<PolicyHash> shared_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages_;
};

// The policy and the two words the page export writes where a nonce belongs.
struct PagePolicy {
  std::string policy;
  std::string script_nonce_placeholder = "__TESSORAY_SCRIPT_NONCE__";
  std::string style_nonce_placeholder = "__TESSORAY_STYLE_NONCE__";
};

using NonceSource = std::function<std::uint64_t()>;
// A random 64-bit number from the system's cryptographic source.
std::uint64_t random_nonce();

struct ResolvedPage {
  std::string key;       // the served entry
  std::string bytes;     // after the nonce replacements for HTML
  std::string mime;
  std::optional<std::string> csp;  // HTML documents only
};

// Resolves a request path (query and fragment ignored) under the program's own origin.
// Fails with "asset not found: <path>" when not even "/index.html" can be served.
std::expected<ResolvedPage, std::string> resolve_page(const PageTable& table, std::string_view path,
                                                      const PagePolicy& policy,
                                                      const NonceSource& nonce = random_nonce);

// Replaces the nonce placeholders in `document` with fresh nonces and returns the policy
// with "script-src"/"style-src" completed by 'self', the nonces and the hashes.
std::string complete_csp(const PagePolicy& policy, std::string& document, const std::vector<PolicyHash>& hashes,
                         const NonceSource& nonce = random_nonce);

// Steps 1-4 of the resolution: the path without query, one trailing "/", percent-decoded
// (bad UTF-8 replaced), "index.html" when empty, one leading "/" removed.
std::string normalise_request_path(std::string_view path);
// Splits at "/" and "\", drops empty and "." parts; "/" + the parts joined by "/".
std::string page_key(std::string_view text);
// The content type of served bytes asked for under `text`.
std::string page_mime(std::string_view text, std::string_view bytes);

}  // namespace tessoray::shell
