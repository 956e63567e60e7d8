#pragma once
// The updater facility of the GTK shell.

#include "base/result.hpp"
#include "shell/gtk/builder.hpp"

namespace quorvane::shell::gtk {

// With it registered, the application is built with the updater: the configuration's updater
// section goes to the updater's state, where the update loop finds it.
class UpdaterFacility final : public Facility {
 public:
  Result<void> set_up(FacilityContext& context) override;
};

}  // namespace quorvane::shell::gtk
