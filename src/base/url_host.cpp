// The host parser: IPv6, IPv4 in its numeric forms, opaque hosts and domains.

#include <idn2.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/url.hpp"
#include "base/url_detail.hpp"
#include "base/utf8.hpp"

namespace quorvane::url {
namespace {

using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_byte(char c) {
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
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t group_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  auto eof = [&] { return p >= n; };

  if (at(p) == ':' && !eof()) {
    if (at(p + 1) != ':' || p + 1 >= n) return std::nullopt;
    p += 2;
    compress = ++group_index;
  }
  while (!eof()) {
    if (group_index == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++group_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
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
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[group_index] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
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
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned group = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
}

// ---- IPv4 ----

// A part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values above 2^32 are clamped: they fail the range checks all the same.
// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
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
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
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
  if (input == ".") return false;
  const std::string_view last = last_label(input);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last)
    all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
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
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- Opaque hosts ----

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_byte(c)) return std::nullopt;
  }
  std::string out;
  out.reserve(input.size());
  percent_encode(input, EncodeSet::c0_control, out);
  return out;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls f(label) for each label of a UTF-8 domain, split at "." and at the three other full stops
// that map to it (U+3002, U+FF0E, U+FF61). Stops early when f returns false and then gives false.
template <class F>
bool for_each_label(std::string_view domain, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size();) {
    std::size_t dot_length = 0;
    if (i == domain.size() || domain[i] == '.') {
      dot_length = 1;
    } else {
      const std::string_view next = domain.substr(i, 3);
      if (next == "\xE3\x80\x82" || next == "\xEF\xBC\x8E" || next == "\xEF\xBD\xA1")
        dot_length = 3;
    }
    if (dot_length == 0) {
      ++i;
      continue;
    }
    if (!f(domain.substr(start, i - start))) return false;
    i += dot_length;
    start = i;
  }
  return true;
}

// libidn2's lookup (mapping, normalisation and checks of one label): the ASCII label, or the
// libidn2 error code.
struct Idn2Result {
  std::string ascii;
  int rc;
};

Idn2Result idn2_lookup(const std::string& label) {
  char* output = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL);
  Idn2Result result{rc == IDN2_OK && output ? output : "", rc};
  idn2_free(output);
  return result;
}

// The Unicode form of a Punycode label ("" when it does not decode).
std::string idn2_unicode(const std::string& label) {
  char* output = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &output, IDN2_NONTRANSITIONAL);
  std::string unicode = rc == IDN2_OK && output ? output : "";
  idn2_free(output);
  return unicode;
}

// The code points of valid UTF-8.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b0 : length == 2 ? b0 & 0x1F : length == 3 ? b0 & 0x0F : b0 & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// Punycode (RFC 3492) of a label's code points, without the "xn--".
std::optional<std::string> punycode_encode(const std::u32string& input) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A label in its ASCII form, or nothing when invalid. libidn2 also applies the hyphen rules and
// DNS length limits, which domains in addresses do not have: on those errors the label is mapped
// in runs (ASCII runs as they are; each run of other characters, with the letter before it that
// a combining mark may join, through libidn2) and encoded here.
// https://url.spec.whatwg.org/#domain-parser-toascii
std::optional<std::string> label_to_ascii(const std::string& label) {
  Idn2Result whole = idn2_lookup(label);
  if (whole.rc == IDN2_OK) return std::move(whole.ascii);
  if (whole.rc != IDN2_2HYPHEN && whole.rc != IDN2_HYPHEN_STARTEND &&
      whole.rc != IDN2_PUNYCODE_BIG_OUTPUT && whole.rc != IDN2_TOO_BIG_LABEL) {
    return std::nullopt;
  }
  auto is_ascii_byte = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::string mapped;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t j = i;
    while (j < label.size() && is_ascii_byte(label[j]))
      ++j;
    std::size_t keep = j;
    if (j < label.size() && keep > i && label[keep - 1] != '-') --keep;
    for (std::size_t k = i; k < keep; ++k)
      mapped.push_back(ascii_lower(label[k]));
    if (j == label.size()) break;
    std::size_t end = j;
    while (end < label.size() && !is_ascii_byte(label[end]))
      ++end;
    const Idn2Result run = idn2_lookup(label.substr(keep, end - keep));
    if (run.rc != IDN2_OK) return std::nullopt;
    if (starts_with_xn(run.ascii)) {
      const std::string unicode = idn2_unicode(run.ascii);
      if (unicode.empty()) return std::nullopt;
      mapped += unicode;
    } else {
      mapped += run.ascii;
    }
    i = end;
  }
  if (is_ascii(mapped)) return mapped;
  auto encoded = punycode_encode(code_points(mapped));
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// Appends one label of a domain that is not all ASCII in its ASCII form; false when invalid.
// ASCII labels are taken as they are (lower-cased) so that hyphens and lengths are not checked;
// a Punycode label must decode to a label that encodes back to itself.
bool append_label_ascii(std::string_view label, std::string& out) {
  // libidn2 reads C strings: a NUL would cut the label short. It is forbidden in domains anyway.
  if (label.find('\0') != std::string_view::npos) return false;
  std::string text(label);
  if (is_ascii(text)) {
    for (char& c : text)
      c = ascii_lower(c);
    if (starts_with_xn(text)) {
      const std::string unicode = idn2_unicode(text);
      if (unicode.empty() || is_ascii(unicode) || label_to_ascii(unicode) != text) return false;
    }
    out += text;
    return true;
  }
  const auto ascii = label_to_ascii(text);
  if (!ascii) return false;
  out += *ascii;
  return true;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  result.reserve(domain.size());
  if (is_ascii(domain)) {
    // ASCII domains are only lower-cased, Punycode labels included (they are not checked).
    for (char c : domain)
      result.push_back(ascii_lower(c));
  } else {
    bool first = true;
    const bool valid = for_each_label(domain, [&](std::string_view label) {
      if (!first) result.push_back('.');
      first = false;
      return append_label_ascii(label, result);
    });
    if (!valid) return std::nullopt;
  }
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  return result;
}

// https://url.spec.whatwg.org/#concept-host-parser, with the host serializer
// (https://url.spec.whatwg.org/#concept-host-serializer) applied to its result.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string out = "[";
    serialize_ipv6(*address, out);
    out.push_back(']');
    return out;
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain =
      input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
  if (!is_ascii(domain) && !utf8::is_valid(domain)) domain = utf8::decode_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return serialize_ipv4(*ipv4);
  }
  return ascii;
}

}  // namespace quorvane::url
