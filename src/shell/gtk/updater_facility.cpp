/*
 * Hands the updater section to the app's state registry; a second set-up finds one already managed
 * and fails.
 */
#include "shell/gtk/updater_facility.hpp"

#include "shell/updater/updater.hpp"

namespace quorvane::shell::gtk {

Result<void> UpdaterFacility::set_up(FacilityContext& context) {
  if (!context.app().states().manage<updater::UpdaterState>(context.config().updater))
    return fail("the updater is already set up");
  return {};
}

}  // namespace quorvane::shell::gtk
