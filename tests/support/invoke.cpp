/*
 * Calls a host command as the bridge does and keeps every reply. The reply slot given to the
 * dispatcher stores each reply under a mutex and fulfils a promise with the first one. The
 * returned `Invocation` shares both, so a test can wait for the first reply and read the full list
 * later. `ok`, `err` and `PrintTo` let gtest compare and print replies.
 */
#include "support/invoke.hpp"

#include <mutex>
#include <ostream>
#include <stdexcept>

#include "host/dispatcher.hpp"

namespace quorvane::testing {
namespace {

Invocation dispatch(const shell::AppHandle& app, const std::string& name, CallBody body) {
  // These are shared because the slot may reply after `dispatch` has returned, possibly on another
  // thread.
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto replies = std::make_shared<std::vector<shell::Reply>>();
  auto mutex = std::make_shared<std::mutex>();
  shell::ReplySlot slot([promise, replies, mutex](shell::Reply reply) {
    std::lock_guard lock(*mutex);
    replies->push_back(reply);
    // Only the first reply sets the promise, since setting it twice would throw. Later replies go
    // only into the list.
    if (replies->size() == 1) promise->set_value(std::move(reply));
  });
  shell::CommandCall call{name, std::move(body), app, std::move(slot)};
  Invocation invocation;
  invocation.replies = replies;
  invocation.first = promise->get_future().share();
  invocation.taken = host::dispatch_command(call);
  // The slot now lives in `call`, so an unknown command's not-found failure becomes the first
  // reply.
  if (!invocation.taken) call.reply.fail("Command " + name + " not found");
  return invocation;
}

}  // namespace

shell::Reply Invocation::wait(std::chrono::milliseconds limit) const {
  // `first` is a shared future, so `wait` may be called more than once.
  if (first.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("the command did not reply in time");
  return first.get();
}

Invocation invoke(const shell::AppHandle& app, const std::string& name,
                  const std::string& json_args) {
  // Bad test arguments throw rather than becoming a reply.
  auto body = parse_json_body(json_args);
  if (!body) throw std::invalid_argument("test arguments are not JSON: " + body.error());
  return dispatch(app, name, std::move(*body));
}

Invocation invoke_bytes(const shell::AppHandle& app, const std::string& name, std::string bytes) {
  return dispatch(app, name, RawBody{std::move(bytes)});
}

shell::Reply ok(const std::string& result_json) {
  return {true, result_json};
}
shell::Reply err(const std::string& error_text) {
  // The error text is encoded as a JSON string, so it equals a failed reply's `json`.
  return {false, json_string(error_text)};
}

}  // namespace quorvane::testing

namespace quorvane::shell {
// Declared in `shell` so that gtest finds it through argument-dependent lookup.
void PrintTo(const Reply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "err ") << reply.json;
}
}  // namespace quorvane::shell
