#pragma once
// A private directory for one test, removed at its end, with small helpers to fill it.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::testing_support {

// Whether the process runs (a zombie or a vanished process does not).
inline bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const char state = line.at(line.rfind(')') + 2);
  return state != 'Z' && state != 'X';
}

// A new private directory in the temporary folder.
inline std::filesystem::path new_scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return pattern;
}

class Scratch {
 public:
  Scratch() : path_(new_scratch_directory()) {}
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

// A private directory shared by a death test and its child. The child runs the test body again
// from its start and finds the directory its parent made through the environment variable
// `variable`. The parent removes it at the end of the test; the child never does, as it ends
// without unwinding, however it ends.
class SharedScratch {
 public:
  explicit SharedScratch(const char* variable) : variable_(variable) {
    if (const char* made = std::getenv(variable)) {
      path_ = made;
      return;
    }
    path_ = new_scratch_directory();
    made_here_ = true;
    ::setenv(variable, path_.c_str(), 1);
  }
  ~SharedScratch() {
    if (!made_here_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::unsetenv(variable_.c_str());  // a later test of the process makes one of its own
  }
  SharedScratch(const SharedScratch&) = delete;
  SharedScratch& operator=(const SharedScratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::string variable_;
  std::filesystem::path path_;
  bool made_here_ = false;
};

}  // namespace quorvane::testing_support
