#pragma once
// The host command dispatcher: the shell's command handler for the host's own commands.

#include "shell/command.hpp"

namespace quorvane::host {

// Takes the call when its name is one of the host's commands, byte for byte, and then answers it
// exactly once: inline commands before this returns, task commands from their task. Returns
// false and leaves the call untouched (unanswered) for any other name.
bool dispatch_command(shell::CommandCall& call);

}  // namespace quorvane::host
