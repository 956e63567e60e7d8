#pragma once
// The host's start-up: registers the host's facilities, states and command handler with the
// window shell, builds the configuration on a thread of its own, builds the application and
// hands the main thread to the event loop.

#include <cstddef>

#include "config/app_config.hpp"
#include "shell/gtk/builder.hpp"

namespace quorvane::host {

// Called once, on the main thread, by the program's entry. Never returns: the process ends from
// the event loop with its exit status, or with status 101 when start-up fails.
[[noreturn]] void run_app();

namespace detail {

// The shell's builder with the host's facilities, set-up hook, managed states and command
// handler, registered in start-up's order.
shell::gtk::Builder program_builder();

using ConfigBuilder = Result<config::AppContext> (*)(config::InterfaceFileTable);
inline constexpr std::size_t configuration_stack_size = std::size_t{8} * 1024 * 1024;

// Runs `builder` on a thread of its own with a stack of `stack_size` bytes while the calling
// thread waits, and gives back its configuration. Ends the process with status 101 when the
// thread cannot be started or the builder fails.
config::AppContext configure_on_thread(config::InterfaceFileTable files, ConfigBuilder builder,
                                       std::size_t stack_size = configuration_stack_size);

}  // namespace detail
}  // namespace quorvane::host
