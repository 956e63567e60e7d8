// The host parser: IPv6, IPv4 in its numeric forms, opaque hosts and domains.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "url/url.hpp"
#include "url/url_detail.hpp"
#include "url/url_idna.hpp"

namespace quorvane::url {
namespace {

using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_byte(char c) {
  // Only ASCII bytes are listed, so bytes of 0x80 and above fall to the default and are allowed in
  // a host. An opaque host keeps them and passes them on to percent_encode.
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_byte(char c) {
  // Adds every C0 control, "%" and DEL (0x7F) to the forbidden host bytes. Tab, newline, carriage
  // return and NUL are already in the host list. Bytes from 0x80 up stay allowed, since
  // domain_to_ascii checks this only on its ASCII result.
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  // `compress` holds the group index where "::" stood. `at` reads '\0' past the end, so the
  // look-ahead needs no bounds check.
  Ipv6 address{};
  std::size_t group_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  auto eof = [&] { return p >= n; };

  // A leading ":" must be part of "::". For "::1", p moves to 2, and group_index and compress both
  // become 1.
  if (at(p) == ':' && !eof()) {
    if (at(p + 1) != ':' || p + 1 >= n) return std::nullopt;
    p += 2;
    compress = ++group_index;
  }
  while (!eof()) {
    // Eight groups are already filled and input remains, so there are too many groups.
    if (group_index == 8) return std::nullopt;
    if (input[p] == ':') {
      // A second "::" fails. Reaching ':' here means the previous group's own ':' was already used
      // up.
      if (compress) return std::nullopt;
      ++p;
      compress = ++group_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads at most four hex digits. For "12345", the fifth digit is then neither '.' nor ':' and
    // fails below.
    while (length < 4 && !eof() && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (!eof() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (group_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_byte;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(input[p])) return std::nullopt;
        while (!eof() && is_ascii_digit(input[p])) {
          const unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_byte) {
            ipv4_byte = number;
          } else if (*ipv4_byte == 0) {
            return std::nullopt;
          } else {
            ipv4_byte = *ipv4_byte * 10 + number;
          }
          if (*ipv4_byte > 255) return std::nullopt;
          ++p;
        }
        address[group_index] =
            static_cast<std::uint16_t>(address[group_index] * 0x100 + *ipv4_byte);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (!eof() && input[p] == ':') {
      ++p;
      // A trailing single ":" such as "1:" fails.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[group_index] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
  // Moves the groups written after "::" to the end. For "1::2", the array is {1,2,0,...}, compress
  // is 1 and group_index is 2. One swap of the groups at indexes 7 and 1 gives {1,0,0,0,0,0,0,2}.
  if (compress) {
    std::size_t swaps = group_index - *compress;
    group_index = 7;
    while (group_index != 0 && swaps > 0) {
      std::swap(address[group_index], address[*compress + swaps - 1]);
      --group_index;
      --swaps;
    }
  } else if (group_index != 8) {
    return std::nullopt;
  }
  return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero groups is written as "::"
  // (https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index).
  std::size_t best_start = 8, best_length = 1;
  // best_length starts at 1, so only runs of two or more zeros qualify. The strict ">" keeps the
  // first of several equal runs. best_start stays 8 when no run qualifies.
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // At most 39 characters, written here and appended at once.
  static constexpr char kHex[] = "0123456789abcdef";
  char text[40];
  std::size_t length = 0;
  // After the "::" is written, ignore0 skips the rest of the zero run. For {1,0,0,0,0,0,0,2}, the
  // output is "1:", then ":", then "2", giving "1::2".
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      text[length++] = ':';
      if (i == 0) text[length++] = ':';
      ignore0 = true;
      continue;
    }
    const unsigned group = address[i];
    bool started = false;
    // Drops leading zeros. The shift == 0 case still writes "0" for a zero group.
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        text[length++] = kHex[digit];
        started = true;
      }
    }
    if (i != 7) text[length++] = ':';
  }
  out.append(text, length);
}

// ---- IPv4 ----

// A part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values above 2^32 are clamped: they fail the range checks all the same.
// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" with nothing after it leaves an empty string, and the loop then returns 0. A lone "0"
  // stays decimal because the octal case needs two bytes.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    // hex_value also accepts letters, so the radix check rejects them in decimal. It also rejects
    // '8' and '9' in octal.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping keeps value * 16 from overflowing on long inputs.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// The last part of a domain, ignoring one trailing ".".
std::string_view last_label(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  const std::size_t dot = input.rfind('.');
  return dot == std::string_view::npos ? input : input.substr(dot + 1);
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // Without this, last_label would turn "." into an empty label, which already returns false
  // below.
  if (input == ".") return false;
  const std::string_view last = last_label(input);
  // Every number, "0x" ones too, starts with a digit.
  if (last.empty() || !is_ascii_digit(last.front())) return false;
  bool all_digits = true;
  for (char c : last)
    all_digits = all_digits && is_ascii_digit(c);
  // An all-digit label counts even when it is too large. parse_ipv4 then fails it, and with it the
  // host. A label like "0x1f" counts through parse_ipv4_number.
  return all_digits || parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // Removes one trailing dot. A lone "." is kept, and its empty parts then fail.
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the earlier parts left. For "1.2.65535" the count is 3, so the
  // limit is 2^16. The result is 1<<24 + 2<<16 + 65535, which is 1.2.255.255.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// True when the host is an IPv4 address as the serializer writes it: four decimal numbers up to
// 255 without leading zeros. The parser would give it back unchanged.
bool is_dotted_decimal(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    // Each part reads at most three digits. For "1234", the fourth byte is then not a '.', so it
    // returns false.
    while (i < host.size() && i - start < 3 && is_ascii_digit(host[i]))
      value = value * 10 + static_cast<unsigned>(host[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i == host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size();
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[3];
    // Each byte is at most 255, so three characters are enough.
    const auto end = std::to_chars(digits, digits + sizeof digits, (address >> shift) & 0xFF).ptr;
    out.append(digits, end);
    if (shift != 0) out.push_back('.');
  }
}

// ---- Opaque hosts ----

// https://url.spec.whatwg.org/#concept-opaque-host-parser
bool append_opaque_host(std::string_view input, std::string& out) {
  // Any forbidden byte fails the whole host before anything is appended.
  for (char c : input) {
    if (is_forbidden_host_byte(c)) return false;
  }
  percent_encode(input, EncodeSet::c0_control, out);
  return true;
}

// What a byte of a host is to the ASCII domain check.
enum : std::uint8_t {
  kUpper = 1,  // "A" to "Z", lower-cased
  // A forbidden domain code point
  // (https://url.spec.whatwg.org/#forbidden-domain-code-point).
  kForbidden = 2,
  kOther = 4,  // "%" (decoded first) or a byte outside ASCII: the whole domain parser's
};

// Space and every byte below it are forbidden, along with DEL. "%" and bytes from 0x80 up are
// kOther, which sends the domain to the full parser.
constexpr std::array<std::uint8_t, 256> kDomainBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = kUpper;
  for (int c = 0; c <= 0x20; ++c)
    table[c] = kForbidden;
  for (char c : std::string_view("#/:<>?@[\\]^|"))
    table[static_cast<unsigned char>(c)] = kForbidden;
  table[0x7F] = kForbidden;
  table['%'] = kOther;
  for (int c = 0x80; c < 256; ++c)
    table[c] = kOther;
  return table;
}();

// True when one of the domain's labels starts with "xn--" (lower case).
bool has_xn_label(std::string_view domain) {
  // Only lower case is searched: the caller runs this on text it has already lower-cased, so
  // "XN--" is caught too.
  for (std::size_t at = domain.find("xn--"); at != std::string_view::npos;
       at = domain.find("xn--", at + 1)) {
    if (at == 0 || domain[at - 1] == '.') return true;
  }
  return false;
}

// An ASCII domain without "%" and without Punycode labels is only lower-cased
// (https://url.spec.whatwg.org/#concept-domain-to-ascii): appends it, lower-cased, and gives
// true; false when the domain needs the whole domain parser (out is then as it was).
bool append_plain_ascii_domain(std::string_view input, std::string& out, bool& valid) {
  // ORs the class bits of every byte, so one pass shows whether any upper-case, forbidden or other
  // byte appears.
  std::uint8_t kinds = 0;
  for (char c : input)
    kinds |= kDomainBytes[static_cast<unsigned char>(c)];
  if (kinds & kOther) return false;
  const std::size_t start = out.size();
  out.append(input);
  if (kinds & kUpper) {
    for (std::size_t i = start; i < out.size(); ++i)
      out[i] = ascii_lower(out[i]);
  }
  // Punycode labels need the full parser. The appended text is taken back, so out is as it was.
  if (has_xn_label(std::string_view(out).substr(start))) {
    out.resize(start);
    return false;
  }
  // An empty or forbidden domain still returns true, so the caller does not run the full parser.
  // It fails through `valid` instead, and out keeps the appended text.
  valid = !input.empty() && (kinds & kForbidden) == 0;
  return true;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // An ASCII domain is lower-cased, and the checks below then reject empty or forbidden results.
  if (is_ascii(domain)) {
    result.reserve(domain.size());
    // ASCII domains are only lower-cased, Punycode labels included (they are not checked).
    for (char c : domain)
      result.push_back(ascii_lower(c));
  } else {
    // The short way writes letters, digits, hyphens, dots and "xn--" labels alone: never empty,
    // never a forbidden code point.
    if (auto fast = detail::domain_to_ascii_fast(domain)) return fast;
    // A failure here fails the whole domain.
    auto ascii = detail::domain_to_ascii_icu(domain);
    if (!ascii) return std::nullopt;
    result = std::move(*ascii);
  }
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  return result;
}

// https://url.spec.whatwg.org/#concept-host-parser, with the host serializer
// (https://url.spec.whatwg.org/#concept-host-serializer) applied to its result.
bool detail::append_host(std::string_view input, bool is_opaque, std::string& out) {
  // Brackets mean IPv6. "[" alone, or no closing "]", fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    out.push_back('[');
    serialize_ipv6(*address, out);
    out.push_back(']');
    return true;
  }
  if (is_opaque) return append_opaque_host(input, out);
  const std::size_t start = out.size();
  bool valid = false;
  if (!append_plain_ascii_domain(input, out, valid)) {
    // Valid UTF-8 unless decoding "%XX" made it otherwise.
    std::optional<std::string> ascii;
    // Without "%", the input is taken as valid UTF-8, as the declaration requires.
    if (input.find('%') == std::string_view::npos) {
      ascii = domain_to_ascii(input);
    } else {
      std::string domain = percent_decode(input);
      // Decoding "%XX" can produce invalid UTF-8. That text is decoded lossily before the domain
      // conversion.
      if (!is_ascii(domain) && !utf8::is_valid(domain)) domain = utf8::decode_lossy(domain);
      ascii = domain_to_ascii(domain);
    }
    if (!ascii) return false;
    out += *ascii;
    valid = true;
  }
  if (!valid) return false;
  const std::string_view ascii = std::string_view(out).substr(start);
  if (ends_in_a_number(ascii) && !is_dotted_decimal(ascii)) {
    const auto ipv4 = parse_ipv4(ascii);
    if (!ipv4) return false;
    // Replaces the domain text with the serialised address.
    out.resize(start);
    serialize_ipv4(*ipv4, out);
  }
  return true;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::string decoded;
  // append_host needs valid UTF-8 when there is no "%". Input with "%" is decoded and repaired
  // inside append_host.
  if (!is_opaque && input.find('%') == std::string_view::npos && !utf8::is_valid(input)) {
    decoded = utf8::decode_lossy(input);
    input = decoded;
  }
  std::string out;
  if (!detail::append_host(input, is_opaque, out)) return std::nullopt;
  return out;
}

bool is_loopback_host(std::string_view host) {
  // Compares literally: "LOCALHOST" or "[0:0:0:0:0:0:0:1]" does not match.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4;
  // The std::string copy gives inet_pton a NUL-terminated string. With AF_INET it accepts only
  // four-part dotted decimal. The top byte in host order must be 127.
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace quorvane::url
