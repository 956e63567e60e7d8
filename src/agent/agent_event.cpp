#include "agent/agent_event.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::agent {
namespace {

// How many bytes each byte grows by when written inside a JSON string: one for the quotation
// mark, the backslash and the control characters with a short escape, five for "\\u00XX".
constexpr std::array<std::uint8_t, 256> kEscapeGrowth = [] {
  std::array<std::uint8_t, 256> growth{};
  for (int c = 0; c < 0x20; ++c)
    growth[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
    growth[c] = 1;
  return growth;
}();

// The byte itself, or the letter of its short escape.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> letter{};
  for (int c = 0; c < 256; ++c)
    letter[c] = static_cast<char>(c);
  letter['\b'] = 'b';
  letter['\f'] = 'f';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['\t'] = 't';
  return letter;
}();

#if defined(__SSE2__)
// The bytes of a 16-byte block that need an escape (bit i for byte i), and those that need the
// long "\\u00XX" form.
struct SpecialBytes {
  unsigned any;
  unsigned control;
};
SpecialBytes special_bytes(const char* block) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  // Unsigned "below 0x20": the minimum with 0x1F equals the byte exactly when it is at most 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const auto any = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  return {any, static_cast<unsigned>(_mm_movemask_epi8(control))};
}
#endif

// How many bytes the text grows by when written inside a JSON string.
std::size_t escape_growth(std::string_view text) {
  std::size_t growth = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const SpecialBytes special = special_bytes(text.data() + i);
    if (!special.any) continue;
    // A short escape adds one byte; most control characters add five.
    for (unsigned mask = special.any; mask; mask &= mask - 1)
      growth += kEscapeGrowth[static_cast<unsigned char>(
          text[i + static_cast<std::size_t>(__builtin_ctz(mask))])];
  }
#endif
  for (; i < text.size(); ++i)
    growth += kEscapeGrowth[static_cast<unsigned char>(text[i])];
  return growth;
}

// Writes one byte that needs an escape and gives the end.
char* write_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  p[0] = '\\';
  if (kEscapeGrowth[c] == 5) {
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = kHex[c >> 4];
    p[5] = kHex[c & 0xF];
    return p + 6;
  }
  p[1] = kEscapeLetter[c];
  return p + 2;
}

// Writes the text as a JSON string of valid UTF-8 (the quotation mark, the backslash and control
// characters escaped, everything else as it is) and gives the end. `growth` is escape_growth's.
// The destination must have 16 bytes to spare past the end: blocks are copied whole, and only
// their plain prefix is kept.
char* write_json_string(char* p, std::string_view text, std::size_t growth) {
  *p++ = '"';
  if (growth == 0) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    std::size_t i = 0;
#if defined(__SSE2__)
    while (i + 16 <= text.size()) {
      const SpecialBytes special = special_bytes(text.data() + i);
      std::memcpy(p, text.data() + i, 16);
      if (!special.any) {
        p += 16;
        i += 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(__builtin_ctz(special.any));
      p = write_escape(p + plain, static_cast<unsigned char>(text[i + plain]));
      i += plain + 1;
    }
#endif
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (kEscapeGrowth[c] == 0) {
        *p++ = static_cast<char>(c);
      } else {
        p = write_escape(p, c);
      }
    }
  }
  *p++ = '"';
  return p;
}

constexpr std::size_t kSpare = 16;

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t growth = escape_growth(text);
  const std::size_t start = out.size();
  const std::size_t size = text.size() + growth + 2;
  out.resize(start + size + kSpare);
  write_json_string(out.data() + start, text, growth);
  out.resize(start + size);
}

}  // namespace

std::string line_event_json(std::string_view text) {
  // Sized once: one allocation per line.
  static constexpr std::string_view kHead = R"({"type":"line","text":)";
  const std::size_t growth = escape_growth(text);
  const std::size_t size = kHead.size() + text.size() + growth + 3;
  std::string out(size + kSpare, '\0');
  std::memcpy(out.data(), kHead.data(), kHead.size());
  char* end = write_json_string(out.data() + kHead.size(), text, growth);
  *end = '}';
  out.resize(size);
  return out;
}

std::string agent_event_json(const AgentEvent& event) {
  if (const auto* line = std::get_if<LineEvent>(&event)) return line_event_json(line->text);
  const auto& exit = std::get<ExitEvent>(event);
  std::string out = R"({"type":"exit","code":)";
  out += exit.code ? std::to_string(*exit.code) : "null";
  out += R"(,"errors":)";
  append_json_string(out, exit.errors);
  out += '}';
  return out;
}

Result<void> send_agent_event(shell::Channel& channel, const AgentEvent& event) {
  return channel.send(agent_event_json(event));
}

}  // namespace quorvane::agent
