#pragma once
// Runs a command line through the shell and gives its standard output (tests driving real
// clients such as curl).

#include <cstdio>
#include <string>

namespace quorvane::testing {

inline std::string run_command_line(const std::string& command_line) {
  std::string out;
  if (FILE* pipe = ::popen(command_line.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace quorvane::testing
