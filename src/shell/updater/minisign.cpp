/*
 * Parses minisign public-key and signature files, each delivered as one Base64 text, and checks a
 * buffer with libsodium's Ed25519. Both public functions first decode the outer Base64, split the
 * result into lines with lines_of, and then decode the Base64 lines inside. decode_base64 runs
 * init_sodium before anything else, which puts the library's initialisation ahead of every crypto
 * call. verify_signature checks, in order, the key id, the signature over the data, and the global
 * signature over that signature joined with the trusted comment.
 */
#include "shell/updater/minisign.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

namespace quorvane::shell::updater {
namespace {

void init_sodium() {
  static std::once_flag once;
  // call_once runs sodium_init once, even when several threads decode at the same time.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way on without the library's self-checks
  });
}

std::optional<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Each four Base64 characters give at most three bytes, with three spare; for example, 8
  // characters get a 9-byte buffer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Line ends inside the text are skipped. `end` must reach the end of the text, so trailing bytes
  // that are not Base64 reject the whole text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a key or signature file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives ["a", "b"]: a final newline adds no empty line, but "a\n\n" gives ["a", ""].
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The bytes 01 02 … 08 print as "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Stored little-endian, printed as one 64-bit number.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += digits[key_id[i] >> 4];
    out += digits[key_id[i] & 15];
  }
  return out;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_file) {
  // Every format fault gives this same error.
  const Error bad{"the updater's public key is not a minisign public key"};
  auto file = decode_base64(base64_file);
  if (!file) return bad;
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return bad;
  // Only empty lines may follow the key line, so trailing blank lines are accepted.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!lines[i].empty()) return bad;
  }
  auto raw = decode_base64(lines[1]);
  // 42 bytes: the algorithm "Ed", the 8-byte key id, then the 32-byte Ed25519 key.
  if (!raw || raw->size() != 2 + 8 + 32 || !raw->starts_with("Ed")) return bad;
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<void> verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                              std::string_view data) {
  const Error undecodable{"the update's signature could not be decoded"};
  auto file = decode_base64(base64_signature_file);
  if (!file) return undecodable;
  auto lines = lines_of(*file);
  // The lines are: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return undecodable;
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return undecodable;
  }
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The signature line is 2 + 8 + 64 = 74 bytes, and the global signature is 64 bytes.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return undecodable;
  }
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return undecodable;
  std::array<std::uint8_t, 8> key_id;
  std::memcpy(key_id.data(), raw->data() + 2, 8);
  // Reports both ids in minisign's printed form, so a key mismatch can be told apart from a bad
  // signature.
  if (key_id != key.key_id) {
    return fail("the update was signed with key " + key_id_text(key_id) + ", not with the key " +
                key_id_text(key.key_id) + " that the updater trusts");
  }
  const auto* signature = bytes(*raw) + 10;

  int verified;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // A 64-byte unkeyed BLAKE2b hash of the whole data is what an "ED" signature signs.
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, bytes(data), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the update's signature does not match its archive");

  // The trusted comment is bound to the signature by the global signature over both.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the update's trusted comment does not match its signature");
  }
  return {};
}

}  // namespace quorvane::shell::updater
