/*
 * Builds the app's single fixed capability and answers two questions from it: whether a page may
 * call a command, and which address the opener may open. resolved_capability fills the
 * allowed-command table from a sorted constant list and grants each entry to the app's own content
 * in windows labelled main. It also sets an opener scope of four scheme patterns. check_call tests
 * denied grants before allowed ones, and open_url_target parses the address and checks it against
 * that scope. Window labels are matched literally or with a small glob of * and ?.
 */
#include "config/capability.hpp"

#include <algorithm>
#include <array>

#include "url/url.hpp"

namespace quorvane::config {
namespace {

// Every command the app's capability grants: the core default sets, the opener's default set and
// the window drag. Kept sorted so the table can be filled without a search.
constexpr std::array<std::string_view, 100> kAllowedCommands = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_templated",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_native_icon",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:tray|show_menu",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// Both checks run at compile time, so an entry out of order or repeated fails the build. So does
// an array size larger than the entry count, because the empty views filled in at the end sort
// before everything else.
static_assert(std::is_sorted(kAllowedCommands.begin(), kAllowedCommands.end()));
static_assert(std::adjacent_find(kAllowedCommands.begin(), kAllowedCommands.end()) ==
              kAllowedCommands.end());

// The opener's default addresses, in the order the scope lists them.
constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*",
                                                         "https://*"};

constexpr std::string_view kPluginPrefix = "plugin:";

// '?' matches one character and '*' matches any run, including none; after a mismatch past a '*',
// the match restarts one character later in the text. Example: "ma*n" against "main": the star
// first takes nothing, 'n' fails on 'i', then the star takes 'i' and 'n' matches, giving true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-track point for the last "*".
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the pattern's end match the empty remainder, so "*" also matches an empty label.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// A scope entry's pattern is a fixed scheme followed by a wildcard for the rest of the address.
bool url_pattern_matches(std::string_view pattern, const url::Url& address) {
  auto colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = pattern.substr(0, colon);
  std::string_view rest = pattern.substr(colon + 1);
  return scheme == address.scheme() && (rest == "*" || rest == "//*");
}

bool scope_allows(const UrlScope& scope, const url::Url& address) {
  auto matches = [&](const Json& entry) {
    auto url = entry.find("url");
    return url != entry.end() && url->is_string() &&
           url_pattern_matches(url->get_ref<const std::string&>(), address);
  };
  // A matching deny entry wins over any allow entry. An entry without a text "url" matches
  // nothing, and an empty allow list allows nothing.
  if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

}  // namespace

// literal_ is computed from pattern_ after the move, so pattern_ must be declared before literal_
// in the class.
WindowPattern::WindowPattern(std::string pattern)
    : pattern_(std::move(pattern)), literal_(pattern_.find_first_of("*?") == std::string::npos) {}

bool WindowPattern::matches(std::string_view label) const {
  return literal_ ? label == pattern_ : glob_match(pattern_, label);
}

ResolvedCapability resolved_capability() {
  ResolvedCapability capability;
  // One grant is shared by every command: app content only, and only in windows labelled main, so
  // the same call from any other window is refused.
  const CommandGrant grant{ContentKind::app_own, {WindowPattern("main")}, {}};
  for (std::string_view name : kAllowedCommands) {
    // The constants are sorted, so each key goes in at the end.
    capability.allowed_commands.emplace_hint(capability.allowed_commands.end(), std::string(name),
                                             std::vector<CommandGrant>{grant});
  }
  UrlScope opener;
  for (std::string_view url : kOpenerUrls)
    opener.allow.push_back(Json{{"url", std::string(url)}});
  capability.global_scope.emplace("opener", std::move(opener));
  return capability;
}

shell::CallAccess check_call(const ResolvedCapability& capability, std::string_view name,
                             bool from_app_content, std::string_view window_label) {
  using shell::CallAccess;
  // Names without the plugin prefix are the app's own commands. They are allowed only from the
  // app's own content, and only while app_permissions tests false.
  if (!name.starts_with(kPluginPrefix)) {
    // The app declares no permissions of its own, so its commands need no entry in the table.
    if (from_app_content && !capability.app_permissions) return CallAccess::host_command;
    return CallAccess::refused;
  }
  // A grant fits when its content kind admits the caller and one of its window patterns matches
  // the label. Example: "plugin:window|start_dragging" from the app's own content in window main
  // gives shell_command; from a window labelled settings it is refused.
  auto fits = [&](const CommandGrant& grant) {
    if (grant.content == ContentKind::app_own && !from_app_content) return false;
    return std::any_of(grant.windows.begin(), grant.windows.end(),
                       [&](const WindowPattern& pattern) { return pattern.matches(window_label); });
  };
  // A fitting deny grant refuses the call before the allowed table is consulted. A name in neither
  // table is refused.
  if (auto denied = capability.denied_commands.find(name);
      denied != capability.denied_commands.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(), fits)) return CallAccess::refused;
  }
  auto allowed = capability.allowed_commands.find(name);
  if (allowed == capability.allowed_commands.end()) return CallAccess::refused;
  return std::any_of(allowed->second.begin(), allowed->second.end(), fits)
             ? CallAccess::shell_command
             : CallAccess::refused;
}

Result<std::string> open_url_target(const ResolvedCapability& capability, std::string_view url,
                                    const std::optional<std::string>& with) {
  auto refuse = [&]() -> Error {
    std::string text = "Not allowed to open url ";
    text.append(url);
    if (with) text.append(" with ").append(*with);
    return fail(std::move(text));
  };
  // The scope names no program, so only the person's default program may open an address.
  if (with) return refuse();
  auto scope = capability.global_scope.find("opener");
  if (scope == capability.global_scope.end()) return refuse();
  auto address = url::parse(url);
  if (!address || !scope_allows(scope->second, *address)) return refuse();
  return address->href();
}

Result<void> check_open_url(const ResolvedCapability& capability, std::string_view url,
                            const std::optional<std::string>& with) {
  // Only the verdict is kept; the href from open_url_target is dropped.
  auto target = open_url_target(capability, url, with);
  if (!target) return std::move(target).take_error();
  return {};
}

}  // namespace quorvane::config
