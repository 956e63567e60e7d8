/*
 * Prints a misused Result's fault to standard error, with the failure's text when given, then
 * aborts the process.
 */
#include "base/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane::detail {

void misused_result(const char* what, const std::string* error) {
  if (error)
    std::fprintf(stderr, "quorvane: %s (its error: %s)\n", what, error->c_str());
  else
    std::fprintf(stderr, "quorvane: %s\n", what);
  std::abort();
}

}  // namespace quorvane::detail
