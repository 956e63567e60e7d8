#include "agent/run_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "agent/claude_args.hpp"
#include "agent/codex_args.hpp"
#include "agent/mcp_names.hpp"
#include "agent/pump_output.hpp"
#include "agent/search_path.hpp"
#include "base/args.hpp"
#include "base/system_error.hpp"
#include "url/url.hpp"

namespace quorvane::agent {
namespace {

// Plain http is allowed only to this computer, as the parser writes these hosts.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};

// The address in its normalised form, when it is an https address or a local http one.
Result<std::string> check_server_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("The server address is not a URL.");
  const bool loopback = std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(),
                                  parsed->host_text()) != kLoopbackHosts.end();
  if (parsed->scheme() != "https" && !(parsed->scheme() == "http" && loopback))
    return fail("The server address must be https.");
  return parsed->href();
}

// Printable ASCII without the space: the token goes into an environment variable and an HTTP
// header.
bool usable_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 33 && code <= 126;
  });
}

// The program in its run directory, with the search path as its PATH and the token in its
// environment (never on its command line), all three streams piped.
Result<process::Child> spawn_program(const std::filesystem::path& program,
                                     std::vector<std::string> args,
                                     const std::filesystem::path& run_dir,
                                     const std::string& search_path, const std::string& token) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.env = {{"PATH", search_path}, {std::string(kTokenVariable), token}};
  command.cwd = run_dir;
  command.in = command.out = command.err = process::Stdio::piped;
  return process::Child::spawn(command);
}

// Detached: nobody waits for the output task, and letting go of it does not cancel it.
[[gnu::noinline]] void start_output_task(RunHandover run) {
  runtime::spawn_detached(pump_output(std::move(run)));
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete for a mismatch once a frame holds a
// child process; the frame is allocated and freed by the same pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::uint64_t>> agent_start(shell::AppHandle app, Runs& runs, AgentRequest request,
                                        std::shared_ptr<shell::Channel> on_output) {
  // Every check comes before anything touches the disk or starts a program.
  auto server_url = check_server_url(request.server_url);
  CO_RETURN_IF_FAILED(server_url);
  if (!usable_token(request.token)) co_return fail("The sign-in is not usable. Sign in again.");
  auto resume = check_resume_id(std::move(request.resume));
  CO_RETURN_IF_FAILED(resume);

  auto path = co_await login_shell_path();
  if (!path) co_return fail(system_error_text(path.error()));
  const std::string search_path = std::move(*path);
  const std::string cli(program_name(request.provider));
  const auto program = find_program(cli, search_path);
  if (!program) co_return fail(cli + " is not installed on this computer.");

  auto data_dir = app->app_data_dir();
  CO_RETURN_IF_FAILED(data_dir);
  const std::filesystem::path run_dir = *data_dir / "agent" / cli;
  const std::error_code created = co_await runtime::run_blocking([&run_dir] {
    std::error_code error;
    std::filesystem::create_directories(run_dir, error);
    return error;
  });
  if (created) co_return fail(system_error_text(created));

  std::vector<std::string> args;
  if (request.provider == Provider::codex) {
    auto codex = co_await codex_args(run_dir, request.instructions, *server_url, *resume);
    CO_RETURN_IF_FAILED(codex);
    args = std::move(*codex);
  } else {
    args = claude_args(*server_url, request.instructions, *resume);
  }

  auto child = spawn_program(*program, std::move(args), run_dir, search_path, request.token);
  if (!child) co_return fail(cli + " did not start: " + child.error());

  // The whole prompt and nothing more; closing the pipe tells the program its input has ended.
  if (auto input = child->take_stdin()) {
    auto [error, written] = co_await asio::async_write(*input, asio::buffer(request.prompt),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return fail(system_error_text(error));
    boost::system::error_code ignored;
    input->close(ignored);
  }

  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out || !err) co_return fail("The program has no output.");

  auto [stop_sender, stop_receiver] = oneshot::make_signal();
  const std::uint64_t run_id = runs.last_run_id.fetch_add(1) + 1;
  runs.stop_senders.insert(run_id, std::move(stop_sender));

  start_output_task(RunHandover{std::move(app), run_id, std::move(*child), std::move(*out),
                                std::move(*err), std::move(on_output), std::move(stop_receiver)});
  co_return run_id;
}
#pragma GCC diagnostic pop

void agent_stop(Runs& runs, std::uint64_t run) {
  // The run's own task does the kill; a run that has ended no longer listens.
  if (auto sender = runs.stop_senders.remove(run)) sender->send();
}

Task<> agent_start_command(shell::CommandCall& call) {
  Runs& runs = call.app->state<Runs>();
  const ArgReader args(call.name, call.body);
  auto request = args.required<AgentRequest>("request", read_agent_request);
  if (!request) co_return call.reply.fail(request.error());
  auto channel_id = args.channel("onOutput");
  if (!channel_id) co_return call.reply.fail(channel_id.error());
  auto run =
      co_await agent_start(call.app, runs, std::move(*request), call.app->channel(*channel_id));
  if (!run) co_return call.reply.fail(run.error());
  call.reply.succeed(std::to_string(*run));
}

void agent_stop_command(shell::CommandCall& call) {
  Runs& runs = call.app->state<Runs>();
  auto run = ArgReader(call.name, call.body).u64("run");
  if (!run) return call.reply.fail(run.error());
  agent_stop(runs, *run);
  call.reply.succeed("null");
}

}  // namespace quorvane::agent
