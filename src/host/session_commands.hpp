#pragma once
// The session store's two host commands, as the dispatcher runs them.

#include "shell/command.hpp"

namespace quorvane::host {

void store_read_command(shell::CommandCall& call);
void store_write_command(shell::CommandCall& call);

}  // namespace quorvane::host
