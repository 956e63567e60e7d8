#pragma once
// The content-security-policy source that names a script by its SHA-256.

#include <sodium.h>

#include <string>
#include <string_view>

namespace quorvane::tools {

// "'sha256-<Base64 of the digest>'". sodium_init() must have succeeded.
inline std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

}  // namespace quorvane::tools
