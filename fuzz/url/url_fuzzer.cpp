// Arbitrary bytes as an address, alone or against a base (the first line, when the first byte is
// odd). Any parsed address must serialise to a text that parses back to the same serialisation,
// with everything outside printable ASCII encoded and a well-formed host. Whatever the parser's
// fast path takes, its state machine must parse to the same URL. For the bytes as a domain, and
// the host of the address: whatever the short way of domain to ASCII takes, the long way gives the
// same; and the long way gives what ICU alone gives for the whole domain, but where today's rules
// of UTS 46 differ from ICU 72's on purpose (a label that decodes to one beginning with "xn--" is
// an error; a label too long for ICU's Punycode encoder is not, and then ICU has no answer).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "url/url_detail.hpp"
#include "url/url_idna.hpp"

namespace {

// A domain of a special address is lower-case ASCII without the bytes domains may not hold.
bool valid_special_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || (c >= 'A' && c <= 'Z') ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void check(const quorvane::url::Url& url) {
  const std::string href = url.href();
  const auto again = quorvane::url::parse(href);
  if (!again || again->href() != href) std::abort();
  if (url.port() && url.port() == quorvane::url::default_port(url.scheme())) std::abort();
  // Everything outside printable ASCII is percent-encoded.
  for (char c : href) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
  }
  if (url.special() && !valid_special_host(url.host_text())) std::abort();
  if (url.special() && url.scheme() != "file" && url.host_text().empty()) std::abort();
  (void)quorvane::url::query_value(url, "code");
}

void check_fast_path(std::string_view input, const quorvane::url::Url* base) {
  const auto fast = quorvane::url::detail::parse_fast_path(input);
  if (!fast) return;
  const auto full = quorvane::url::detail::parse_with_state_machine(input, base);
  if (!full || *full != *fast) std::abort();
}

void check_domain(std::string_view domain) {
  namespace detail = quorvane::url::detail;
  const auto fast = detail::domain_to_ascii_fast(domain);
  const auto long_way = detail::domain_to_ascii_icu(domain);
  if (fast && fast != long_way) std::abort();
  const detail::IcuAlone icu = detail::domain_to_ascii_icu_alone(domain);
  if (icu.label_too_long) return;
  if (long_way != (icu.decodes_to_xn ? std::nullopt : icu.ascii)) std::abort();
}

// The bytes as a domain, and what stands where an address's host would: after "//" and any "@",
// up to the port, path, query or fragment, percent-decoded.
void check_domains(std::string_view bytes) {
  check_domain(bytes);
  const std::size_t slashes = bytes.find("//");
  if (slashes == std::string_view::npos) return;
  std::string_view host = bytes.substr(slashes + 2);
  host = host.substr(0, host.find_first_of("/\\?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  host = host.substr(0, host.rfind(':'));
  check_domain(quorvane::url::percent_decode(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_domains(bytes);
  if ((data[0] & 1) == 0) {
    check_fast_path(bytes, nullptr);
    if (const auto url = quorvane::url::parse(bytes)) check(*url);
    return 0;
  }
  const std::size_t newline = bytes.find('\n');
  const std::string_view base_text = bytes.substr(0, newline);
  const std::string_view input =
      newline == std::string_view::npos ? std::string_view{} : bytes.substr(newline + 1);
  const auto base = quorvane::url::parse(base_text);
  if (!base) return 0;
  check(*base);
  check_fast_path(input, &*base);
  if (const auto url = quorvane::url::parse(input, &*base)) check(*url);
  return 0;
}
