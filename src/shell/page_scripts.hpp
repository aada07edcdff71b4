// The script hashes of the pages' content-security policy. Kept apart from the page table so
// that the build step that embeds the pages (tools/pages/make_pages) computes them with the
// same code as the program that serves them: it needs only the standard library, OpenSSL and
// the text module's Base64 (util/text_base64.cpp).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::shell {

// The SHA-256 source expression of some bytes ("'sha256-<base64>'").
std::string policy_hash_of(std::string_view bytes);
// The text of every <script> element without a src attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace tessoray::shell
