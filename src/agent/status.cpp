/*
 * Reports, for the claude and codex programs, whether each is installed and signed in, by running
 * the program's own status command and reading what it prints. agent_status_command first gets a
 * search path from login_shell_path, then agent_status runs both probes at the same time; each
 * probe finds its program along that path, runs it through run_and_capture and hands the result to
 * that program's reader. A program that is not found keeps the default status, with installed
 * false, and to_json turns the pair into the reply object.
 */
#include "agent/status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/search_path.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace {

constexpr std::chrono::seconds kStatusLimit{20};

// An absent text becomes a default Json, which is null, so the key is still present in the reply.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// A missing key and a value of another kind both give nothing, so a numeric plan is dropped
// instead of failing the whole status.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reader runs only when the program was found, and it sets installed itself; a run that could
// not finish reaches it as an empty optional.
Task<AgentStatus> probe(std::string_view name, std::vector<std::string> args,
                        const std::string& search_path, std::chrono::steady_clock::duration limit,
                        AgentStatus (*read)(const std::optional<CapturedRun>&)) {
  auto program = find_program(name, search_path);
  if (!program) co_return AgentStatus{};
  co_return read(co_await run_and_capture(*program, std::move(args), search_path, limit));
}

}  // namespace

Json to_json(const AgentStatus& status) {
  Json json = Json::object();
  json["installed"] = status.installed;
  json["signedIn"] = status.signed_in;
  json["plan"] = optional_text(status.plan);
  json["detail"] = optional_text(status.detail);
  return json;
}

Json to_json(const AgentStatuses& statuses) {
  Json json = Json::object();
  json["claude"] = to_json(statuses.claude);
  json["codex"] = to_json(statuses.codex);
  return json;
}

// Only PATH is set over the host's environment. Every failure of the underlying run, whether it
// did not start, timed out or could not be read, becomes an empty result. Standard output comes
// first: out "  ok\n" with err "warn" gives "ok\nwarn".
Task<std::optional<CapturedRun>> run_and_capture(const std::filesystem::path& program,
                                                 std::vector<std::string> args,
                                                 std::string_view search_path,
                                                 std::chrono::steady_clock::duration limit) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.env = {{"PATH", std::string(search_path)}};
  auto captured = co_await process::run_and_capture(std::move(command), limit);
  if (!captured) co_return std::nullopt;
  std::string text;
  for (const std::string* stream : {&captured->out, &captured->err}) {
    const std::string decoded = utf8::decode_lossy(*stream);
    const std::string_view trimmed = utf8::trim(decoded);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += '\n';
    text += trimmed;
  }
  co_return CapturedRun{std::move(text), captured->status.success()};
}

AgentStatus claude_status(const std::optional<CapturedRun>& run) {
  AgentStatus status;
  status.installed = true;
  if (!run) return status;
  // Notices may come before the JSON; it starts at the first brace.
  const std::size_t brace = run->text.find('{');
  const std::string_view json_text =
      std::string_view(run->text).substr(brace == std::string::npos ? 0 : brace);
  const Json value = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return status;
  auto logged_in = value.find("loggedIn");
  // Only a JSON true counts; a string "true" or the number 1 leaves signed_in false.
  status.signed_in = logged_in != value.end() && logged_in->is_boolean() && logged_in->get<bool>();
  status.plan = string_member(value, "subscriptionType");
  status.detail = string_member(value, "authMethod");
  return status;
}

// Signed in here means the status command exited with 0. The detail is the first line of the
// combined text, so "Logged in\nmore" gives "Logged in", and an empty text leaves the detail
// absent.
AgentStatus codex_status(const std::optional<CapturedRun>& run) {
  AgentStatus status;
  status.installed = true;
  if (!run) return status;
  status.signed_in = run->success;
  if (!run->text.empty()) {
    std::string_view line = run->text;
    const std::size_t feed = line.find('\n');
    if (feed != std::string_view::npos) {
      line = line.substr(0, feed);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    status.detail = std::string(line);
  }
  return status;
}

Task<AgentStatuses> agent_status(std::string search_path,
                                 std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::vector<std::string> claude_args{std::string("auth"), std::string("status"),
                                             std::string("--json")};
  const std::vector<std::string> codex_args{std::string("login"), std::string("status")};
  auto [claude, codex] =
      co_await (probe("claude", claude_args, search_path, limit, claude_status) &&
                probe("codex", codex_args, search_path, limit, codex_status));
  co_return AgentStatuses{std::move(claude), std::move(codex)};
}

// The reply is the compact form of both statuses, as {"claude":{...},"codex":{...}}, with
// installed, signedIn, plan and detail under each.
Task<> agent_status_command(shell::CommandCall& call) {
  auto search_path = co_await login_shell_path();
  if (!search_path) co_return;  // abandoned: nobody waits for the answer
  auto statuses = co_await agent_status(std::move(*search_path), kStatusLimit);
  call.reply.succeed(compact(to_json(statuses)));
}

}  // namespace quorvane::agent
