/*
 * Assembles the program's fixed configuration and context from built-in constants. app_context
 * fills the window, security policy, build, bundle and updater entries, parses the development
 * address and the version, and moves the caller's interface-file table in. updater_settings reads
 * back the updater entry that app_context stores as JSON, so the key names written in one must
 * match those read in the other. find_window searches the window list that app_context built.
 */
#include "config/app_config.hpp"

#include <span>
#include <utility>

#include "config/build_constants.hpp"
#include "config/service_origin.hpp"

namespace quorvane::config {
namespace detail {
// Made from icons/32x32.png when the program is built.
std::span<const std::uint8_t> default_icon_pixels();
}  // namespace detail

namespace {

// Only the members set here differ from WindowConfig's defaults; every other member stays at the
// shell's default.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.drag_drop_enabled = false;
  window.width = 1360;
  window.height = 860;
  window.min_width = 940;
  window.min_height = 620;
  window.title = "Quorvane";
  window.title_bar_style = TitleBarStyle::overlay;
  window.traffic_light_position = LogicalPosition{16, 24};
  window.hidden_title = true;
  window.background_color = Color{10, 10, 10, 255};
  return window;
}

ContentSecurityPolicy content_security_policy() {
  ContentSecurityPolicy csp;
  csp.emplace("connect-src",
              "'self' ipc: http://ipc.localhost data: blob: https: http://localhost:* "
              "http://127.0.0.1:*");
  csp.emplace("default-src", "'self'");
  csp.emplace("font-src", "'self' data:");
  csp.emplace("img-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*");
  csp.emplace("media-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*");
  csp.emplace("script-src", "'self'");
  csp.emplace("style-src", "'self' 'unsafe-inline'");
  csp.emplace("worker-src", "'self' blob:");
  return csp;
}

BundleConfig bundle() {
  BundleConfig bundle;
  bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  bundle.macos_minimum_system_version = "10.13";
  bundle.dmg.window_width = 660;
  bundle.dmg.window_height = 400;
  bundle.dmg.app_position = {180, 170};
  bundle.dmg.applications_folder_position = {480, 170};
  return bundle;
}

}  // namespace

Result<AppContext> app_context(InterfaceFileTable files) {
  AppConfig config;
  config.product_name = "Quorvane";
  config.version = std::string(build_constants::version);
  config.identifier = "app.quorvane.desktop";
  config.windows.push_back(main_window());
  config.security.csp = content_security_policy();

  config.build.frontend_dist = "./dist";
  // If this parse fails, the whole call fails, so no AppContext is returned without a parsed
  // development URL.
  constexpr std::string_view dev_address = "http://localhost:1420/";
  auto dev_url = url::parse(dev_address);
  if (!dev_url)
    return fail("the development address is not a valid URL: " + std::string(dev_address));
  config.build.dev_url = std::move(*dev_url);

  config.bundle = bundle();

  Json updater = Json::object();
  // A single endpoint, built from service_origin(); updater_settings later turns this array into
  // its endpoint list.
  updater["endpoints"] = Json::array({std::string(service_origin()) + "/desktop/update.json"});
  updater["pubkey"] = std::string(build_constants::updater_pubkey);
  config.plugins.emplace("updater", std::move(updater));

  PackageInfo package;
  package.name = "Quorvane";
  // The version text from the build constants is kept unchanged in config.version and must also
  // parse as a semantic version here, or app_context fails.
  auto version = parse_semver(config.version);
  if (!version) return fail("the version is not a semantic version: " + config.version);
  package.version = std::move(*version);
  package.description = "The Quorvane desktop app: the editor with an agent beside it.";
  package.package_name = "quorvane-desktop";

  // The icon bytes are copied into a vector that the context owns.
  auto pixels = detail::default_icon_pixels();
  return AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_icon_rgba = std::vector<std::uint8_t>(pixels.begin(), pixels.end()),
      .files = std::move(files),
      .capability = resolved_capability(),
  };
}

// Returns the first window with the label. The pointer refers into config.windows and stays valid
// only while config lives and its window list is not changed.
const WindowConfig* find_window(const AppConfig& config, std::string_view label) {
  for (const auto& window : config.windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

// Each missing or wrongly typed part fails with its own message, and one non-text endpoint fails
// the whole call. An empty endpoint array passes and gives no endpoints, and keys other than these
// two are ignored.
Result<shell::updater::Settings> updater_settings(const AppConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end() || !it->second.is_object()) {
    return fail("the configuration has no updater settings");
  }
  const Json& updater = it->second;
  shell::updater::Settings settings;
  auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array()) {
    return fail("the updater settings have no endpoint list");
  }
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("an updater endpoint is not a text");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) {
    return fail("the updater settings have no public key");
  }
  settings.pubkey = pubkey->get<std::string>();
  return settings;
}

}  // namespace quorvane::config
