// Any request path gets an answer: a file of the table, or the page with its policy header and
// no placeholder left in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/app_config.hpp"
#include "config/interface_files.hpp"

using namespace quorvane::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InterfaceFileTable table = embedded_interface_files();
  static const ContentSecurityPolicy policy = app_context(table)->config.security.csp;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  ServedFile served = serve_interface_file(table, policy, path);
  if (served.body.empty()) std::abort();
  if (served.content_type == "text/html") {
    if (!served.content_security_policy) std::abort();
    if (served.body.find(style_nonce_placeholder) != std::string::npos) std::abort();
  } else if (served.content_security_policy) {
    std::abort();
  }
  return 0;
}
