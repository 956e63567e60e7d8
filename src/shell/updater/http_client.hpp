#pragma once
// The updater's HTTP GET: HTTPS everywhere, plain HTTP only to this computer. It speaks HTTP/1.1
// over GIO's sockets and TLS, which the web view has loaded already, and reads each answer's
// framing itself, so that an answer cut short is never taken as whole: libsoup 3.2 reads a body
// whose connection closes to that end whatever its Content-Length says, and takes chunks that
// stop where a chunk ends as the body's end. libsoup still parses the status line and headers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell::updater {

// How large and how slow an answer may be; connecting and redirects count towards the times.
struct HttpLimits {
  std::size_t max_body = 0;
  // A request that makes no progress for this long, connecting included, is given up.
  std::chrono::seconds stall_timeout{60};
  // The whole answer must have come within this time; no limit when zero.
  std::chrono::milliseconds time_limit{0};
  // Given up when fewer than `floor_bytes` bytes of the body come within any `floor_window`
  // (watched in steps of a twelfth of it); no floor when zero.
  std::uint64_t floor_bytes = 0;
  std::chrono::milliseconds floor_window{0};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Whether the updater may fetch this address: https, or http to a loopback address.
Result<void> check_address(std::string_view url);

// GETs `url` with the given Accept header, following redirects to https addresses only. Fails
// when the address is not allowed, nothing answers, the body is larger than allowed, or the
// answer ends before its framing does (fewer bytes than its Content-Length, or chunks without
// the last, empty one); any status is a response.
Result<HttpResponse> http_get(std::string_view url, std::string_view accept,
                              const HttpLimits& limits);

}  // namespace quorvane::shell::updater
