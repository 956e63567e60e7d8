#pragma once
// Whether each agent program is installed and signed in, from its own status command.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "shell/command.hpp"

namespace quorvane::agent {

struct AgentStatus {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> plan;
  std::optional<std::string> detail;
};

struct AgentStatuses {
  AgentStatus claude, codex;
};

Json to_json(const AgentStatus& status);
Json to_json(const AgentStatuses& statuses);

// A status program's output: both streams decoded and trimmed, the non-blank ones joined by a
// line feed; and whether it exited with status 0.
struct CapturedRun {
  std::string text;
  bool success = false;
};
// Runs the program with PATH set to the search path and standard input on the null device;
// absent when it cannot be run to its end within `limit`. Of each output stream the first
// process::kMaxCapturedBytes count; the rest is read and dropped.
Task<std::optional<CapturedRun>> run_and_capture(const std::filesystem::path& program,
                                                 std::vector<std::string> args,
                                                 std::string_view search_path,
                                                 std::chrono::steady_clock::duration limit);

// How each program's captured run reads as a status.
AgentStatus claude_status(const std::optional<CapturedRun>& run);
AgentStatus codex_status(const std::optional<CapturedRun>& run);

// Both probes at once along the given search path, each bounded by `limit`. Never fails.
Task<AgentStatuses> agent_status(std::string search_path,
                                 std::chrono::steady_clock::duration limit);

// The host command: the search path of the process, 20 s per program.
Task<> agent_status_command(shell::CommandCall& call);

}  // namespace quorvane::agent
