// Arbitrary bytes as a browser's request: read in chunks the way a connection delivers them,
// then the target picked out and judged. Nothing may crash, and no more than the limit is kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/redirect.hpp"

using quorvane::oauth::RequestHead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the rest is split into reads of 1 to 1024 bytes.
  std::uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  RequestHead head;
  std::size_t offered = 0;
  while (head.wants_more()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk =
        std::min<std::size_t>(1 + (seed >> 16) % RequestHead::kChunk, input.size() - offered);
    head.take(input.substr(offered, chunk));  // an empty chunk: the sending side closed
    offered += chunk;
    if (head.bytes().size() > RequestHead::kLimit) std::abort();
  }
  const std::string_view kept = head.bytes();
  // What is kept is exactly the start of what came.
  if (kept != input.substr(0, kept.size())) std::abort();

  if (auto target = quorvane::oauth::request_target(kept)) {
    if (target->empty()) std::abort();
    (void)quorvane::oauth::judge_target(*target);
  }
  return 0;
}
