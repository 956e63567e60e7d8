#pragma once
// Starting and stopping agent runs: the host commands agent_start and agent_stop.

#include <cstdint>
#include <memory>

#include "agent/request.hpp"
#include "agent/runs.hpp"
#include "base/runtime.hpp"
#include "shell/command.hpp"

namespace quorvane::agent {

// Checks the request, starts its program with the prompt on standard input, registers the run
// and starts its output task. Gives the run id, or the first failure's text.
Task<Result<std::uint64_t>> agent_start(shell::AppHandle app, Runs& runs, AgentRequest request,
                                        std::shared_ptr<shell::Channel> on_output);

// Fires the run's stop and forgets it; nothing for an id without a live run. Never waits.
void agent_stop(Runs& runs, std::uint64_t run);

// The commands as the dispatcher runs them: agent_start as a task, agent_stop inline.
Task<> agent_start_command(shell::CommandCall& call);
void agent_stop_command(shell::CommandCall& call);

}  // namespace quorvane::agent
