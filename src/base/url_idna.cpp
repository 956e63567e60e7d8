// Domains outside ASCII to ASCII: a short way for the common domain, ICU for everything else.
//
// The short way takes a domain only when ICU's UTS 46 processing would leave every code point as
// it is and find nothing wrong: each non-ASCII code point maps to itself in ICU's own "uts46" data
// (which maps disallowed code points to U+FFFD) with a normalisation boundary before it, so the
// domain is unchanged as a whole and in NFC; none is a joiner; a mark never starts a label; in a
// Bidi domain (a code point of class R, AL or AN) every label meets the Bidi rule; labels are
// separated by "." alone and none starts with "xn--". What is left is Punycode of each label that
// holds a non-ASCII code point, which is what ICU writes.

#include "base/url_idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace quorvane::url::detail {
namespace {

// ICU's UTS 46 processing, set as addresses use it: nontransitional, with the Bidi and joiner
// checks and without the STD3 rules. Made once; ICU allows one instance to be shared by threads.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// Errors of DNS's own rules that domains in addresses do not have: hyphens at the start, the end
// or in the third and fourth place, empty labels, and the label and name lengths.
constexpr std::uint32_t kDnsOnlyErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// ---- What ICU would do with one code point ----

// The mapping and normalisation of ICU's UTS 46 processing, and NFC; null when ICU lacks them.
const UNormalizer2* uts46_mapping() {
  static const UNormalizer2* const mapping = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* instance = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  return mapping;
}

// A code point's verdict: 0 while not yet known.
enum : std::uint8_t {
  kKnown = 1,
  kTaken = 2,      // the short way may take it
  kMark = 4,       // taken, but not at the start of a label
  kBidiShift = 3,  // the Bidi class (UCharDirection) in the bits above
};

std::uint8_t classify(char32_t c) {
  // Joiners are valid only in some contexts; U+FFFD is what the mapping makes of what it refuses.
  if (c == 0x200C || c == 0x200D || c == 0xFFFD) return kKnown;
  const UNormalizer2* mapping = uts46_mapping();
  const auto cp = static_cast<UChar32>(c);
  if (mapping == nullptr || !unorm2_hasBoundaryBefore(mapping, cp)) return kKnown;
  std::array<UChar, 2> text{};
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(text.data(), length, 2, cp, error);
  std::array<UChar, 4> mapped{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t mapped_length =
      unorm2_normalize(mapping, text.data(), length, mapped.data(), 4, &status);
  if (error || U_FAILURE(status) || mapped_length != length || mapped[0] != text[0] ||
      mapped[1] != text[1]) {
    return kKnown;
  }
  if (u_getCombiningClass(cp) != 0 ||
      u_getIntPropertyValue(cp, UCHAR_NFC_QUICK_CHECK) != UNORM_YES) {
    return kKnown;
  }
  static_assert(U_CHAR_DIRECTION_COUNT <= 32, "a Bidi class fits in five bits");
  return static_cast<std::uint8_t>(kKnown | kTaken |
                                   ((U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0 ? kMark : 0) |
                                   (u_charDirection(cp) << kBidiShift));
}

// Verdicts of the Basic Multilingual Plane are kept as they are found; each is the same whoever
// finds it, so threads need no more than relaxed atomics.
std::uint8_t verdict(char32_t c) {
  if (c > 0xFFFF) return classify(c);
  static std::array<std::atomic<std::uint8_t>, 0x10000> known;
  std::uint8_t found = known[c].load(std::memory_order_relaxed);
  if (found == 0) {
    found = classify(c);
    known[c].store(found, std::memory_order_relaxed);
  }
  return found;
}

// ---- Labels ----

// The code point of well-formed UTF-8 at text[i], non-ASCII, moving i past it; false when the
// bytes are not well-formed.
[[gnu::always_inline]] inline bool next_code_point(std::string_view text, std::size_t& i,
                                                   char32_t& c) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  auto continuation = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  const unsigned lead = byte(i);
  if (lead >= 0xC2 && lead < 0xE0 && continuation(i + 1)) {
    c = ((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    i += 2;
    return true;
  }
  if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
    c = ((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    i += 3;
    return c >= 0x800 && (c < 0xD800 || c > 0xDFFF);
  }
  if (lead >= 0xF0 && lead < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
      continuation(i + 3)) {
    c = ((lead & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
        (byte(i + 3) & 0x3Fu);
    i += 4;
    return c >= 0x10000 && c <= 0x10FFFF;
  }
  return false;
}

// ICU's Punycode encoder takes at most 200 code points a label; longer labels are left to it. With
// at most 100, a label's deltas stay below 2^27.
constexpr std::size_t kMaxLabelCodePoints = 100;
constexpr std::uint32_t kMaxDelta = std::uint32_t{1} << 27;

// q / d and q % d for q < 2^27 and d from 1 to 101, the divisors Punycode meets in labels of at
// most 100 code points: a multiply by 2^36 / d rounded up is exact for every q below 2^36 / d,
// without the cost of a division.
struct Divided {
  std::uint32_t quotient, remainder;
};
constexpr std::array<std::uint64_t, kMaxLabelCodePoints + 2> kReciprocals = [] {
  std::array<std::uint64_t, kMaxLabelCodePoints + 2> table{};
  for (std::uint64_t d = 1; d < table.size(); ++d)
    table[d] = (std::uint64_t{1} << 36) / d + 1;
  return table;
}();
inline Divided divide(std::uint32_t q, std::uint32_t d) {
  const auto quotient = static_cast<std::uint32_t>((q * kReciprocals[d]) >> 36);
  return {quotient, q - quotient * d};
}

// The number of bits set, without the processor's own instruction, which the build does not assume.
constexpr std::uint32_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::uint32_t>((x * 0x0101010101010101) >> 56);
}

// Punycode's longest text for a label: its basic code points, "-", and at most 9 digits for each of
// the others (a delta below 2^27, each digit after the first dividing it by at least 10).
constexpr std::size_t kMaxPunycodeLength = 1 + 9 * kMaxLabelCodePoints;

// A non-basic code point of a label as one number: the code point above its position, so that
// ascending numbers are the order Punycode encodes code points in.
constexpr unsigned kPositionBits = 7;
constexpr std::uint32_t kPositionMask = (std::uint32_t{1} << kPositionBits) - 1;
static_assert(kMaxLabelCodePoints <= kPositionMask);

// The digits of Punycode (RFC 3492) for the non-basic code points of a label of at most
// kMaxLabelCodePoints code points, `basic` of them basic, written at `out` after the basic ones and
// their "-"; gives the end of what it wrote. Sorts `points`.
char* write_punycode(std::uint32_t* points, std::size_t count, std::uint32_t basic, char* out) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  static constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The last step's division, for each delta it can meet (at most 455).
  static constexpr std::array<std::uint8_t, ((kBase - kTMin) * kTMax) / 2 + 1> kLastStep = [] {
    std::array<std::uint8_t, ((kBase - kTMin) * kTMax) / 2 + 1> table{};
    for (std::uint32_t delta = 0; delta < table.size(); ++delta)
      table[delta] = static_cast<std::uint8_t>((kBase - kTMin + 1) * delta / (delta + kSkew));
    return table;
  }();
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += divide(delta, points).quotient;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + kLastStep[delta];
  };
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint32_t point = points[i];
    std::size_t at = i;
    for (; at > 0 && points[at - 1] > point; --at)
      points[at] = points[at - 1];
    points[at] = point;
  }
  // Labels of at most 100 code points below U+110000 keep every delta below 0x110000 * 101 + 101.
  static_assert(std::uint64_t{0x110000} * (kMaxLabelCodePoints + 1) + kMaxLabelCodePoints + 1 <
                kMaxDelta);
  // In labels of at most 64 code points, the positions of those not yet encoded as bits.
  const bool few = basic + count <= 64;
  std::uint64_t not_encoded = 0;
  if (few) {
    for (std::size_t at = 0; at < count; ++at)
      not_encoded |= std::uint64_t{1} << (points[at] & kPositionMask);
  }
  // A decoder's state after each code point: the code point n and the place after it, `next`, in
  // the text of `handled` code points. A delta moves it to the next code point m at its place,
  // which is the number of code points before it that are not above m: the state counts
  // n * (handled + 1) + place.
  std::uint32_t n = 0x80, bias = 72, handled = basic, next = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint32_t m = points[at] >> kPositionBits;
    const std::uint32_t position = points[at] & kPositionMask;
    // Every code point before this one counts but the non-basic ones above m: those before it
    // not yet encoded.
    std::uint32_t above = 0;
    if (few) {
      above = bits_set(not_encoded & ((std::uint64_t{1} << position) - 1));
      not_encoded &= ~(std::uint64_t{1} << position);
    } else {
      for (std::size_t other = 0; other < count; ++other) {
        above += static_cast<std::uint32_t>((points[other] & kPositionMask) < position) &
                 static_cast<std::uint32_t>((points[other] >> kPositionBits) > m);
      }
    }
    const std::uint32_t place = position - above;
    const std::uint32_t delta = (m - n) * (handled + 1) + place - next;
    std::uint32_t q = delta;
    for (std::uint32_t k = kBase;; k += kBase) {
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (q < t) break;
      const Divided next_digit = divide(q - t, kBase - t);
      *out++ = kDigits[t + next_digit.remainder];
      q = next_digit.quotient;
    }
    *out++ = kDigits[q];
    bias = adapt(delta, handled + 1, handled == basic);
    ++handled;
    n = m;
    next = place + 1;
  }
  return out;
}

// ASCII letters, digits and hyphens lower-cased; 0 for every other byte.
constexpr std::array<char, 256> kLowerLdh = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      table[c] = static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') table[c] = static_cast<char>(c + ('a' - 'A'));
  }
  return table;
}();

bool is_ascii_ldh(char c) {
  return kLowerLdh[static_cast<unsigned char>(c)] != 0;
}

// ---- The Bidi rule ----

constexpr std::uint32_t bit(UCharDirection direction) {
  return std::uint32_t{1} << direction;
}
constexpr std::uint32_t kRightToLeftClasses =
    bit(U_RIGHT_TO_LEFT) | bit(U_RIGHT_TO_LEFT_ARABIC) | bit(U_ARABIC_NUMBER);

UCharDirection direction_of(std::uint8_t found) {
  return static_cast<UCharDirection>(found >> kBidiShift);
}

// The Bidi rule (RFC 5893, section 2) for a label of a Bidi domain that the short way took: its
// first character L, R or AL; then the classes that each kind of label may hold, what it may end
// with before its NSMs, and not both EN and AN in a right-to-left label. False for an empty label,
// which ICU judges.
bool meets_bidi_rule(std::string_view label) {
  if (label.empty()) return false;
  std::uint32_t present = 0;
  UCharDirection first = U_LEFT_TO_RIGHT, last = U_LEFT_TO_RIGHT;
  for (std::size_t i = 0; i < label.size();) {
    UCharDirection direction = U_LEFT_TO_RIGHT;
    if (static_cast<unsigned char>(label[i]) < 0x80) {
      const char c = label[i++];
      direction = c == '-'                 ? U_EUROPEAN_NUMBER_SEPARATOR
                  : (c >= '0' && c <= '9') ? U_EUROPEAN_NUMBER
                                           : U_LEFT_TO_RIGHT;
    } else {
      char32_t point = 0;
      if (!next_code_point(label, i, point)) return false;
      direction = direction_of(verdict(point));
    }
    if (present == 0) first = direction;
    present |= bit(direction);
    if (direction != U_DIR_NON_SPACING_MARK) last = direction;
  }
  constexpr std::uint32_t kEither = bit(U_EUROPEAN_NUMBER) | bit(U_EUROPEAN_NUMBER_SEPARATOR) |
                                    bit(U_COMMON_NUMBER_SEPARATOR) |
                                    bit(U_EUROPEAN_NUMBER_TERMINATOR) | bit(U_OTHER_NEUTRAL) |
                                    bit(U_BOUNDARY_NEUTRAL) | bit(U_DIR_NON_SPACING_MARK);
  if (first == U_LEFT_TO_RIGHT) {
    return (present & ~(kEither | bit(U_LEFT_TO_RIGHT))) == 0 &&
           (last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER);
  }
  if (first != U_RIGHT_TO_LEFT && first != U_RIGHT_TO_LEFT_ARABIC) return false;
  const bool european = (present & bit(U_EUROPEAN_NUMBER)) != 0;
  const bool arabic = (present & bit(U_ARABIC_NUMBER)) != 0;
  return (present & ~(kEither | kRightToLeftClasses)) == 0 && !(european && arabic) &&
         (last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC || last == U_EUROPEAN_NUMBER ||
          last == U_ARABIC_NUMBER);
}

// ---- Labels ----

// Appends the ASCII form of the label of `domain` that begins at `start` when the short way takes
// it, and gives where the label ends (its "." or the domain's end); npos when declined. Notes a
// code point of class R, AL or AN in right_to_left.
std::size_t append_label(std::string_view domain, std::size_t start, std::string& out,
                         bool& right_to_left) {
  const std::string_view label = domain.substr(start);
  if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
      label[2] == '-' && label[3] == '-') {
    return std::string_view::npos;  // ICU decodes and checks it
  }
  // A label of ASCII letters, digits and hyphens alone is only lower-cased.
  std::size_t plain = 0;
  while (plain < label.size() && is_ascii_ldh(label[plain]))
    ++plain;
  if (plain == label.size() || label[plain] == '.') {
    const std::size_t at = out.size();
    out.append(label.substr(0, plain));
    char* const lowered = out.data() + at;
    for (std::size_t i = 0; i < plain; ++i)
      lowered[i] = kLowerLdh[static_cast<unsigned char>(lowered[i])];
    return start + plain;
  }
  // Not ASCII alone: the scan above stopped at another byte. The text is written as it is read:
  // "xn--", the basic code points, and then "-" and the digits.
  if (plain >= kMaxLabelCodePoints) return std::string_view::npos;
  std::array<char, 4 + kMaxPunycodeLength> text;  // written before it is read
  std::copy_n("xn--", 4, text.data());
  char* written = text.data() + 4;
  for (std::size_t k = 0; k < plain; ++k)
    *written++ = kLowerLdh[static_cast<unsigned char>(label[k])];
  std::array<std::uint32_t, kMaxLabelCodePoints> points;  // written before it is read
  std::size_t count = plain, non_basic = 0;
  std::size_t i = plain;
  for (; i < label.size();) {
    const char c = label[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const char lower = kLowerLdh[static_cast<unsigned char>(c)];
      if (lower == 0) {
        if (c == '.') break;
        return std::string_view::npos;
      }
      if (count == kMaxLabelCodePoints) return std::string_view::npos;
      *written++ = lower;
      ++count;
      ++i;
      continue;
    }
    if (count == kMaxLabelCodePoints) return std::string_view::npos;
    char32_t point = 0;
    if (!next_code_point(label, i, point)) return std::string_view::npos;
    const std::uint8_t found = verdict(point);
    if ((found & kTaken) == 0 || ((found & kMark) != 0 && count == 0))
      return std::string_view::npos;
    right_to_left = right_to_left || (bit(direction_of(found)) & kRightToLeftClasses) != 0;
    points[non_basic++] = (static_cast<std::uint32_t>(point) << kPositionBits) | count;
    ++count;
  }
  const auto basic = static_cast<std::uint32_t>(count - non_basic);
  if (basic > 0) *written++ = '-';
  out.append(text.data(), write_punycode(points.data(), non_basic, basic, written));
  return start + i;
}

}  // namespace

std::optional<std::string> domain_to_ascii_icu(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // A first guess at the size; when it is too small, ICU gives the size it needs.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDnsOnlyErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool append_domain_to_ascii_fast(std::string_view domain, std::string& out) {
  const std::size_t size = out.size();
  bool right_to_left = false;
  for (std::size_t start = 0;;) {
    const std::size_t end = append_label(domain, start, out, right_to_left);
    if (end == std::string_view::npos) {
      out.resize(size);
      return false;
    }
    if (end == domain.size()) break;
    out.push_back('.');
    start = end + 1;
  }
  if (!right_to_left) return true;
  // A Bidi domain: every label must meet the Bidi rule.
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (!meets_bidi_rule(domain.substr(start, end - start))) {
      out.resize(size);
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> domain_to_ascii_fast(std::string_view domain) {
  std::string out;
  out.reserve(domain.size() + 16);
  if (!append_domain_to_ascii_fast(domain, out)) return std::nullopt;
  return out;
}

}  // namespace quorvane::url::detail
