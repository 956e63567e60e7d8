#include "shell/gtk/shell_commands.hpp"

namespace quorvane::shell::gtk {

void handle_shell_command(GtkShellContext&, CommandCall& call, const CallerInfo&) {
  call.reply.fail("Command " + call.name + " not allowed by ACL");
}

}  // namespace quorvane::shell::gtk
