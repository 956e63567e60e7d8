/*
 * Turns the three sign-in calls into replies. Each handler fetches the process's SignIn state from
 * the app, runs the matching operation and answers the call's reply slot. The listen handler reads
 * a "port" argument first, and the code handler turns its result into a JSON object whose absent
 * fields are null.
 */
#include "oauth/commands.hpp"

#include <chrono>

#include "base/args.hpp"
#include "oauth/sign_in.hpp"

namespace quorvane::oauth {
namespace {

// How long oauth_code waits for the redirect before it fails with the time-out text.
constexpr auto kSignInLimit = std::chrono::seconds(600);
// The pause before oauth_listen's single retry of a failed bind.
constexpr auto kRebindPause = std::chrono::milliseconds(200);

// Each optional field becomes its text or JSON null, so a redirect that carried only "error" gives
// code null, error text and state null.
Json result_json(const SignInResult& result) {
  auto field = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json json = Json::object();
  json["code"] = field(result.code);
  json["error"] = field(result.error);
  json["state"] = field(result.state);
  return json;
}

}  // namespace

Task<> oauth_listen_command(shell::CommandCall& call) {
  SignIn& sign_in = call.app->state<SignIn>();
  auto port = ArgReader(call.name, call.body).u16("port");
  // A port that ArgReader rejects fails the call before the slot or the stop signal is touched.
  if (!port) co_return call.reply.fail(port.error());
  call.reply.answer(co_await oauth_listen(sign_in, *port, kRebindPause));
}

Task<> oauth_code_command(shell::CommandCall& call) {
  auto result = co_await oauth_code(*call.app, call.app->state<SignIn>(), kSignInLimit);
  if (!result) co_return call.reply.fail(result.error());
  call.reply.succeed(compact(result_json(*result)));
}

void oauth_stop_command(shell::CommandCall& call) {
  oauth_stop(call.app->state<SignIn>());
  call.reply.succeed("null");
}

}  // namespace quorvane::oauth
