#pragma once
// The session store: the interface layer's sign-in records, one text in the credential store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace quorvane::host {

// "session.json" in the app data directory, which is created when missing.
Result<std::filesystem::path> session_path(const shell::App& app);

// The stored text, or nothing. Takes a "session.json" left by an older version into the store once.
Result<std::optional<std::string>> store_read(shell::App& app);

// Replaces the stored text whole, or deletes it when `value` is nothing.
Result<void> store_write(shell::App& app, std::optional<std::string_view> value);

}  // namespace quorvane::host
