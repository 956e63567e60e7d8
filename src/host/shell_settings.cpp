/*
 * Turns the built configuration into the window shell's settings. Names, updater, windows and icon
 * are copied across. The served-content, call-policy and opener callbacks share one heap copy of
 * the configuration, which lives as long as any callback holds it.
 */
#include "host/shell_settings.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "shell/gtk/page_script.hpp"

namespace quorvane::host {
namespace {

using shell::gtk::ShellConfig;
using shell::gtk::WindowSettings;

// Rounds to the nearest whole point, with halves going away from zero: 799.5 gives 800.
int points(double value) {
  return static_cast<int>(std::lround(value));
}
// An absent size stays absent instead of becoming zero.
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
  // Devtools are off when the setting is unset.
  settings.devtools = window.devtools.value_or(false);
  if (window.background_color) {
    const auto& c = *window.background_color;
    settings.background_rgba = std::array<std::uint8_t, 4>{c.red, c.green, c.blue, c.alpha};
  }
  return settings;
}

}  // namespace

// Every page's policy gets the hash of the script the shell places in pages, alongside the page's
// own sources.
config::InterfaceFileTable interface_files() {
  return config::embedded_interface_files(
      {{config::HashSource::Kind::script, std::string(shell::gtk::page_script_hash_source())}});
}

Result<ShellConfig> shell_settings(config::AppContext built) {
  ShellConfig settings;
  const config::AppConfig& app = built.config;
  settings.product_name = app.product_name;
  settings.identifier = app.identifier;
  settings.version = app.version;
  auto updater = config::updater_settings(app);
  // Invalid updater settings fail the whole conversion before any window is converted.
  if (!updater) return std::move(updater).take_error();
  settings.updater = std::move(*updater);
  for (const auto& window : app.windows)
    settings.windows.push_back(window_settings(window));
  settings.icon_rgba = std::move(built.default_icon_rgba);
  settings.icon_size = static_cast<int>(config::default_icon_size);

  // The shell keeps what it calls back into for the application's lifetime.
  auto context = std::make_shared<const config::AppContext>(std::move(built));
  // The lambda holds the shared context, so the file table and policy it reads stay alive as long
  // as the shell keeps the callback.
  settings.serve = [context](std::string_view path) {
    config::ServedFile file =
        config::serve_interface_file(context->files, context->config.security.csp, path);
    shell::gtk::ServedContent content;
    content.body = std::move(file.body);
    content.content_type = std::move(file.content_type);
    if (file.content_security_policy)
      content.headers.emplace_back("Content-Security-Policy", *file.content_security_policy);
    return content;
  };
  // Aliasing constructor: it points at the capability inside the context while sharing the
  // context's ownership, so both capability callbacks keep the whole context alive.
  std::shared_ptr<const config::ResolvedCapability> capability(context, &context->capability);
  settings.call_policy = [capability](std::string_view name, const shell::Caller& caller) {
    // The caller's content kind and window label decide which grant applies.
    return config::check_call(*capability, name, caller.app_content, caller.window_label);
  };
  settings.opener_scope = [capability](std::string_view url,
                                       const std::optional<std::string>& with) {
    return config::open_url_target(*capability, url, with);
  };
  return settings;
}

}  // namespace quorvane::host
