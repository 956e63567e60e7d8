#pragma once
// Pieces shared by the URL parser's files: byte classes, the writer of a Url's buffer, and the
// parser's two paths. Not part of the interface.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "url/url.hpp"

namespace quorvane::url::detail {

// One bit per EncodeSet for every byte.
// https://url.spec.whatwg.org/#percent-encoded-bytes
inline constexpr std::array<std::uint8_t, 256> kEncodeSets = [] {
  std::array<std::uint8_t, 256> table{};
  auto add = [&](EncodeSet set, std::string_view bytes) {
    for (char c : bytes)
      table[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(set);
  };
  // https://url.spec.whatwg.org/#c0-control-percent-encode-set, part of every other set
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) table[c] = 0xFF;  // C0 controls and everything past "~"
  }
  // https://url.spec.whatwg.org/#fragment-percent-encode-set
  add(EncodeSet::fragment, " \"<>`");
  // https://url.spec.whatwg.org/#query-percent-encode-set
  add(EncodeSet::query, " \"#<>");
  // https://url.spec.whatwg.org/#special-query-percent-encode-set
  add(EncodeSet::special_query, " \"#<>'");
  // https://url.spec.whatwg.org/#path-percent-encode-set, and the sets that contain it
  for (EncodeSet set :
       {EncodeSet::path, EncodeSet::userinfo, EncodeSet::component, EncodeSet::form_urlencoded}) {
    add(set, " \"#<>?^`{}");
  }
  // https://url.spec.whatwg.org/#userinfo-percent-encode-set
  for (EncodeSet set : {EncodeSet::userinfo, EncodeSet::component, EncodeSet::form_urlencoded}) {
    add(set, "/:;=@[\\]^|");
  }
  // https://url.spec.whatwg.org/#component-percent-encode-set
  for (EncodeSet set : {EncodeSet::component, EncodeSet::form_urlencoded})
    add(set, "$%&+,");
  // https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
  add(EncodeSet::form_urlencoded, "!'()~");
  return table;
}();

constexpr bool in_set(unsigned char c, EncodeSet set) {
  return (kEncodeSets[c] >> static_cast<int>(set)) & 1u;
}

// https://url.spec.whatwg.org/#percent-encode
inline void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

// Appends each byte as "%XX", a few dozen at a time.
inline void append_percent_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char escapes[96];
  std::size_t length = 0;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    escapes[length] = '%';
    escapes[length + 1] = kHex[b >> 4];
    escapes[length + 2] = kHex[b & 0xF];
    length += 3;
    if (length == sizeof escapes) {
      out.append(escapes, length);
      length = 0;
    }
  }
  out.append(escapes, length);
}

// Appends one byte of UTF-8 text, percent-encoded when it belongs to the set.
inline void append_encoded(std::string& out, char c, EncodeSet set) {
  if (in_set(static_cast<unsigned char>(c), set)) {
    append_percent_byte(out, static_cast<unsigned char>(c));
  } else {
    out.push_back(c);
  }
}

// The value of each byte as a hexadecimal digit, -1 when it is not one.
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                      : std::int8_t{-1};
  }
  return table;
}();

inline int hex_value(char c) {
  return kHexValues[static_cast<unsigned char>(c)];
}

inline bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// https://url.spec.whatwg.org/#default-port
constexpr std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

inline bool is_dot_2e(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
inline bool is_single_dot_segment(std::string_view s) {
  return s == "." || is_dot_2e(s);
}

// https://url.spec.whatwg.org/#double-dot-path-segment
inline bool is_double_dot_segment(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) {
    return (s[0] == '.' && is_dot_2e(s.substr(1))) || (is_dot_2e(s.substr(0, 3)) && s[3] == '.');
  }
  return s.size() == 6 && is_dot_2e(s.substr(0, 3)) && is_dot_2e(s.substr(3));
}

// Writes a URL's serialisation into the one buffer of a Url, component after component in the
// serialiser's order (https://url.spec.whatwg.org/#concept-url-serializer), and notes where each
// one lies. The caller appends each component's text to out() between the calls that mark it.
class UrlWriter {
 public:
  explicit UrlWriter(std::size_t capacity) { url_.href_.reserve(capacity); }

  std::string& out() { return url_.href_; }

  void end_scheme() {
    url_.scheme_end_ = out().size();
    out().push_back(':');
  }
  // "//": a host follows, after the userinfo when there is one.
  void start_authority() {
    out().append("//");
    url_.has_host_ = true;
    url_.username_end_ = url_.host_start_ = out().size();
  }
  void end_username() { url_.username_end_ = out().size(); }
  // After the username and the ":" and password, if any.
  void end_userinfo() {
    out().push_back('@');
    url_.host_start_ = out().size();
  }
  // After the host: the port, unless it is absent (the scheme's default).
  void end_host(std::optional<std::uint16_t> port) {
    url_.host_end_ = out().size();
    url_.port_ = port;
    if (port) {
      char digits[5];
      const auto end = std::to_chars(digits, digits + sizeof digits, *port).ptr;
      out().push_back(':');
      out().append(digits, end);
    }
  }
  void start_path() { url_.path_start_ = out().size(); }
  void start_query() {
    url_.query_start_ = out().size();
    out().push_back('?');
  }
  void start_fragment() {
    url_.fragment_start_ = out().size();
    out().push_back('#');
  }

  // What the state machine takes from a base URL: its scheme; or also its userinfo, host and
  // port; or also its path; or also its query.
  enum class FromBase : std::uint8_t { scheme, authority, path, query };

  // Replaces what was written with the base's components up to `upto`.
  void copy_base(const Url& base, FromBase upto) {
    std::string& text = out();
    url_.scheme_end_ = base.scheme_end_;
    url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.path_start_ = 0;
    url_.query_start_ = url_.fragment_start_ = Url::kNone;
    url_.port_.reset();
    url_.has_host_ = false;
    if (upto == FromBase::scheme) {
      text.assign(base.href_, 0, base.scheme_end_ + 1);
      return;
    }
    // Without a host, the "/." that may stand before the path is left out: finish() puts it back
    // when the path needs it.
    const std::size_t prefix = base.has_host_ ? base.path_start_ : base.scheme_end_ + 1;
    text.assign(base.href_, 0, prefix);
    url_.username_end_ = base.username_end_;
    url_.host_start_ = base.host_start_;
    url_.host_end_ = base.host_end_;
    url_.port_ = base.port_;
    url_.has_host_ = base.has_host_;
    url_.path_start_ = prefix;
    if (upto == FromBase::authority) return;
    std::size_t end = base.query_start_ != Url::kNone      ? base.query_start_
                      : base.fragment_start_ != Url::kNone ? base.fragment_start_
                                                           : base.href_.size();
    if (upto == FromBase::query && base.query_start_ != Url::kNone) {
      url_.query_start_ = prefix + (base.query_start_ - base.path_start_);
      end = base.fragment_start_ != Url::kNone ? base.fragment_start_ : base.href_.size();
    }
    text.append(base.href_, base.path_start_, end - base.path_start_);
  }

  std::string_view scheme() const { return url_.scheme(); }
  std::size_t path_start() const { return url_.path_start_; }

  Url finish(bool opaque_path) && {
    url_.opaque_path_ = opaque_path;
    // https://url.spec.whatwg.org/#url-serializing: without a host, a path that starts with an
    // empty segment is written after "/." so that it does not read as a host.
    const std::string_view path = std::string_view(url_.href_).substr(url_.path_start_);
    if (!url_.has_host_ && !opaque_path && path.starts_with("//")) {
      url_.href_.insert(url_.path_start_, "/.");
      url_.path_start_ += 2;
      if (url_.query_start_ != Url::kNone) url_.query_start_ += 2;
      if (url_.fragment_start_ != Url::kNone) url_.fragment_start_ += 2;
    }
    return std::move(url_);
  }

 private:
  Url url_;
};

// The parser's two paths; parse() tries the fast one first.
//
// The fast path takes the common addresses (see url_fast_path.cpp) in one pass and declines
// everything else with std::nullopt. What it takes it parses as the state machine does, with or
// without a base: those addresses never look at one.
std::optional<Url> parse_fast_path(std::string_view input);
// The whole parser (https://url.spec.whatwg.org/#concept-basic-url-parser): std::nullopt is
// failure.
std::optional<Url> parse_with_state_machine(std::string_view input, const Url* base);

// The host parser (https://url.spec.whatwg.org/#concept-host-parser) with the host serializer,
// for valid UTF-8 input: appends the serialised host to `out`, or gives false when the host is
// invalid (`out` then holds anything after its former end).
bool append_host(std::string_view input, bool is_opaque, std::string& out);

}  // namespace quorvane::url::detail
