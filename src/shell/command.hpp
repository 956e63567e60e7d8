#pragma once
// A host command call as the bridge hands it over, and its reply slot.

#include <functional>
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

  bool answered() const { return !sink_; }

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

}  // namespace quorvane::shell
