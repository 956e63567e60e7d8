/*
 * Checks the updater's minisign key and signature handling against fixed base64 texts. decode and
 * encode convert between those texts and the raw file bytes with libsodium's original base64
 * variant. edited() uses both to change one piece of a decoded signature file and encode it again,
 * giving damaged signatures without new keys. key() decodes the trusted key on each call and
 * records a failure instead of stopping the test. Every refusal is checked against its exact error
 * text.
 */
#include "shell/updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace quorvane::shell::updater {
namespace {

// Made with minisign 0.11: a key pair, and signatures of kMessage with the trusted comment
// "trusted words": prehashed ("ED"), legacy ("Ed"), and prehashed by another key.
constexpr std::string_view kMessage = "release archive bytes\n";
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkE3QTVGOTI4QUMyMTZCQgpSV1M3RnNLS2tsOTZ1"
    "cEp4SkV0dkFFS2lxWG1JZytUQlViTGNvc2JYd29ZZW1VRnozdXJ1WXB1Zwo=";
constexpr std::string_view kPrehashed =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTN0ZzS0trbDk2dXN0"
    "cXlUTm9iSHZJZS9IWFFFOU0zeFYwcVp6V2tEWFhzRHpnUnhXVFdXUjAxNzZqN09YMzg3TDlmNGRwL3BwbE9JVldVMURV"
    "aHdkYW1oSVhiNm8vcUFnPQp0cnVzdGVkIGNvbW1lbnQ6IHRydXN0ZWQgd29yZHMKR2o4aFlOSWIzdkt5WVRiVlVCTEti"
    "aWU0V1ZTUDExUjBnMHVTZk1PUkdPVDVXT0FGMHdEbkhCV094L2JvY2tBajNWMzNkVE9Td1NJaEZZUlFJbkVoQVE9PQo=";
constexpr std::string_view kLegacy =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldTN0ZzS0trbDk2dW9z"
    "S0gxZExZdm9YUzRvM3phRndRSVpXYXllbG5XcUN6R3JDZ1A3QS9QT0ZKQU9BTGx3dHhiM0ZxdVhSYVlTYjQ5MHJkcXRh"
    "c01hc1J3UE9reHVqZXdnPQp0cnVzdGVkIGNvbW1lbnQ6IHRydXN0ZWQgd29yZHMKVEtaaDY3THdtbUFiV2JUOFdpYUta"
    "WUo1d3ZVeWEwMlV4RDJQRkEyTlJLZXJpbjNtS29RNVIxYkhPZWUrUWlIQjN6QWNvRnU1Ni9OUFFtaDFCbHMxQ0E9PQo=";
constexpr std::string_view kOtherKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRNHVOU2tlVE5OTVF2"
    "RXhYSnVqaW16Q1c1OGlDUllDNmUrMC9OR0NFdFo0NkNkaTIxT3NyeVpDaDR4SVJCWSs2V1BTZU1LVzNTVFRDNDBxSEpT"
    "dkZaeVZ3V09lNkJlV0FvPQp0cnVzdGVkIGNvbW1lbnQ6IHRydXN0ZWQgd29yZHMKOStLSUk0YmljS3paempLVDBGMTN4"
    "Y01aUktOOEJuMEora2JHelBJL3JpRjU3QlJhaWd2NG1QTzdIdi9zcGcwSmZRVnc3NFlZcmNLTnFaN2NtY1ZUQ3c9PQo=";

std::string decode(std::string_view base64) {
  // The buffer takes the base64 length, which is never shorter than the decoded bytes; the real
  // length comes back in `length` and trims it. Invalid input records a failure and does not stop
  // the test.
  std::string out(base64.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(),
                        base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  out.resize(length);
  return out;
}

std::string encode(std::string_view bytes) {
  // ENCODED_LEN counts the NUL that bin2base64 writes, so the last character is dropped
  // afterwards. For example, 3 bytes take 4 characters plus the NUL, 5 in all.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The signature file with one text replaced.
std::string edited(std::string_view signature, std::string_view from, std::string_view to) {
  // Works on the decoded file, so the replacement changes the file's text and not its base64; a
  // missing `from` records a failure.
  std::string file = decode(signature);
  auto at = file.find(from);
  EXPECT_NE(at, std::string::npos);
  file.replace(at, from.size(), to);
  return encode(file);
}

MinisignPublicKey key() {
  auto decoded = decode_public_key(kPublicKey);
  EXPECT_TRUE(decoded) << decoded.error();
  // A default key is returned on failure, so the calling test goes on and reports its own checks
  // too.
  return decoded ? *decoded : MinisignPublicKey{};
}

TEST(Minisign, ReadsThePublicKeyFile) {
  // The key file's base64 text is 152 characters, the same length the configured key is held to
  // below.
  EXPECT_EQ(kPublicKey.size(), 152u);
  // The key id is printed as 16 hexadecimal digits, the form the "another key" error below also
  // uses.
  EXPECT_EQ(key_id_text(key().key_id), "BA7A5F928AC216BB");
}

TEST(Minisign, RefusesWhatIsNotAPublicKey) {
  // A well-formed key line, used below to build files that are wrong in only one part each.
  const std::string key_line = "RWS7FsKKkl96upJxJEtvAEKiqXmIg+TBUbLcosbXwoYemUFz3uruYpug\n";
  for (const std::string& bad : {
           std::string(""),
           std::string("not base64!"),
           std::string(kPublicKey.substr(1)),
           encode(key_line),  // no comment line
           encode("untrusted comment: k\n"),
           encode("untrusted comment: k\nRWS7FsKKkl96upJxJEtvAEKiqXmIg+TBUbLcosbXwoYemUFz3uru\n"),
           encode("untrusted comment: k\n" + key_line + "extra\n"),
           // An "ED" algorithm tag belongs to signatures, not to keys.
           encode(
               "untrusted comment: k\nRUS7FsKKkl96upJxJEtvAEKiqXmIg+TBUbLcosbXwoYemUFz3uruYpug\n"),
       }) {
    auto decoded = decode_public_key(bad);
    ASSERT_FALSE(decoded) << bad;
    // Every variant gives the same single error text.
    EXPECT_EQ(decoded.error(), "the updater's public key is not a minisign public key");
  }
}

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  // Both forms must verify with the same key and message.
  EXPECT_TRUE(verify_signature(key(), kPrehashed, kMessage).ok());
  EXPECT_TRUE(verify_signature(key(), kLegacy, kMessage).ok());
}

TEST(Minisign, RefusesEverythingThatDoesNotVerify) {
  // "changed data, legacy" checks against empty data, so even an empty archive must not match.
  // Changing the tag text "RUS7" to "RWS7" must fail as a mismatch, while the unknown "RXS7" fails
  // decoding. "no trusted comment" keeps the bytes up to and including the newline before "trusted
  // comment".
  struct Case {
    std::string name, signature, data, error;
  } cases[] = {
      {"changed data", std::string(kPrehashed), "release archive bytez\n",
       "the update's signature does not match its archive"},
      {"changed data, legacy", std::string(kLegacy), "",
       "the update's signature does not match its archive"},
      {"another key", std::string(kOtherKey), std::string(kMessage),
       "the update was signed with key 314D3379A4D4B838, not with the key BA7A5F928AC216BB that "
       "the updater trusts"},
      {"changed trusted comment", edited(kPrehashed, "trusted words", "trusted wordz"),
       std::string(kMessage), "the update's trusted comment does not match its signature"},
      {"legacy tag on a prehashed signature", edited(kPrehashed, "RUS7", "RWS7"),
       std::string(kMessage), "the update's signature does not match its archive"},
      {"unknown algorithm", edited(kPrehashed, "RUS7", "RXS7"), std::string(kMessage),
       "the update's signature could not be decoded"},
      {"not base64", "%%%", std::string(kMessage), "the update's signature could not be decoded"},
      {"empty", "", std::string(kMessage), "the update's signature could not be decoded"},
      {"no trusted comment",
       encode(decode(kPrehashed).substr(0, decode(kPrehashed).find("\ntrusted comment") + 1)),
       std::string(kMessage), "the update's signature could not be decoded"},
      {"a public key", std::string(kPublicKey), std::string(kMessage),
       "the update's signature could not be decoded"},
  };
  for (const auto& c : cases) {
    // key() is decoded again for each case.
    auto verified = verify_signature(key(), c.signature, c.data);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::shell::updater

namespace quorvane::shell::updater {
namespace {

TEST(Minisign, TheConfiguredKeyIsAPublicKey) {
  // The configured key is held to the same 152-character length and the same decoding as the
  // fixture key.
  const std::string_view configured = QUORVANE_UPDATER_PUBKEY;
  EXPECT_EQ(configured.size(), 152u);
  auto key = decode_public_key(configured);
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace quorvane::shell::updater
