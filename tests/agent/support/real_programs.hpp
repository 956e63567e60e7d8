#pragma once
// The real Claude Code and Codex, installed from the npm registry into a folder of the tests'
// own, for the tests that need the outside programs themselves.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "agent/search_path.hpp"
#include "base/child_process.hpp"
#include "support/tasks.hpp"

namespace quorvane::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::find_program;

// The versions tried with this host; both run without network and without a sign-in.
constexpr const char* kPackages[] = {"@anthropic-ai/claude-code@2.1.349", "@openai/codex@0.177.3"};

// A new folder for Codex's state and the like, outside the system's temporary folder "/tmp"
// (Codex warns on every run when CODEX_HOME lies there): under HOME (the test desktop's lives in
// /var/tmp), or /var/tmp when HOME is itself in /tmp. The build folder may be anywhere.
inline fs::path scratch_outside_tmp(const std::string& name) {
  const char* home = std::getenv("HOME");
  fs::path base =
      home && *home && !std::string(home).starts_with("/tmp") ? fs::path(home) : "/var/tmp";
  std::string pattern = (base / (name + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// The programs' folder once both are installed, or why they are not. One install at a time:
// parallel test processes share the folder.
inline std::variant<fs::path, std::string> install_programs(const fs::path& prefix) {
  fs::create_directories(prefix);
  const int lock = ::open((prefix / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return std::string("cannot lock ") + prefix.string();
  const fs::path bin = prefix / "node_modules" / ".bin";
  std::string why;
  const fs::path stamp = prefix / ".installed";
  if (!fs::exists(stamp)) {
    const char* path = std::getenv("PATH");
    const auto npm = find_program("npm", path ? path : "");
    if (!npm) {
      why = "npm is not installed";
    } else {
      process::Command install;
      install.program = *npm;
      // npm runs no package's scripts; the one step Claude Code needs is run below, by name.
      install.args = {"install",   "--prefix",         prefix.string(),   "--no-audit",
                      "--no-fund", "--ignore-scripts", "--loglevel=error"};
      for (const char* package : kPackages)
        install.args.push_back(package);
      auto result = testing_support::run_to_end(process::run_and_capture(install, 10min), 11min);
      if (!result || !result->status.success())
        why = "npm could not install the agent programs: " + (result ? result->err : "timed out");
    }
    // Claude Code's own step that puts its native program (from a package of the same
    // install) in place; npm runs it only where install scripts are allowed.
    const auto node = find_program("node", path ? path : "");
    if (why.empty() && node) {
      process::Command place;
      place.program = *node;
      place.args = {"node_modules/@anthropic-ai/claude-code/install.cjs"};
      place.cwd = prefix;
      auto result = testing_support::run_to_end(process::run_and_capture(place, 5min), 6min);
      if (!result || !result->status.success())
        why = "Claude Code's native program could not be put in place: " +
              (result ? result->out + result->err : "timed out");
    } else if (why.empty()) {
      why = "node is not installed";
    }
    if (why.empty()) std::ofstream(stamp) << "installed\n";
  }
  ::close(lock);
  if (!why.empty()) return why;
  return bin;
}

}  // namespace quorvane::testing_support
