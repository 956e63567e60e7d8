#pragma once
// What /proc tells of other processes: the program a driver started, the engine's web processes
// of a running program, the processes a test marked through their environment, the signals a
// process ignores.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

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

// The processes whose environment holds `entry` ("NAME=value") as one of its variables; a zombie
// has no environment left, so only running ones.
inline std::vector<int> processes_with_environment(const std::string& entry) {
  std::vector<int> found;
  const std::string variable = '\0' + entry + '\0';
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (('\0' + read_file(process.path() / "environ")).find(variable) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Whether the process ignores the signal, as its status in /proc tells; false once it is gone.
inline bool ignores_signal(int pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

}  // namespace quorvane::testing_support
