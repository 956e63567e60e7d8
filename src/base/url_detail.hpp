/*
 * Builds a 256-entry table in which each byte carries one bit per EncodeSet, set when that byte
 * must be percent-encoded in that set. `in_set` reads that bit, and `append_encoded` writes the
 * byte either as it is or as "%XX" through `append_percent_byte`. The small ASCII helpers classify
 * and lower-case single bytes.
 */
#pragma once
// Byte classes shared by the URL parser's files. Not part of the interface.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace quorvane::url::detail {

// One bit per EncodeSet for every byte.
inline constexpr std::array<std::uint8_t, 256> kEncodeSets = [] {
  std::array<std::uint8_t, 256> table{};
  auto add = [&](EncodeSet set, std::string_view bytes) {
    for (char c : bytes)
      table[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(set);
  };
  for (int c = 0; c < 256; ++c) {
    // 0xFF sets all eight bits, so controls and every non-ASCII byte fall in each set numbered 0
    // to 7.
    if (c < 0x20 || c > 0x7E) table[c] = 0xFF;  // C0 controls and everything past "~"
  }
  add(EncodeSet::fragment, " \"<>`");
  add(EncodeSet::query, " \"#<>");
  add(EncodeSet::special_query, " \"#<>'");
  // Each group adds to the one before, so component and form_urlencoded hold every byte that path
  // and userinfo hold.
  for (EncodeSet set :
       {EncodeSet::path, EncodeSet::userinfo, EncodeSet::component, EncodeSet::form_urlencoded}) {
    add(set, " \"#<>?^`{}");
  }
  for (EncodeSet set : {EncodeSet::userinfo, EncodeSet::component, EncodeSet::form_urlencoded}) {
    add(set, "/:;=@[\\]^|");
  }
  for (EncodeSet set : {EncodeSet::component, EncodeSet::form_urlencoded})
    add(set, "$%&+,");
  add(EncodeSet::form_urlencoded, "!'()~");
  return table;
}();

inline bool in_set(unsigned char c, EncodeSet set) {
  return (kEncodeSets[c] >> static_cast<int>(set)) & 1u;
}

inline void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High nibble first, in upper case: 0xE9 gives "%E9".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends one byte of UTF-8 text, percent-encoded when it belongs to the set.
inline void append_encoded(std::string& out, char c, EncodeSet set) {
  if (in_set(static_cast<unsigned char>(c), set)) {
    append_percent_byte(out, static_cast<unsigned char>(c));
  } else {
    out.push_back(c);
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex byte, so callers test for >= 0.
  return -1;
}

inline bool is_ascii_alpha(char c) {
  // OR 0x20 folds 'A'–'Z' onto 'a'–'z', so one range test covers both cases. '@' becomes '`',
  // which falls outside the range.
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace quorvane::url::detail
