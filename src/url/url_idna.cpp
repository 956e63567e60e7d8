// Domains outside ASCII to ASCII: a short way for the common domain, ICU's processing (the long
// way) for everything else.
//
// The short way takes a domain only when ICU's UTS 46 processing would leave every code point as
// it is and find nothing wrong: each non-ASCII code point maps to itself in ICU's own "uts46" data
// (which maps disallowed code points to U+FFFD) with a normalisation boundary before it, so the
// domain is unchanged as a whole and in NFC; none is a joiner; a mark never starts a label; in a
// Bidi domain (a code point of class R, AL or AN) every label meets the Bidi rule; labels are
// separated by "." alone and none starts with "xn--". What is left is Punycode of each label that
// holds a non-ASCII code point, which is what ICU writes.
//
// The long way hands ICU pieces of whole labels and takes back their Unicode form: ICU maps,
// normalises, decodes Punycode labels and checks each label; the Bidi rule, which looks at the
// whole domain, and the Punycode of every label are done here.

#include "url/url_idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::url::detail {
namespace {

// ICU's UTS 46 processing, set as addresses use it: nontransitional, with the Bidi and joiner
// checks and without the STD3 rules, for ICU alone on a whole domain, which the long way is
// compared with. Made once; ICU allows one instance to be shared by threads.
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

// The short way's labels hold at most 100 code points, which keeps their deltas below 2^27; longer
// labels are left to the long way.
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

// The Bidi classes of a label's characters, as the Bidi rule looks at them.
struct BidiClasses {
  std::uint32_t present = 0;
  UCharDirection first = U_LEFT_TO_RIGHT;
  UCharDirection last = U_LEFT_TO_RIGHT;  // the last that is not an NSM

  void add(UCharDirection direction) {
    if (present == 0) first = direction;
    present |= bit(direction);
    if (direction != U_DIR_NON_SPACING_MARK) last = direction;
  }
};

// The Bidi rule (RFC 5893, section 2) for a non-empty label: its first character L, R or AL; then
// the classes that each kind of label may hold, what it may end with before its NSMs, and not both
// EN and AN in a right-to-left label.
bool meets_bidi_rule(const BidiClasses& classes) {
  constexpr std::uint32_t kEither = bit(U_EUROPEAN_NUMBER) | bit(U_EUROPEAN_NUMBER_SEPARATOR) |
                                    bit(U_COMMON_NUMBER_SEPARATOR) |
                                    bit(U_EUROPEAN_NUMBER_TERMINATOR) | bit(U_OTHER_NEUTRAL) |
                                    bit(U_BOUNDARY_NEUTRAL) | bit(U_DIR_NON_SPACING_MARK);
  const std::uint32_t present = classes.present;
  const UCharDirection first = classes.first, last = classes.last;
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

// The Bidi rule for a label of a Bidi domain that the short way took. False for an empty label,
// which ICU judges.
bool meets_bidi_rule(std::string_view label) {
  if (label.empty()) return false;
  BidiClasses classes;
  for (std::size_t i = 0; i < label.size();) {
    if (static_cast<unsigned char>(label[i]) < 0x80) {
      const char c = label[i++];
      classes.add(c == '-'                 ? U_EUROPEAN_NUMBER_SEPARATOR
                  : (c >= '0' && c <= '9') ? U_EUROPEAN_NUMBER
                                           : U_LEFT_TO_RIGHT);
    } else {
      char32_t point = 0;
      if (!next_code_point(label, i, point)) return false;
      classes.add(direction_of(verdict(point)));
    }
  }
  return meets_bidi_rule(classes);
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

// ---- The long way: ICU's mapping and checks, then what ICU 72 lacks ----

// ICU's UTS 46 processing to Unicode, set as addresses use it (nontransitional, with the joiner
// checks and without the STD3 rules) but without the Bidi rule: the domain reaches ICU in pieces,
// and whether it is a Bidi domain is known only from all of them, so the rule is checked here.
const UIDNA* uts46_to_unicode() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// What ICU takes at once: whole labels up to this many UTF-16 units, or one longer label. ICU moves
// the rest of its text for each label whose length changes, which costs the square of a long
// domain's length; pieces of bounded length keep the whole linear.
constexpr std::size_t kPieceUnits = 256;

// The end of the piece that starts at `start`: a "." or the text's end.
std::size_t piece_end(std::u16string_view text, std::size_t start) {
  if (text.size() - start <= kPieceUnits) return text.size();
  const std::size_t last = text.substr(start, kPieceUnits + 1).rfind(u'.');
  if (last != std::u16string_view::npos) return start + last;
  const std::size_t next = text.find(u'.', start + kPieceUnits + 1);
  return next == std::u16string_view::npos ? text.size() : next;
}

// Punycode of labels of any length: the non-basic code points, each above its position, sorted;
// and a Fenwick tree over the positions of those not yet encoded.
struct PunycodeWork {
  std::vector<std::uint64_t> order;
  std::vector<std::uint32_t> not_encoded;
};

// Appends "xn--" and the Punycode (RFC 3492) of a label given as its code points, of any length;
// false when a delta needs more than 32 bits, RFC 3492's overflow with the integers of its sample
// code. In sorted order, the code points before one's position not yet encoded are those above it.
bool append_punycode(const std::vector<char32_t>& label, PunycodeWork& work, std::string& out) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  static constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t count = label.size();
  out += "xn--";
  std::vector<std::uint64_t>& order = work.order;
  order.clear();
  for (std::size_t at = 0; at < count; ++at) {
    if (label[at] < 0x80) {
      out.push_back(static_cast<char>(label[at]));
    } else {
      order.push_back((std::uint64_t{label[at]} << 32) | at);
    }
  }
  const std::uint64_t basic = count - order.size();
  if (basic > 0) out.push_back('-');
  std::sort(order.begin(), order.end());
  // One-based: entry i counts the positions from i minus its lowest set bit, plus one, to i.
  std::vector<std::uint32_t>& tree = work.not_encoded;
  tree.assign(count + 1, 0);
  for (const std::uint64_t key : order)
    tree[(key & 0xFFFFFFFF) + 1] = 1;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::size_t parent = i + (i & (~i + 1));
    if (parent <= count) tree[parent] += tree[i];
  }
  auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  // The decoder's state as in write_punycode(): the code point n and the place after it.
  std::uint64_t n = 0x80, bias = 72, handled = basic, next = 0;
  for (const std::uint64_t key : order) {
    const std::uint64_t m = key >> 32;
    const std::size_t position = key & 0xFFFFFFFF;
    std::uint64_t above = 0;
    for (std::size_t i = position; i > 0; i &= i - 1)
      above += tree[i];
    for (std::size_t i = position + 1; i <= count; i += i & (~i + 1))
      --tree[i];
    const std::uint64_t place = position - above;
    const std::uint64_t delta = (m - n) * (handled + 1) + place - next;
    if (delta > 0xFFFFFFFF) return false;
    std::uint64_t q = delta;
    for (std::uint64_t k = kBase;; k += kBase) {
      const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (q < t) break;
      out.push_back(kDigits[t + (q - t) % (kBase - t)]);
      q = (q - t) / (kBase - t);
    }
    out.push_back(kDigits[q]);
    bias = adapt(delta, handled + 1, handled == basic);
    ++handled;
    n = m;
    next = place + 1;
  }
  return true;
}

// One domain's way through ICU and back to ASCII.
class LongWay {
 public:
  // ICU's processing of a piece of whole labels; false when ICU or a rule finds an error.
  bool add_piece(std::u16string_view piece);
  // What every label of the domain has told.
  bool bidi_domain_is_valid() const { return !right_to_left_ || bidi_rule_met_; }
  std::string& out() { return out_; }

 private:
  bool add_label(std::u16string_view text);

  std::string out_;
  std::u16string unicode_;       // a piece as ICU leaves it
  std::vector<char32_t> label_;  // a label's code points
  PunycodeWork punycode_;
  bool right_to_left_ = false;  // some label holds R, AL or AN: a Bidi domain
  bool bidi_rule_met_ = true;   // every label but empty ones meets the Bidi rule
};

bool LongWay::add_piece(std::u16string_view piece) {
  const UIDNA* idna = uts46_to_unicode();
  if (idna == nullptr) return false;
  if (piece.empty()) return true;
  // Mapped text does not grow, but for a Punycode label whose every digit gives a code point of
  // two units; text not yet mapped may grow more, and then ICU says how much it needs.
  std::size_t capacity = piece.size() * 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (unicode_.size() < capacity) unicode_.resize(capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToUnicode(idna, piece.data(), static_cast<int32_t>(piece.size()), unicode_.data(),
                            static_cast<int32_t>(unicode_.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = static_cast<std::size_t>(length);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDnsOnlyErrors) != 0) return false;
    const std::u16string_view labels(unicode_.data(), static_cast<std::size_t>(length));
    for (std::size_t start = 0;;) {
      const std::size_t dot = labels.find(u'.', start);
      const std::size_t end = dot == std::u16string_view::npos ? labels.size() : dot;
      if (!add_label(labels.substr(start, end - start))) return false;
      if (dot == std::u16string_view::npos) return true;
      out_.push_back('.');
      start = dot + 1;
    }
  }
  return false;
}

bool LongWay::add_label(std::u16string_view text) {
  // A label of ICU's Unicode form begins with "xn--" only when it was decoded from Punycode to one
  // that does; the validity criteria of UTS 46 refuse it (ICU 72 has not yet that rule).
  if (text.substr(0, 4) == u"xn--") return false;
  label_.clear();
  BidiClasses classes;
  bool ascii = true;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    U16_NEXT(text.data(), i, text.size(), c);
    label_.push_back(static_cast<char32_t>(c));
    ascii = ascii && c < 0x80;
    classes.add(u_charDirection(c));
  }
  if (!label_.empty()) {
    right_to_left_ = right_to_left_ || (classes.present & kRightToLeftClasses) != 0;
    bidi_rule_met_ = bidi_rule_met_ && meets_bidi_rule(classes);
  }
  if (!ascii) return append_punycode(label_, punycode_, out_);
  for (const char32_t c : label_)
    out_.push_back(static_cast<char>(c));
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii_icu(std::string_view domain) {
  if (domain.size() > INT32_MAX / 4) return std::nullopt;
  // UTF-16, as ICU works in it: never more units than bytes. Ill-formed UTF-8 becomes U+FFFD,
  // which ICU refuses.
  std::u16string text(domain.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, domain.data(),
                       static_cast<int32_t>(domain.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  text.resize(static_cast<std::size_t>(length));
  if (text.size() > kPieceUnits) {
    // A long domain is mapped as a whole first, as ICU would map it, so that its every label
    // separator is a "." (some code points map to one, or to text that holds one) and the pieces
    // end between labels; ICU's mapping of mapped text leaves it as it is.
    const UNormalizer2* mapping = uts46_mapping();
    if (mapping == nullptr) return std::nullopt;
    std::u16string mapped(text.size() * 2 + 16, u'\0');
    for (int attempt = 0;; ++attempt) {
      status = U_ZERO_ERROR;
      length = unorm2_normalize(mapping, text.data(), static_cast<int32_t>(text.size()),
                                mapped.data(), static_cast<int32_t>(mapped.size()), &status);
      if (status != U_BUFFER_OVERFLOW_ERROR || attempt == 1) break;
      mapped.resize(static_cast<std::size_t>(length));
    }
    if (U_FAILURE(status)) return std::nullopt;
    mapped.resize(static_cast<std::size_t>(length));
    text = std::move(mapped);
  }
  LongWay way;
  way.out().reserve(domain.size() + 16);
  for (std::size_t start = 0;;) {
    const std::size_t end = piece_end(text, start);
    if (!way.add_piece(std::u16string_view(text).substr(start, end - start))) return std::nullopt;
    if (end == text.size()) break;
    way.out().push_back('.');
    start = end + 1;
  }
  if (!way.bidi_domain_is_valid()) return std::nullopt;
  return std::move(way.out());
}

IcuAlone domain_to_ascii_icu_alone(std::string_view domain) {
  IcuAlone answer;
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return answer;
  std::string out(domain.size() * 4 + 16, '\0');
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
    answer.label_too_long = status == U_INPUT_TOO_LONG_ERROR;
    if (U_FAILURE(status) || (info.errors & ~kDnsOnlyErrors) != 0) return answer;
    out.resize(static_cast<std::size_t>(length));
    break;
  }
  // Only a label "xn--xn--..." can decode to one that begins with "xn--".
  std::string decoded(out.size() * 4 + 16, '\0');
  for (std::size_t start = 0; start <= out.size();) {
    const std::size_t dot = std::min(out.find('.', start), out.size());
    const std::string_view label = std::string_view(out).substr(start, dot - start);
    if (label.substr(0, 8) == "xn--xn--") {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length = uidna_labelToUnicodeUTF8(
          idna, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
          static_cast<int32_t>(decoded.size()), &info, &status);
      answer.decodes_to_xn = answer.decodes_to_xn || (U_SUCCESS(status) && length >= 4 &&
                                                      decoded.compare(0, 4, "xn--") == 0);
    }
    start = dot + 1;
  }
  answer.ascii = std::move(out);
  return answer;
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
