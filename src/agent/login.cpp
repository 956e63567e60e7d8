/*
 * Runs the agent program's own sign-in subcommand ("auth login" for claude, "login" otherwise) as
 * a child whose only environment variable is PATH, and races its exit against a deadline.
 * agent_login_command reads the provider argument, looks up the login shell's search path, and
 * answers the call with agent_login's result.
 */
#include "agent/login.hpp"

#include "agent/search_path.hpp"
#include "base/args.hpp"
#include "base/child_process.hpp"
#include "base/first_of.hpp"

namespace quorvane::agent {
namespace {

constexpr std::chrono::seconds kSignInLimit{600};

std::vector<std::string> sign_in_args(Provider provider) {
  if (provider == Provider::claude) return {"auth", "login"};
  return {"login"};
}

}  // namespace

Task<Result<void>> agent_login(Provider provider, std::string search_path,
                               std::chrono::steady_clock::duration limit) {
  const std::string cli(program_name(provider));
  const auto program = find_program(cli, search_path);
  if (!program) co_return fail(cli + " is not installed on this computer.");

  process::Command command;
  command.program = *program;
  command.args = sign_in_args(provider);
  command.env = {{"PATH", search_path}};
  auto child = process::Child::spawn(command);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!child) co_return fail(cli + " did not start: " + child.error());

  enum class Ended { exited, timed_out };
  auto ended = co_await first_of<Ended>(child->wait(), deadline_at(deadline));
  if (ended.is(Ended::timed_out)) {
    // Killed with everything it started, and reaped, before the answer goes out.
    co_await child->kill_and_reap();
    co_return fail("Nobody finished the sign-in in time.");
  }
  const auto& status = ended.get<Ended::exited>();
  // A failed wait is reported with the same "did not start" text as a failed spawn.
  if (!status) co_return fail(cli + " did not start: " + status.error());
  // It ended by itself: what it opened on purpose (a browser, say) stays open.
  child->reap();
  if (status->success()) co_return Result<void>{};
  // Rebuilds the command as a person would type it; for codex this gives "codex login", which the
  // message tells them to run by hand.
  std::string text = cli;
  for (const auto& arg : command.args)
    text += " " + arg;
  co_return fail("The sign-in did not finish. Run `" + text + "` in a terminal instead.");
}

Task<> agent_login_command(shell::CommandCall& call) {
  // A missing or unreadable provider is answered at once with the reader's error, before the
  // search path is looked up.
  auto provider = ArgReader(call.name, call.body).required<Provider>("provider", read_provider);
  if (!provider) {
    call.reply.fail(provider.error());
    co_return;
  }
  auto search_path = co_await login_shell_path();
  if (!search_path) co_return;  // abandoned: nobody waits for the answer
  call.reply.answer(co_await agent_login(*provider, std::move(*search_path), kSignInLimit));
}

}  // namespace quorvane::agent
