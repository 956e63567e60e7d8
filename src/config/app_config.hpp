#pragma once
// The application configuration, fixed when the program is built, and the application context
// that the window shell builds the application from.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "config/capability.hpp"
#include "config/content_security_policy.hpp"
#include "config/interface_files.hpp"
#include "shell/updater/settings.hpp"
#include "url/url.hpp"

namespace quorvane::config {

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// Overlay: the title bar is transparent and the page extends under it, with the window buttons
// floating over the page's top-left corner. These are macOS window styles; on Linux the window
// keeps the system's title bar.
enum class TitleBarStyle { visible, transparent, overlay };

enum class Theme { light, dark };

// One window of the configuration, by the shell's window keys. Members left at their defaults
// here are the shell's defaults.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";    // a path inside the interface-file table
  bool drag_drop_enabled = true;     // false: drops reach the page's own drag-and-drop handling
  double width = 800, height = 600;  // inner size, logical points
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  std::string title;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  std::optional<Color> background_color;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  std::optional<Theme> theme;  // absent: follow the system's light or dark appearance
  bool incognito = false;      // false: the web view keeps its storage from run to run
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  bool allow_link_preview = true;
  bool javascript_disabled = false;
};

struct SecurityConfig {
  ContentSecurityPolicy csp;
};

struct BuildConfig {
  std::string frontend_dist;  // the interface layer's build output, relative to the project
  url::Url dev_url;           // the interface layer's development server
};

struct DiskImageConfig {
  double window_width = 0, window_height = 0;
  LogicalPosition app_position;
  LogicalPosition applications_folder_position;
};

// Used only when the application bundle is made; the running program never reads them.
struct BundleConfig {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  DiskImageConfig dmg;
};

struct AppConfig {
  std::string product_name;
  std::string version;  // as text; the package information keeps it parsed
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, Json> plugins;  // "updater": {"endpoints": [...], "pubkey": "..."}
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The one value the window shell builds the application from.
struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 pixels, RGBA, row by row
  InterfaceFileTable files;
  // What the pages may call of the shell's own commands; filled from constants.
  ResolvedCapability capability;
};

inline constexpr std::uint32_t default_icon_size = 32;

// The configuration builder: the built-in constants, with the interface-file table moved in.
// Fails only when one of its two parses (the development address, the version) fails.
Result<AppContext> app_context(InterfaceFileTable files);

// The window with this label, or nullptr.
const WindowConfig* find_window(const AppConfig& config, std::string_view label);

// The updater facility's settings from the configuration's "updater" plugin entry.
Result<shell::updater::Settings> updater_settings(const AppConfig& config);

}  // namespace quorvane::config
