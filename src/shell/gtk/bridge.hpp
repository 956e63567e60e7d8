#pragma once
// The two custom schemes of the web context: quorvane://localhost/ serves the app's own content,
// ipc://localhost/<command> carries named-command calls (POST, the arguments as body).

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {

void register_schemes(GtkApp& app, WebKitWebContext* context);

// A call's body from the request's body stream (which may be null: no body): raw bytes when the
// content type says so; otherwise JSON read once, as it streams in, an empty body being no
// arguments. Fails with the parser's text.
Result<CallBody> read_call_body(GInputStream* body, std::string_view content_type);

}  // namespace quorvane::shell::gtk
