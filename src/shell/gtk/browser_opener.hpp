#pragma once
// Opens an address in the person's default program for it (the default browser for a web
// address, the mail program for "mailto:"), as the desktop's MIME associations say.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/command.hpp"
#include "shell/gtk/builder.hpp"

namespace quorvane::shell::gtk {

// The browser-opener facility: with it registered, the app's own pages get the link handler
// (links meant to leave the window open in the default browser) and the shell answers
// "plugin:opener|open_url"; without it the shell has no such command.
class BrowserOpener final : public Facility {
 public:
  Result<void> set_up(FacilityContext& context) override;
  // Whether the application has the facility.
  static bool registered(App& app);
};

// Starts the default handler of the address's scheme. Fails with GIO's description when there
// is none or it cannot be started. The caller has already checked the address.
Result<void> open_in_default_program(const std::string& address);

// The opener's command: opens `url` when the opener's URL scope allows it, else fails with the
// scope's refusal and opens nothing.
Result<void> open_url(const OpenerScope& scope, std::string_view url,
                      const std::optional<std::string>& with);

}  // namespace quorvane::shell::gtk
