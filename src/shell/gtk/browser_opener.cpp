/*
 * Sets up the link-opening facility by storing a marker state and adding a page script, lets other
 * code test for that marker, and opens an address with GIO's default handler once the opener's
 * scope has turned the URL into an address.
 */
#include "shell/gtk/browser_opener.hpp"

#include <gio/gio.h>

#include "shell/glib_owned.hpp"
#include "shell/gtk/open_links_script.hpp"

namespace quorvane::shell::gtk {
namespace {

// Kept among the application's states: the mark that the facility was set up.
struct BrowserOpenerMark {};

}  // namespace

Result<void> BrowserOpener::set_up(FacilityContext& context) {
  // manage returns false when a mark of this type is already stored, so setting the facility up
  // twice on one app fails instead of adding the script a second time.
  if (!context.app().states().manage<BrowserOpenerMark>())
    return fail("the browser opener is already set up");
  context.add_page_script(kOpenLinksScript);
  return {};
}

bool BrowserOpener::registered(App& app) {
  return app.states().try_get<BrowserOpenerMark>() != nullptr;
}

Result<void> open_in_default_program(const std::string& address) {
  OwnedError error;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, into(error))) return {};
  return fail(error && error->message ? error->message : "no program opens this address");
}

Result<void> open_url(const OpenerScope& scope, std::string_view url,
                      const std::optional<std::string>& with) {
  auto address = scope(url, with);
  if (!address) return std::move(address).take_error();
  return open_in_default_program(*address);
}

}  // namespace quorvane::shell::gtk
