/*
 * Turns the parsed application configuration into the GTK shell's settings: identity, updater
 * section, one WindowSettings per configured window, the default icon and a function serving the
 * app's own files. Sizes given as fractional values are rounded to whole pixels. The serve
 * function holds its own copy of the shared context, so the configuration and its files stay alive
 * as long as any copy of that function does.
 */
#include "shell/gtk/shell_config.hpp"

#include <cmath>

#include "config/app_config.hpp"

namespace quorvane::shell::gtk {
namespace {

// std::lround rounds half away from zero: 800.5 becomes 801, 599.4 becomes 599.
int points(double value) {
  return static_cast<int>(std::lround(value));
}
// An absent bound stays absent rather than becoming zero.
std::optional<int> points(const std::optional<double>& value) {
  return value ? std::optional<int>(points(*value)) : std::nullopt;
}

// The macOS title-bar styles (overlay, button position, hidden title) stay in the configuration:
// on Linux the window keeps the system's title bar.
WindowSettings window_settings(const config::WindowConfig& window) {
  WindowSettings settings;
  settings.label = window.label;
  settings.url = window.url;
  settings.create = window.create;
  settings.width = points(window.width);
  settings.height = points(window.height);
  settings.min_width = points(window.min_width);
  settings.min_height = points(window.min_height);
  settings.max_width = points(window.max_width);
  settings.max_height = points(window.max_height);
  settings.title = window.title;
  settings.resizable = window.resizable;
  settings.visible = window.visible;
  settings.focus = window.focus;
  settings.maximized = window.maximized;
  settings.fullscreen = window.fullscreen;
  settings.decorations = window.decorations;
  // Dev tools stay off unless the configuration turns them on.
  settings.devtools = window.devtools.value_or(false);
  if (window.background_color) {
    const auto& c = *window.background_color;
    settings.background_rgba = std::array<std::uint8_t, 4>{c.red, c.green, c.blue, c.alpha};
  }
  return settings;
}

}  // namespace

Result<ShellConfig> shell_config(std::shared_ptr<const config::AppContext> context) {
  ShellConfig settings;
  const config::AppConfig& app = context->config;
  settings.product_name = app.product_name;
  settings.identifier = app.identifier;
  settings.version = app.version;
  // An invalid updater section fails the whole conversion.
  auto updater = config::updater_settings(app);
  if (!updater) return std::move(updater).take_error();
  settings.updater = std::move(*updater);
  for (const auto& window : app.windows)
    settings.windows.push_back(window_settings(window));
  settings.icon_rgba = context->default_icon_rgba;
  settings.icon_size = static_cast<int>(config::default_icon_size);
  settings.init_script = std::string(context->files.shell_init_script());
  // Each request reads the captured context's files and policy; the status stays at the default
  // 200, and a Content-Security-Policy header is added only when the served file carries one.
  settings.serve = [context](std::string_view path) {
    config::ServedFile file =
        config::serve_interface_file(context->files, context->config.security.csp, path);
    ServedContent content;
    content.body = std::move(file.body);
    content.content_type = std::move(file.content_type);
    if (file.content_security_policy)
      content.headers.emplace_back("Content-Security-Policy", *file.content_security_policy);
    return content;
  };
  // Moved only after the lambda copied the pointer; moving it earlier would leave the lambda
  // holding null.
  settings.source = std::move(context);
  return settings;
}

}  // namespace quorvane::shell::gtk
