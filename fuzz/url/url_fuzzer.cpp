// Arbitrary bytes as an address, alone or against a base (the first line, when the first byte is
// odd). Any parsed address must serialise to a text that parses back to the same serialisation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

void check_round_trip(const quorvane::url::Url& url) {
  const std::string href = url.href();
  const auto again = quorvane::url::parse(href);
  if (!again || again->href() != href) std::abort();
  if (url.port && url.port == quorvane::url::default_port(url.scheme)) std::abort();
  (void)quorvane::url::query_value(url, "code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (const auto url = quorvane::url::parse(bytes)) check_round_trip(*url);
    return 0;
  }
  const std::size_t newline = bytes.find('\n');
  const std::string_view base_text = bytes.substr(0, newline);
  const std::string_view input =
      newline == std::string_view::npos ? std::string_view{} : bytes.substr(newline + 1);
  const auto base = quorvane::url::parse(base_text);
  if (!base) return 0;
  check_round_trip(*base);
  if (const auto url = quorvane::url::parse(input, &*base)) check_round_trip(*url);
  return 0;
}
