#pragma once
// Minisign public keys and signatures, and checking a signature over a buffer in memory.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The Base64 text of a public-key file: an untrusted-comment line, then the key line.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_file);

// Checks the Base64 text of a signature file over `data`: the key id, the signature over the
// data (prehashed with BLAKE2b-512 for "ED", plain for "Ed") and the global signature over the
// trusted comment. Any failure means the data must not be used.
Result<void> verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                              std::string_view data);

// A key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace quorvane::shell::updater
