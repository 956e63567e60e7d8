#pragma once
// The messages of a run's output channel.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace quorvane::agent {

// At most this many characters of standard error reach the exit event.
inline constexpr std::size_t ERRORS_TAIL_CHARS = 4000;

// One line of the program's standard output, without its line end.
struct LineEvent {
  std::string text;
};

// The end of a run: the exit status when the program exited by itself, and its error output.
struct ExitEvent {
  std::optional<int> code;
  std::string errors;
};

using AgentEvent = std::variant<LineEvent, ExitEvent>;

// Compact JSON, keys in a fixed order: {"type":"line","text":…} or
// {"type":"exit","code":…,"errors":…}. The texts must be valid UTF-8.
std::string agent_event_json(const AgentEvent& event);
std::string line_event_json(std::string_view text);

// Hands the event to the channel as one JSON message.
Result<void> send_agent_event(shell::Channel& channel, const AgentEvent& event);

}  // namespace quorvane::agent
