// Signatures in minisign's format, checked with OpenSSL: Ed25519 over the BLAKE2b-512 hash
// of the signed bytes ("ED", the current form) or over the bytes themselves ("Ed", the
// legacy form), plus the signature over the trusted comment.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessoray::updater::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// A public key: its base64 line, the whole key file, or the whole key file in base64.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// A signature file (".minisig"), as is or in base64.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks that `data` carries a valid signature by `key`, trusted comment included. Every
// error's text mentions the signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const unsigned char> data);
// The same for `size` bytes of an open file: a prehashed signature reads it piece by piece, so
// a large package costs no memory; the legacy form needs it whole and maps it.
std::expected<void, std::string> verify_fd(const PublicKey& key, const Signature& sig, int fd, std::uint64_t size);
// The same, from texts: an empty or unreadable key fails like a bad signature.
std::expected<void, std::string> verify_text(std::string_view public_key, std::string_view signature,
                                             std::span<const unsigned char> data);
std::expected<void, std::string> verify_text_fd(std::string_view public_key, std::string_view signature, int fd,
                                                std::uint64_t size);

}  // namespace tessoray::updater::minisign
