#pragma once
// Signing in to an agent program with its own sign-in command.

#include <chrono>
#include <string>

#include "agent/provider.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/command.hpp"

namespace quorvane::agent {

// Runs the program's sign-in command found along the search path, all its streams on the null
// device, and waits for it at most `limit`. Fails with the text meant for the person.
Task<Result<void>> agent_login(Provider provider, std::string search_path,
                               std::chrono::steady_clock::duration limit);

// The host command: argument `provider`, the search path of the process, 600 s.
Task<> agent_login_command(shell::CommandCall& call);

}  // namespace quorvane::agent
