#pragma once
// Finding a program's children from /proc: the program a driver started, the engine's web
// processes of a running program.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::testing_support {

// The running children of `parent`.
inline std::vector<int> children_of(int parent) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // After the command's closing parenthesis: the state, then the parent's id.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != 'Z' && state != 'X')
      found.push_back(std::stoi(name));
  }
  return found;
}

// The running children of `host` whose program is WebKitWebProcess (the engine starts them
// itself, so they are the host's own children).
inline std::vector<int> web_processes(int host) {
  std::vector<int> found;
  for (int child : children_of(host)) {
    std::error_code unreadable;
    const auto program =
        std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable);
    if (!unreadable && program.filename() == "WebKitWebProcess") found.push_back(child);
  }
  return found;
}

}  // namespace quorvane::testing_support
