/*
 * Catches the loopback redirect. serve_redirect accepts one connection at a time.
 * read_request_target feeds each read into a RequestHead until the blank line, the size bound or
 * the peer's close. request_target and judge_target then pick the GET target and its /callback
 * query values, and write_response sends one response and shuts down the sending side. The loop
 * returns only after a /callback redirect has been answered, or when accepting fails.
 */
#include "oauth/redirect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "base/system_error.hpp"
#include "base/utf8.hpp"
#include "url/url.hpp"

namespace quorvane::oauth {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The next connection, close-on-exec so that no child process keeps it open.
Task<Result<tcp::socket>> accept_connection(tcp::acceptor& listener) {
  // EAGAIN, EWOULDBLOCK and EINTR mean no connection was ready yet, so accept4 is tried again
  // after each readiness wait.
  for (;;) {
    const int fd =
        ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      tcp::socket connection(listener.get_executor());
      boost::system::error_code error;
      // If assigning fails, the descriptor is closed here because nothing owns it yet.
      connection.assign(tcp::v4(), fd, error);
      if (error) {
        ::close(fd);
        co_return fail(system_error_text(error));
      }
      co_return connection;
    }
    const int error_number = errno;
    if (error_number != EAGAIN && error_number != EWOULDBLOCK && error_number != EINTR)
      co_return fail(system_error_text(error_number));
    auto [error] = co_await listener.async_wait(tcp::acceptor::wait_read, kTuple);
    if (error) co_return fail(system_error_text(error));
  }
}

}  // namespace

void RequestHead::take(std::string_view bytes) {
  if (finished_) return;
  // An empty read (the peer closed) or a read that would pass kLimit ends the head without being
  // appended: after 16000 bytes, a further 1024-byte read stops it, and bytes() keeps only the
  // first 16000.
  if (bytes.empty() || buffer_.size() + bytes.size() > kLimit) {
    finished_ = true;
    return;
  }
  // The blank line may straddle the previous read: look back three bytes.
  const std::size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
  buffer_.append(bytes);
  // A buffer ending in "\r\n\r" followed by a read starting with "\n" is found by searching from
  // the old size minus 3.
  if (buffer_.find(kBlankLine, from) != std::string::npos) finished_ = true;
}

std::optional<std::string> request_target(std::string_view head) {
  const std::string text = utf8::decode_lossy(head);
  if (text.empty()) return std::nullopt;
  std::string_view line = text;
  // Only the first line counts; a head without a newline is taken whole as that line.
  if (auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const auto words = utf8::split_white_space(line);
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  return std::string(words[1]);
}

std::optional<SignInResult> judge_target(std::string_view target) {
  // The target is made absolute on a fixed loopback host so that url::parse can split path and
  // query; "/callback?code=x&state=y" gives code "x", state "y" and no error.
  std::string address = "http://127.0.0.1";
  address += target;
  const auto parsed = url::parse(address);
  if (!parsed || parsed->path() != "/callback") return std::nullopt;
  SignInResult result;
  result.code = url::query_value(*parsed, "code");
  result.error = url::query_value(*parsed, "error_description");
  if (!result.error) result.error = url::query_value(*parsed, "error");
  result.state = url::query_value(*parsed, "state");
  return result;
}

std::string response_text(std::string_view status, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: ";
  text += std::to_string(body.size());
  text += "\r\nconnection: close\r\n\r\n";
  text += body;
  return text;
}

Task<std::optional<std::string>> read_request_target(tcp::socket& connection) {
  RequestHead head;
  std::array<char, RequestHead::kChunk> chunk{};
  while (head.wants_more()) {
    auto [error, count] = co_await connection.async_read_some(asio::buffer(chunk), kTuple);
    // End of stream is passed on as an empty read, which take() treats as the end of the head; any
    // other read error ends with nothing.
    if (error == asio::error::eof)
      count = 0;
    else if (error)
      co_return std::nullopt;
    head.take(std::string_view(chunk.data(), count));
  }
  co_return request_target(head.bytes());
}

Task<> write_response(tcp::socket& connection, std::string_view status, std::string_view body) {
  const std::string text = response_text(status, body);
  // async_write repeats interrupted writes and stops at the first failure, which is ignored.
  co_await asio::async_write(connection, asio::buffer(text), kTuple);
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<Result<SignInResult>> serve_redirect(tcp::acceptor& listener) {
  for (;;) {
    auto connection = co_await accept_connection(listener);
    CO_RETURN_IF_FAILED(connection);
    boost::system::error_code ignored;
    std::optional<SignInResult> result;
    // A failed read, a head that is not a GET, or a target other than /callback leaves result
    // empty, gets the 404 below, and the loop goes on to the next connection.
    if (auto target = co_await read_request_target(*connection)) result = judge_target(*target);
    if (result) {
      co_await write_response(*connection, "200 OK", SIGNED_IN_PAGE);
      connection->close(ignored);
      co_return std::move(*result);
    }
    co_await write_response(*connection, "404 Not Found", "Not found");
    connection->close(ignored);
  }
}

}  // namespace quorvane::oauth
