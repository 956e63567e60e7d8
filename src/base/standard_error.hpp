#pragma once
// Writing to the process's standard error.

#include <string_view>

namespace quorvane {

// Writes `text` whole, in one write when the system takes it so, so that it is not interleaved
// with what other threads write; a write that fails is dropped.
void write_to_stderr(std::string_view text);

}  // namespace quorvane
