#pragma once
// The host's self-update: one task per process that checks for a newer release at start and
// six hours after every attempt that found nothing or failed, until one is installed.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/app.hpp"

namespace quorvane::update_loop {

inline constexpr std::chrono::seconds UPDATE_PAUSE{21600};

enum class AttemptOutcome { installed, nothing_new };

// One check, and when it finds a newer release, its download, signature check and
// installation, with an updater built afresh from the application's settings.
Task<Result<AttemptOutcome>> update_attempt(shell::App& app);

struct LoopSettings {
  std::chrono::steady_clock::duration pause = UPDATE_PAUSE;
  // Receives each line meant for standard error, line break included.
  std::function<void(std::string_view line)> write_line;
};

// Runs attempts until one installs an update; a failed attempt writes one line.
Task<void> update_loop(shell::AppHandle app, LoopSettings settings = {});

// The set-up hook: starts update_loop detached on the shared runtime. Always succeeds.
Result<void> start_update_check(const shell::AppHandle& app);

}  // namespace quorvane::update_loop
