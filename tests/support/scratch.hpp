#pragma once
// A private directory for one test, removed at its end, with small helpers to fill it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvane::testing_support {

// Whether the process runs (a zombie or a vanished process does not).
inline bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const char state = line.at(line.rfind(')') + 2);
  return state != 'Z' && state != 'X';
}

class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file (its folders made as needed) with the given permission bits.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text,
                              std::filesystem::perms mode = std::filesystem::perms(0755)) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::permissions(file, mode);
    return file;
  }
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text,
                              int mode) const {
    return write(relative, text, std::filesystem::perms(mode));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing_support
