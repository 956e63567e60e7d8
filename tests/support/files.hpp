#pragma once
// Reading back what a test, or a program it started, wrote into a file.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/eventually.hpp"

namespace quorvane::testing_support {

// The file's bytes as they stand; empty when it cannot be read (a process's /proc file once the
// process is gone, say).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole numbers (process ids, mostly) that a program wrote into `file`, once the file holds
// any, waiting at most `limit`; empty when none came. The programs write such a file with one
// echo, or aside and then renamed, so it is whole once it is not empty.
inline std::vector<int> numbers_in(const std::filesystem::path& file,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  eventually(
      [&] {
        std::error_code missing;
        const auto size = std::filesystem::file_size(file, missing);
        return !missing && size > 0;
      },
      limit);
  std::vector<int> numbers;
  std::ifstream in(file);
  for (int number; in >> number;)
    numbers.push_back(number);
  return numbers;
}

}  // namespace quorvane::testing_support
