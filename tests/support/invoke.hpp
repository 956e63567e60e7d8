#pragma once
// Calls a host command the way the bridge does, and collects its replies.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/command.hpp"

namespace quorvane::testing {

struct Invocation {
  bool taken = false;                                  // what dispatch_command returned
  std::shared_ptr<std::vector<shell::Reply>> replies;  // every reply the call got, in order
  std::shared_future<shell::Reply> first;              // the first reply

  // The first reply, waiting at most `limit` for it.
  shell::Reply wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
};

// The call as the bridge makes it: a JSON text body (or raw bytes), answered "Command <name>
// not found" when the dispatcher does not take it.
Invocation invoke(const shell::AppHandle& app, const std::string& name,
                  const std::string& json_args);
Invocation invoke_bytes(const shell::AppHandle& app, const std::string& name, std::string bytes);

// Shorthands for a reply's expectations.
shell::Reply ok(const std::string& result_json);
shell::Reply err(const std::string& error_text);

}  // namespace quorvane::testing

namespace quorvane::shell {
inline bool operator==(const Reply& a, const Reply& b) {
  return a.ok == b.ok && a.json == b.json;
}
void PrintTo(const Reply& reply, std::ostream* out);
}  // namespace quorvane::shell
