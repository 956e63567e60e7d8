#pragma once
// A command call as the bridge hands it over, its reply slot, and the application's call policy
// that the shell applies to every call from a page.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "shell/app.hpp"

namespace quorvane::shell {

// A success carries the result as JSON text; a failure carries the error text as a JSON string.
struct Reply {
  bool ok = false;
  std::string json;
};

// Accepts exactly one reply. Any thread may answer; the shell carries the reply to the page.
class ReplySlot {
 public:
  using Sink = std::function<void(Reply)>;

  ReplySlot() = default;
  explicit ReplySlot(Sink sink) : sink_(std::move(sink)) {}
  ReplySlot(ReplySlot&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    sink_ = std::exchange(other.sink_, nullptr);
    return *this;
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void succeed(std::string result_json) { send(Reply{true, std::move(result_json)}); }
  void fail(std::string_view error_text) { send(Reply{false, json_string(error_text)}); }
  // Answers with the result's JSON, or its error text.
  void answer(const Result<Json>& result) {
    if (result)
      succeed(compact(*result));
    else
      fail(result.error());
  }
  void answer(const Result<void>& result) {
    if (result)
      succeed("null");
    else
      fail(result.error());
  }

 private:
  void send(Reply reply) {
    if (!sink_) return;  // a second reply is never delivered
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(reply));
  }

  Sink sink_;
};

struct CommandCall {
  std::string name;
  CallBody body;
  AppHandle app;
  ReplySlot reply;
};

// Who made a call, as the bridge saw it.
struct Caller {
  std::string origin;        // the request's Origin header, as the engine set it
  bool app_content = false;  // the origin is the app's own content
  std::string window_label;  // the window whose page made the call; empty when unknown
};

// Where a call may go: to the host's command handler, to one of the shell's own commands
// ("plugin:<plugin>|<command>"), or nowhere ("Command <name> not allowed by ACL").
enum class CallAccess { host_command, shell_command, refused };
using CallPolicy = std::function<CallAccess(std::string_view name, const Caller& caller)>;

// The address the browser opener may hand to the default program for `url` (and the program
// named `with`, if any), or the refusal text.
using OpenerScope = std::function<Result<std::string>(std::string_view url,
                                                      const std::optional<std::string>& with)>;

}  // namespace quorvane::shell
