#pragma once
// What the interface layer may call of the window shell's built-in commands, and which addresses
// the browser opener may open. Resolved when the program is built; carried here as constants and
// filled in once at start-up, then only read.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/command.hpp"

namespace quorvane::config {

// A window label pattern: "*" matches any run of characters, "?" any one character.
class WindowPattern {
 public:
  explicit WindowPattern(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
  bool literal_ = true;  // no wildcard: compared byte for byte
};

// Which content a grant holds for. The app's own content is the only kind the app grants.
enum class ContentKind { app_own };

struct CommandGrant {
  ContentKind content = ContentKind::app_own;
  std::vector<WindowPattern> windows;
  std::vector<std::string> webviews;
};

// One plugin's URL scope: objects of the form {"url": pattern}.
struct UrlScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct ResolvedCapability {
  // Keyed by the full command name, in ascending byte order.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<std::string, UrlScope, std::less<>> global_scope;
  // Whether the application declares permissions for its own commands.
  bool app_permissions = false;
};

// The resolved capability, filled from the built-in constants.
ResolvedCapability resolved_capability();

// Where a call from a page may go: one of the host's own commands from the app's own content,
// a shell command that the table grants to this caller, or nowhere. The shell hands channel
// messages to the page itself, so it has no channel-fetch command that would pass for every
// caller.
shell::CallAccess check_call(const ResolvedCapability& capability, std::string_view name,
                             bool from_app_content, std::string_view window_label);

// Whether the browser opener may open `url`; fails with "Not allowed to open url <url>", followed
// by " with <program>" when one was named.
Result<void> check_open_url(const ResolvedCapability& capability, std::string_view url,
                            const std::optional<std::string>& with);

// The same check, giving the address to hand to the opener: the address as a URL parser reads
// and writes it back, so that what is opened is exactly what was checked.
Result<std::string> open_url_target(const ResolvedCapability& capability, std::string_view url,
                                    const std::optional<std::string>& with);

}  // namespace quorvane::config
