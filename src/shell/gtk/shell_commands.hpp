#pragma once
// The shell's own built-in commands ("plugin:<plugin>|<command>"), answered by the shell itself.

#include <string>

#include "shell/command.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {

// Who made a call, as the bridge saw it.
struct CallerInfo {
  std::string origin;        // the request's Origin header, as the engine set it
  bool app_content = false;  // the origin is the app's own content
  std::string window_label;  // the window whose page made the call; empty when unknown
};

// What a built-in command may reach.
struct GtkShellContext {
  GtkApp& app;
};

// Answers a call whose name begins with "plugin:"; main thread.
void handle_shell_command(GtkShellContext& context, CommandCall& call, const CallerInfo& caller);

}  // namespace quorvane::shell::gtk
