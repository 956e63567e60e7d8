/*
 * Answers the calls the shell handles itself: opening an address through the opener, and moving or
 * maximizing the calling window. call_access decides where a call goes, and handle_shell_command
 * then matches the exact command name. Every path through handle_shell_command replies once
 * through call.reply, either with a result or with a failure message.
 */
#include "shell/gtk/shell_commands.hpp"

#include "base/args.hpp"
#include "shell/gtk/browser_opener.hpp"

namespace quorvane::shell::gtk {
namespace {

// Reads the url argument; any JSON value other than a string is an error.
Result<std::string> read_text(const JsonView& view) {
  if (!view.value.is_string()) return fail(invalid_type(view.value, "a string"));
  return view.value.get<std::string>();
}

// 'url' is required and 'with' optional; the first one missing or invalid ends the call with its
// error before anything is opened.
Result<void> open_url_command(const OpenerScope& scope, const CommandCall& call) {
  ArgReader args(call.name, call.body);
  auto url = args.required<std::string>("url", read_text);
  if (!url) return std::move(url).take_error();
  auto with = args.optional_text("with");
  if (!with) return std::move(with).take_error();
  return open_url(scope, *url, *with);
}

// Hands the press that is still held on the page to the window manager as a move of the window.
Result<void> start_dragging(GtkWindow* window) {
  // Null while the window is not realized, so there is no surface to move.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface) return fail("the window is not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  GdkModifierType state{};
  gdk_device_get_state(pointer, surface, nullptr, &state);
  // A press already released leaves nothing to drag; a move begun now would wait for a press.
  if (!(state & GDK_BUTTON1_MASK)) return {};
  gint x = 0, y = 0;
  // Root-window coordinates, as the move drag below expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 matches the mask checked above; gtk_get_current_event_time gives GDK_CURRENT_TIME
  // when no event is being handled.
  gdk_window_begin_move_drag_for_device(surface, pointer, 1, x, y, gtk_get_current_event_time());
  return {};
}

// Flips from whatever state the window reports now, and never fails.
Result<void> toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
  return {};
}

}  // namespace

// A configured policy decides alone. Without one, app content may call any name not starting with
// 'plugin:' and everything else is refused: 'greet' from the app's page goes to the host,
// 'plugin:window|start_dragging' is refused.
CallAccess call_access(const ShellConfig& config, std::string_view name, const Caller& caller) {
  if (config.call_policy) return config.call_policy(name, caller);
  return caller.app_content && !name.starts_with("plugin:") ? CallAccess::host_command
                                                            : CallAccess::refused;
}

void handle_shell_command(GtkApp& app, CommandCall& call, const Caller& caller) {
  const OpenerScope& scope = app.config().opener_scope;
  // open_url is answered here only when a scope is set and the browser opener is registered;
  // otherwise it falls through to 'not found' below.
  if (call.name == "plugin:opener|open_url" && scope && BrowserOpener::registered(app)) {
    call.reply.answer(open_url_command(scope, call));
    return;
  }
  if (call.name == "plugin:window|start_dragging" ||
      call.name == "plugin:window|internal_toggle_maximize") {
    // A command always acts on the caller's own window, looked up by label; after forget() the
    // GtkWindow is null and the call fails.
    auto window = app.shell_window(caller.window_label);
    GtkWindow* gtk_window = window ? window->gtk_window() : nullptr;
    if (!gtk_window) {
      call.reply.fail("window not found");
      return;
    }
    call.reply.answer(call.name == "plugin:window|start_dragging" ? start_dragging(gtk_window)
                                                                  : toggle_maximize(gtk_window));
    return;
  }
  // Granted, but this shell has no such command.
  call.reply.fail("Command " + call.name + " not found");
}

}  // namespace quorvane::shell::gtk
