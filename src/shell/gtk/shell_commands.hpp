#pragma once
// The shell's own built-in commands ("plugin:<plugin>|<command>"), answered by the shell itself.

#include <string_view>

#include "shell/command.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {

// Where the application's call policy sends a call.
CallAccess call_access(const ShellConfig& config, std::string_view name, const Caller& caller);

// Answers a shell command that the call policy let through; main thread.
void handle_shell_command(GtkApp& app, CommandCall& call, const Caller& caller);

}  // namespace quorvane::shell::gtk
