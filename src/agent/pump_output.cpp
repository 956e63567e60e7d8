#include "agent/pump_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/agent_event.hpp"
#include "agent/error_tail.hpp"
#include "agent/runs.hpp"
#include "base/async_waker.hpp"
#include "base/first_of.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;

constexpr std::size_t kReadBuffer = 8192;
// The most that the buffer of a line gathered across reads keeps once its line is sent.
constexpr std::size_t kKeptLineBuffer = std::size_t{1} << 20;
// Reads in a row before the line loop lets other work of the strand and the worker run.
constexpr unsigned kReadsPerTurn = 4;

// True when every byte is ASCII; eight at a time, as most agent output is plain JSON.
bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) & 0x80) return false;
  return true;
}

// Sends one line (its "\n" already dropped) unless it is longer than kMaxLineBytes or not
// UTF-8; false ends the loop. The bound counts the line without its line end, "\r\n" as "\n".
bool send_line(shell::Channel& channel, std::string_view line, bool drop_carriage_return) {
  if (drop_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxLineBytes) return false;
  if (!all_ascii(line) && !utf8::is_valid(line)) return false;
  (void)channel.send(line_event_json(line));  // a page that went away does not end the run
  return true;
}

// Reads what the pipe holds straight away, without a trip through the runtime's queue; only an
// empty pipe waits for it to become readable. An interrupted read is repeated.
Task<std::pair<boost::system::error_code, std::size_t>> read_some(
    asio::posix::stream_descriptor& pipe, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    if (n > 0) co_return std::pair{boost::system::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::pair{boost::system::error_code(errno, boost::system::system_category()),
                          std::size_t{0}};
    auto [error] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_read,
                                            as_tuple(asio::use_awaitable));
    if (error) co_return std::pair{error, std::size_t{0}};
  }
}

// Gives the strand (and the worker) to whatever else waits: a program that keeps its pipe full
// must not keep its stop, its exit and its error output from being looked at.
Task<> give_way() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Waits until the page has taken everything sent on the channel so far.
Task<> page_caught_up(shell::Channel& channel) {
  auto executor = co_await asio::this_coro::executor;
  auto wait_for_page = [&channel, executor](auto handler) {
    auto resume =
        std::make_shared<AsyncWaker<void()>>(make_waker<void()>(std::move(handler), executor));
    channel.when_taken([resume] { (*resume)(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait_for_page),
                                                                        asio::use_awaitable);
}

// The most a line gathered across reads may hold: kMaxLineBytes and the "\r" of a "\r\n" that
// may still follow.
constexpr std::size_t kMaxGathered = kMaxLineBytes + 1;

// Adds a piece to the line gathered across reads; false, and nothing added, when the line would
// grow past kMaxGathered. The buffer never grows past it either.
bool gather(std::string& partial, std::string_view piece) {
  if (piece.size() > kMaxGathered - partial.size()) return false;
  const std::size_t size = partial.size() + piece.size();
  if (size > partial.capacity())
    partial.reserve(std::min(kMaxGathered, std::max(size, 2 * partial.capacity())));
  partial.append(piece);
  return true;
}

// Each line of standard output as a line event, until the end, a read error, a line that is not
// UTF-8 or one longer than kMaxLineBytes. The pipe is closed when the loop ends, whether or not
// the program still runs. While the page is behind by more than kPageBacklogLimit, nothing more
// is read, so the program waits on its own writes.
Task<> forward_lines(asio::readable_pipe& out_pipe, shell::Channel& channel) {
  asio::posix::stream_descriptor out(out_pipe.get_executor(), out_pipe.release());
  boost::system::error_code ignored;
  out.non_blocking(true, ignored);
  std::array<char, kReadBuffer> buffer;
  std::string partial;  // a line that began in an earlier read
  bool open = true;
  for (unsigned reads = 1; open; ++reads) {
    if (reads % kReadsPerTurn == 0) co_await give_way();
    auto [error, size] = co_await read_some(out, buffer);
    if (error) {
      // At the end a last line without "\n" still counts, with a final "\r" kept.
      if (error == asio::error::eof && !partial.empty()) send_line(channel, partial, false);
      break;
    }
    std::string_view rest(buffer.data(), size);
    while (!rest.empty()) {
      const void* found = std::memchr(rest.data(), '\n', rest.size());
      if (!found) {
        open = gather(partial, rest);
        break;
      }
      const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
      bool sent;
      if (partial.empty()) {
        sent = send_line(channel, rest.substr(0, length), true);
      } else {
        sent = gather(partial, rest.substr(0, length)) && send_line(channel, partial, true);
        // A long line's buffer is not kept for the rest of the run.
        if (partial.capacity() > kKeptLineBuffer)
          partial = std::string();
        else
          partial.clear();
      }
      if (!sent) {
        open = false;
        break;
      }
      rest.remove_prefix(length + 1);
      if (channel.backlog() > kPageBacklogLimit) co_await page_caught_up(channel);
    }
  }
  out.close(ignored);
}

// Standard error to its end, trimmed and cut to its last characters; empty when it cannot be
// read or is not UTF-8.
Task<std::string> collect_errors(asio::readable_pipe& err) {
  ErrorTail tail;
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    auto [error, size] =
        co_await err.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    tail.append(std::string_view(buffer.data(), size));
    if (error == asio::error::eof) co_return tail.finish();
    if (error) co_return std::string();
  }
}

// Both output streams to their ends: the line events sent, and the error text.
Task<std::string> drain_output(RunHandover& run, oneshot::Sender& drained) {
  auto errors = co_await (forward_lines(run.out, *run.channel) && collect_errors(run.err));
  drained.send();
  co_return errors;
}

// The program's exit status when it ended by itself; nothing when a stop came first (or a signal
// ended it, or waiting failed). Until the output is drained a stop is still heard and kills the
// run's whole group, also after the program itself has exited: what it left running may be
// holding the output open.
Task<std::optional<int>> exit_or_stop(process::Child& child, oneshot::Receiver& stop,
                                      oneshot::Receiver& drained) {
  enum class First { exited, stop };
  auto first = co_await first_of<First>(child.wait(), stop.wait());
  if (first.is(First::stop) && first.get<First::stop>()) {
    co_await child.kill_and_reap();
    co_return std::nullopt;
  }
  std::optional<int> code;
  if (first.is(First::exited)) {
    if (const auto& status = first.get<First::exited>()) code = status->code;
  } else if (auto status = co_await child.wait()) {
    code = status->code;
  }
  enum class Later { stop, drained };
  auto later = co_await first_of<Later>(stop.wait(), drained.wait());
  if (later.is(Later::stop) && later.get<Later::stop>()) (void)child.kill();
  co_return code;
}

}  // namespace

Task<> pump_output(RunHandover run) {
  auto [drained_sender, drained] = oneshot::make_signal();
  auto [errors, code] =
      co_await (drain_output(run, drained_sender) && exit_or_stop(run.child, run.stop, drained));
  // The group's id goes back only now: what the program left running by itself lives on.
  run.child.reap();

  // The entry may be gone already when agent_stop took it. Dropping its sender fires the stop,
  // which nobody hears any more: the waits for it have ended.
  (void)run.app->state<Runs>().stop_senders.remove(run.run_id);

  (void)send_agent_event(*run.channel, ExitEvent{code, std::move(errors)});
}

}  // namespace quorvane::agent
