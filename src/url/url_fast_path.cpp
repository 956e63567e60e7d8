// The URL parser's fast path: most addresses met in practice look like
// "https://www.example.com/a/b.html?x=1#top": a special scheme other than "file", "//", a plain
// domain, maybe a port, and printable ASCII throughout. Those are read once and written straight
// into the Url's buffer; so are hosts outside ASCII that domain to ASCII's short way takes. The
// fast path declines (std::nullopt) everything else and everything that might fail: other schemes,
// user info, IP addresses, percent-encoded hosts, backslashes, dot segments, spaces, tabs, newlines
// and other bytes outside ASCII all go to the state machine.
//
// An input that starts with a special scheme and "//" reaches the authority the same way with a
// base or without one (https://url.spec.whatwg.org/#special-relative-or-authority-state), so the
// base plays no part here.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "url/url_detail.hpp"
#include "url/url_idna.hpp"

namespace quorvane::url::detail {
namespace {

// The special schemes the fast path takes, lower case.
constexpr std::array<std::string_view, 5> kSchemes = {"http", "https", "ws", "wss", "ftp"};

// The scheme (lower case) when the input starts with one of kSchemes in any case and "://";
// "" otherwise.
std::string_view leading_scheme(std::string_view input) {
  for (std::string_view scheme : kSchemes) {
    if (input.size() <= scheme.size() + 3 || input.substr(scheme.size(), 3) != "://") continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      same = same && ascii_lower(input[i]) == scheme[i];
    if (same) return scheme;
  }
  return {};
}

// What the fast path does with a byte of a host: bits, so that the bytes a host may hold cost one
// branch each. keep, lower and outside are taken; end and decline stop the host.
struct HostByte {
  static constexpr std::uint8_t keep = 0, lower = 1, outside = 2, end = 4, decline = 8;
};

constexpr std::array<std::uint8_t, 256> kHostBytes = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(HostByte::decline);  // everything outside printable ASCII declines
  for (int c = 0x21; c < 0x7F; ++c)
    table[c] = HostByte::keep;
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = HostByte::lower;
  // The forbidden domain code points (https://url.spec.whatwg.org/#forbidden-domain-code-point):
  // "[" starts an IPv6 address, "@" ends user info and "%" would be decoded first.
  for (char c : std::string_view("%<>@[\\]^|"))
    table[static_cast<unsigned char>(c)] = HostByte::decline;
  for (char c : std::string_view(":/?#"))
    table[static_cast<unsigned char>(c)] = HostByte::end;
  for (int c = 0x80; c < 0x100; ++c)
    table[c] = HostByte::outside;
  return table;
}();

// True when the host may be an IPv4 address: its last label, without one final ".", starts with a
// digit (https://url.spec.whatwg.org/#ends-in-a-number-checker needs one to say yes).
bool may_be_ipv4(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !last.empty() && is_ascii_digit(last.front());
}

// True when a label of the host starts with "xn--" in any case: the domain parser checks those.
bool has_punycode_label(std::string_view host) {
  for (std::size_t at = host.find("--", 2); at != std::string_view::npos;
       at = host.find("--", at + 1)) {
    if ((at == 2 || host[at - 3] == '.') && (host[at - 2] | 0x20) == 'x' &&
        (host[at - 1] | 0x20) == 'n') {
      return true;
    }
  }
  return false;
}

bool is_dot_segment(std::string_view segment) {
  return is_single_dot_segment(segment) || is_double_dot_segment(segment);
}

// What the fast path does with a byte of a path.
enum class PathByte : std::uint8_t { copy, slash, end, encode, decline };

constexpr std::array<PathByte, 256> kPathBytes = [] {
  std::array<PathByte, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c <= 0x20 || c >= 0x7F) {
      table[c] = PathByte::decline;
    } else if (in_set(static_cast<unsigned char>(c), EncodeSet::path)) {
      table[c] = PathByte::encode;
    }
  }
  table['/'] = PathByte::slash;
  table['?'] = table['#'] = PathByte::end;
  table['\\'] = PathByte::decline;  // a slash in special URLs: the state machine's
  return table;
}();

// Appends the path, from the "/" at `i` up to the query, the fragment or the end, with the bytes
// of the path percent-encode set encoded, and moves `i` past it. False when the state machine
// has to take it: at a dot segment, a backslash or a byte outside printable ASCII.
bool append_path(std::string_view input, std::size_t& i, std::string& out) {
  const std::size_t n = input.size();
  std::size_t run = i;          // the first byte not yet copied
  std::size_t segment = i + 1;  // the first byte of the current segment
  for (++i; i < n; ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    const PathByte kind = kPathBytes[b];
    if (kind == PathByte::copy) continue;
    if (kind == PathByte::end) break;
    if (kind == PathByte::decline) return false;
    if (kind == PathByte::slash) {
      if (is_dot_segment(input.substr(segment, i - segment))) return false;
      segment = i + 1;
    } else {
      out.append(input, run, i - run);
      append_percent_byte(out, b);
      run = i + 1;
    }
  }
  if (is_dot_segment(input.substr(segment, i - segment))) return false;
  out.append(input, run, i - run);
  return true;
}

// Appends text of printable ASCII with the bytes of the set percent-encoded; false at a byte
// outside printable ASCII. Every set used here holds the space and everything outside.
bool append_printable(std::string_view text, EncodeSet set, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!in_set(b, set)) continue;
    if (b <= 0x20 || b >= 0x7F) return false;
    out.append(text.substr(run, i - run));
    append_percent_byte(out, b);
    run = i + 1;
  }
  out.append(text.substr(run));
  return true;
}

}  // namespace

std::optional<Url> parse_fast_path(std::string_view input) {
  const std::string_view scheme = leading_scheme(input);
  if (scheme.empty()) return std::nullopt;
  const std::size_t n = input.size();
  std::size_t i = scheme.size() + 3;

  // The host: an ASCII domain is only lower-cased
  // (https://url.spec.whatwg.org/#concept-domain-to-ascii). It is looked at before anything is
  // written, so that declining costs little.
  const std::size_t host_start = i;
  unsigned seen = 0;
  for (; i < n; ++i) {
    const std::uint8_t kind = kHostBytes[static_cast<unsigned char>(input[i])];
    if (kind >= HostByte::end) {
      if (kind == HostByte::end) break;
      return std::nullopt;
    }
    seen |= kind;
  }
  const bool upper = (seen & HostByte::lower) != 0, outside = (seen & HostByte::outside) != 0;
  const std::string_view input_host = input.substr(host_start, i - host_start);
  if (input_host.empty() || may_be_ipv4(input_host) || has_punycode_label(input_host))
    return std::nullopt;

  // At most one byte more ("/" for an empty path) unless encoding or Punycode makes more.
  UrlWriter writer(n + 1 + (outside ? input_host.size() : 0));
  std::string& out = writer.out();
  out += scheme;
  writer.end_scheme();
  writer.start_authority();
  const std::size_t host_at = out.size();
  // Outside ASCII, the last label is a Punycode one or the same ASCII as before: what may_be_ipv4
  // looked at still holds.
  if (outside) {
    if (!append_domain_to_ascii_fast(input_host, out)) return std::nullopt;
  } else {
    out.append(input_host);
  }
  if (upper && !outside) {
    for (std::size_t k = host_at; k < out.size(); ++k)
      out[k] = ascii_lower(out[k]);
  }

  // https://url.spec.whatwg.org/#port-state
  std::optional<std::uint16_t> port;
  if (i < n && input[i] == ':') {
    std::uint32_t value = 0;
    bool digits = false;
    for (++i; i < n && input[i] != '/' && input[i] != '?' && input[i] != '#'; ++i) {
      if (!is_ascii_digit(input[i])) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(input[i] - '0');
      if (value > 65535) return std::nullopt;
      digits = true;
    }
    if (digits && value != default_port_of(scheme)) port = static_cast<std::uint16_t>(value);
  }
  writer.end_host(port);

  // https://url.spec.whatwg.org/#path-state: a special URL's path has at least one segment.
  writer.start_path();
  if (i < n && input[i] == '/') {
    if (!append_path(input, i, out)) return std::nullopt;
  } else {
    out.push_back('/');
  }

  // https://url.spec.whatwg.org/#query-state
  if (i < n && input[i] == '?') {
    const std::size_t query_end = std::min(input.find('#', i), n);
    writer.start_query();
    if (!append_printable(input.substr(i + 1, query_end - i - 1), EncodeSet::special_query, out))
      return std::nullopt;
    i = query_end;
  }
  // https://url.spec.whatwg.org/#fragment-state
  if (i < n) {
    writer.start_fragment();
    if (!append_printable(input.substr(i + 1), EncodeSet::fragment, out)) return std::nullopt;
  }
  return std::move(writer).finish(false);
}

}  // namespace quorvane::url::detail
