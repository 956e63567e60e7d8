#pragma once
// The small HTTP server that catches the browser's sign-in redirect on the loopback listener:
// one connection at a time, one request each, the signed-in page for a GET of /callback and
// 404 for anything else.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane::oauth {

using tcp = asio::ip::tcp;

// The redirect's query values; a field is absent when its key is not in the query.
struct SignInResult {
  std::optional<std::string> code;
  std::optional<std::string> error;  // "error_description" when present, else "error"
  std::optional<std::string> state;

  bool operator==(const SignInResult&) const = default;
};

// The page the browser shows once the redirect has been caught.
inline constexpr std::string_view SIGNED_IN_PAGE =
    R"(<!doctype html><html lang="en"><meta charset="utf-8"><title>Quorvane</title><body style="margin:0;display:grid;place-items:center;height:100vh;background:#0f0f0f;color:#fafafa;font:16px/1.5 system-ui,sans-serif"><p>You are signed in. Close this tab and go back to Quorvane.</p></body></html>)";

// A request head as it arrives, kept within a fixed bound. Reading goes on while
// wants_more(); each read's bytes are handed to take(), an empty read meaning the peer closed
// its sending side.
class RequestHead {
 public:
  static constexpr std::size_t kChunk = 1024;
  static constexpr std::size_t kLimit = 16384;

  bool wants_more() const { return !finished_; }
  void take(std::string_view bytes);
  std::string_view bytes() const { return buffer_; }

 private:
  std::string buffer_;
  bool finished_ = false;
};

// The request target of a head: the second word of its first line when the first word is
// "GET"; nothing otherwise. Invalid UTF-8 is read as U+FFFD.
std::optional<std::string> request_target(std::string_view head);

// The redirect's values when the target names /callback on this listener; nothing otherwise.
std::optional<SignInResult> judge_target(std::string_view target);

// One complete response: status line, the three headers, the body.
std::string response_text(std::string_view status, std::string_view body);

// Reads one request head from the connection and gives its target; nothing on a read failure
// or when the head is no GET.
Task<std::optional<std::string>> read_request_target(tcp::socket& connection);

// Writes one response and shuts down the sending side; failures are ignored.
Task<> write_response(tcp::socket& connection, std::string_view status, std::string_view body);

// Answers the listener's connections one after another until a redirect to /callback has been
// answered; fails only when accepting fails. Never closes the listener. When abandoned
// (cancelled), the connection in progress is closed without further answer.
Task<Result<SignInResult>> serve_redirect(tcp::acceptor& listener);

}  // namespace quorvane::oauth
