#include "host/dispatcher.hpp"

#include <span>
#include <string_view>

#include "agent/login.hpp"
#include "agent/run_commands.hpp"
#include "agent/status.hpp"
#include "base/runtime.hpp"
#include "host/session_commands.hpp"
#include "oauth/commands.hpp"

namespace quorvane::host {
namespace {

using shell::CommandCall;

// A command either runs on the calling thread and replies before dispatch returns, or runs in a
// detached task on the runtime that owns the whole call.
using InlineCommand = void (*)(CommandCall&);
using TaskCommand = Task<> (*)(CommandCall&);

struct Route {
  std::string_view name;
  InlineCommand run_inline = nullptr;
  TaskCommand run_task = nullptr;
};

// Names grouped by length: a call costs one length switch and a few comparisons.
constexpr Route kLength10[] = {
    {"agent_stop", agent::agent_stop_command},
    {"oauth_code", nullptr, oauth::oauth_code_command},
    {"oauth_stop", oauth::oauth_stop_command},
    {"store_read", store_read_command},
};
constexpr Route kLength11[] = {
    {"agent_login", nullptr, agent::agent_login_command},
    {"agent_start", nullptr, agent::agent_start_command},
    {"store_write", store_write_command},
};
constexpr Route kLength12[] = {
    {"agent_status", nullptr, agent::agent_status_command},
    {"oauth_listen", nullptr, oauth::oauth_listen_command},
};

std::span<const Route> routes_of_length(std::size_t length) {
  switch (length) {
    case 10:
      return kLength10;
    case 11:
      return kLength11;
    case 12:
      return kLength12;
    default:
      return {};
  }
}

// A task command's task: it owns the call, and a failure thrown inside the command answers the
// call with its text, unless the command has answered already.
Task<> run_task(TaskCommand command, CommandCall call) {
  auto ended = co_await runtime::exception_as_error(command(call));
  if (!ended) call.reply.fail(ended.error());
}

}  // namespace

bool dispatch_command(CommandCall& call) {
  for (const Route& route : routes_of_length(call.name.size())) {
    if (route.name != call.name) continue;
    if (route.run_inline) {
      route.run_inline(call);
    } else {
      runtime::spawn_detached(run_task(route.run_task, std::move(call)));
    }
    return true;
  }
  return false;
}

}  // namespace quorvane::host
