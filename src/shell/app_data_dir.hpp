#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell {

// The person's home directory: `HOME` when set and not empty, else the user database's entry.
Result<std::filesystem::path> home_directory();

// The per-user data directory of the application with this identifier. On macOS
// "~/Library/Application Support/<identifier>"; elsewhere "$XDG_DATA_HOME/<identifier>", where
// XDG_DATA_HOME defaults to "~/.local/share". Fails with "unknown path" without a home directory.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace quorvane::shell
