#pragma once
// The two custom schemes of the web context: quorvane://localhost/ serves the app's own content,
// ipc://localhost/<command> carries named-command calls (POST, the arguments as body).

#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {

void register_schemes(GtkApp& app, WebKitWebContext* context);

}  // namespace quorvane::shell::gtk
