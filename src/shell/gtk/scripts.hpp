#pragma once
// The scripts the shell places in the app's own pages, built into the program from scripts/*.js.

#include <optional>
#include <string_view>

namespace quorvane::shell::gtk {

// The script scripts/<name>.js, or nothing.
std::optional<std::string_view> embedded_script(std::string_view name);

}  // namespace quorvane::shell::gtk
