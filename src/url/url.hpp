#pragma once
// Web addresses as browsers read them (https://url.spec.whatwg.org/): parsing (with an optional
// base), the normalised serialisation, and the form-encoded pairs of a query.
//
// Parsing never throws on bad input: an address that browsers would refuse gives std::nullopt.
// Input is read as UTF-8; invalid sequences count as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::url {

namespace detail {
class UrlWriter;
}

// A parsed URL, kept as its serialisation (href) with the place of each component in it. The
// views the accessors return live as long as the Url.
class Url {
 public:
  const std::string& href() const { return href_; }  // the whole serialisation

  std::string_view scheme() const { return view(0, scheme_end_); }  // lower case, without ":"
  std::string_view username() const;                                // percent-encoded
  std::string_view password() const;                                // percent-encoded
  // The serialised host: a lower-case ASCII domain, dotted IPv4, "[...]" IPv6, an opaque host
  // (non-special schemes) or "" (e.g. file URLs). Absent for addresses without an authority.
  std::optional<std::string_view> host() const;
  std::string_view host_text() const { return host().value_or(std::string_view()); }
  std::optional<std::uint16_t> port() const { return port_; }  // absent when the scheme's default
  // The serialised path: "/seg/seg" (every segment led by "/"; "" for no segments), or, with an
  // opaque path (e.g. "mailto:x"), the text after the scheme's ":".
  std::string_view path() const;
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::string_view> query() const;     // after "?", percent-encoded
  std::optional<std::string_view> fragment() const;  // after "#", percent-encoded
  bool special() const;                              // http, https, ws, wss, ftp or file

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class detail::UrlWriter;
  static constexpr std::size_t kNone = std::string::npos;

  std::string_view view(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  std::string href_;
  // Places in href_. Without a host the three of the authority are unused.
  std::size_t scheme_end_ = 0;    // the ":" after the scheme
  std::size_t username_end_ = 0;  // the username's end; a ":" follows when there is a password
  std::size_t host_start_ = 0, host_end_ = 0;
  std::size_t path_start_ = 0;
  std::size_t query_start_ = kNone, fragment_start_ = kNone;  // the "?" and the "#"
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// Parses `input`, resolved against `base` when given. std::nullopt when it is not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded pairs of a text (e.g. a query), decoded: "+" is a space,
// "%XX" a byte, a "%" not followed by two hexadecimal digits stays; names and values are then
// read as UTF-8 with invalid sequences replaced by U+FFFD. Empty parts between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// The decoded value of the first pair named `key` in the URL's query; none without a query or
// without such a pair.
std::optional<std::string> query_value(const Url& url, std::string_view key);

// The sets of bytes that are percent-encoded, by where the text goes.
enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Appends the text to `out`, every byte of the set (and every non-ASCII byte) as "%XX".
void percent_encode(std::string_view text, EncodeSet set, std::string& out);

// Every "%XX" as its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The host parser on its own, for a special scheme (is_opaque false) or not. Gives the serialised
// host, or std::nullopt when the host is invalid.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII as URLs use it: std::nullopt when the domain is not valid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Whether a serialised host names this computer: "localhost", "[::1]", or an IPv4 address in
// 127.0.0.0/8 (the parser writes every IPv4 address dotted, so "127.1" comes as "127.0.0.1").
bool is_loopback_host(std::string_view host);

}  // namespace quorvane::url
