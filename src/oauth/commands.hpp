#pragma once
// The sign-in relay's three host commands, as the dispatcher runs them.

#include "base/runtime.hpp"
#include "shell/command.hpp"

namespace quorvane::oauth {

Task<> oauth_listen_command(shell::CommandCall& call);
Task<> oauth_code_command(shell::CommandCall& call);
void oauth_stop_command(shell::CommandCall& call);

}  // namespace quorvane::oauth
