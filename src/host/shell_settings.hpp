#pragma once
// What start-up hands the GTK shell: the interface-file table, whose pages name the shell's own
// page script in their policy, and the shell's settings made from the application configuration.

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "shell/gtk/shell_config.hpp"

namespace quorvane::host {

// The interface files built into the program, with the shell's page script as the source that
// applies to every page.
config::InterfaceFileTable interface_files();

// The shell's settings for the application the configuration describes: its windows and icon,
// its own content served from the table under the policy, the capability as the call policy and
// the opener's scope. Fails when the updater section cannot be read.
Result<shell::gtk::ShellConfig> shell_settings(config::AppContext context);

}  // namespace quorvane::host
