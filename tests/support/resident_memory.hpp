#pragma once
// The resident memory of the test's own process, read from /proc/self/status.

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace quorvane::testing_support {

// A field of /proc/self/status in bytes: "VmRSS" (now) or "VmHWM" (the peak since the last
// reset); absent when the field is missing.
inline std::optional<std::size_t> resident_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  return std::nullopt;
}

// Starts the peak ("VmHWM") again from the memory resident now.
inline void reset_resident_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace quorvane::testing_support
