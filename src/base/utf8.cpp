/*
 * Classifies and repairs UTF-8 by following the table of well-formed sequences. sequence_length
 * accepts one complete character at a position, invalid_length measures how much of a broken one
 * to replace, and decode_at turns an accepted sequence into its code point. Validation, lossy
 * repair and the check for bytes cut mid-character all walk the text with sequence_length. The
 * White_Space helpers walk it with for_each_scalar, which never stops on bad bytes, and they
 * return views into the caller's text, so those views live only as long as that text does.
 */
#include "base/utf8.hpp"

namespace quorvane::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at text[i], or 0 when none starts there.
// Follows the table of well-formed byte sequences of the Unicode Standard (3.9, table 3-7).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = text.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  // The second byte's range is what excludes overlong forms and surrogates: after E0 it must be
  // A0..BF, after ED 80..9F, after F0 90..BF, and after F4 80..8F, which stops at U+10FFFF. C0,
  // C1, F5..FF and lone continuation bytes fall through to 0, as does any sequence cut short by
  // the end of the text.
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence at text[i] (at least 1): the bytes that
// could still have begun a well-formed sequence are replaced together, as one U+FFFD.
std::size_t invalid_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = text.size() - i;
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Example: E2 82 41 gives 2, so E2 82 become one U+FFFD and 41 stays. ED A0 80 gives 1, because
  // A0 is outside ED's 80..9F, and each of the three bytes is then replaced on its own.
  std::size_t k = 1;
  if (k < left && byte(i + k) >= lo && byte(i + k) <= hi) {
    ++k;
    while (k <= need && k < left && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF)
      ++k;
  }
  return k;
}

// Precondition: len is what sequence_length accepted at i, so the bytes exist and the masks strip
// the lead's marker bits. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t whole_characters(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) break;
    i += len;
  }
  if (i == bytes.size()) return i;
  // What is left is well-formed so far only when it begins a character that the bytes end in
  // the middle of.
  const auto lead = static_cast<unsigned char>(bytes[i]);
  const bool could_begin = lead >= 0xC2 && lead <= 0xF4;
  // Example: 61 E2 82 stops at 1, and the tail E2 82 is exactly invalid_length long, so 1 is
  // returned and the caller keeps E2 82 for the next piece. 61 E2 41 gives npos, because the
  // tail's maximal prefix ends before the text does.
  if (!could_begin || invalid_length(bytes, i) != bytes.size() - i) return std::string_view::npos;
  return i;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Calls f(start, length, code point) for each scalar value of a valid text.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    if (len == 0) len = 1;  // not valid UTF-8: step over the byte, never a space
    f(i, len,
      len == 1 && static_cast<unsigned char>(text[i]) >= 0x80 ? kReplacement
                                                              : decode_at(text, i, len));
    i += len;
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  // begin stays at text.size() until the first non-space scalar is seen. An empty or
  // all-White_Space text keeps begin >= end and yields an empty view that does not point into
  // text.
  std::size_t begin = text.size(), end = 0;
  for_each_scalar(text, [&](std::size_t at, std::size_t len, char32_t c) {
    if (is_white_space(c)) return;
    if (begin == text.size()) begin = at;
    end = at + len;
  });
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for_each_scalar(text, [&](std::size_t at, std::size_t, char32_t c) {
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  });
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view last_scalars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  // Each step moves back to the previous lead byte by skipping continuation bytes (10xxxxxx).
  // Example: 61 C3 A9 with count 1 stops at C3 and returns the two bytes of U+00E9. A count of 0
  // returns an empty view at the end.
  for (std::size_t seen = 0; start > 0 && seen < count; ++seen) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
  }
  return text.substr(start);
}

}  // namespace quorvane::utf8
