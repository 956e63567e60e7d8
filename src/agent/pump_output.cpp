#include "agent/pump_output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "agent/agent_event.hpp"
#include "agent/runs.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;

constexpr std::size_t kReadBuffer = 8192;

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

// Sends one line (its "\n" already dropped) unless it is not UTF-8; false ends the loop.
bool send_line(shell::Channel& channel, std::string_view line, bool drop_carriage_return) {
  if (drop_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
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

// Each line of standard output as a line event, until the end, a read error or a line that is
// not UTF-8. The pipe is closed when the loop ends, whether or not the program still runs.
Task<> forward_lines(asio::readable_pipe& out_pipe, shell::Channel& channel) {
  asio::posix::stream_descriptor out(out_pipe.get_executor(), out_pipe.release());
  boost::system::error_code ignored;
  out.non_blocking(true, ignored);
  std::array<char, kReadBuffer> buffer;
  std::string partial;  // a line that began in an earlier read
  bool open = true;
  while (open) {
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
        partial.append(rest);
        break;
      }
      const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
      bool sent;
      if (partial.empty()) {
        sent = send_line(channel, rest.substr(0, length), true);
      } else {
        partial.append(rest.substr(0, length));
        sent = send_line(channel, partial, true);
        partial.clear();
      }
      if (!sent) {
        open = false;
        break;
      }
      rest.remove_prefix(length + 1);
    }
  }
  out.close(ignored);
}

// The whole of standard error, trimmed, cut to its last characters; empty when it cannot be
// read or is not UTF-8.
Task<std::string> collect_errors(asio::readable_pipe& err) {
  auto text = co_await process::read_to_end(err);
  if (!text || !utf8::is_valid(*text)) co_return std::string();
  co_return std::string(utf8::last_scalars(utf8::trim(*text), ERRORS_TAIL_CHARS));
}

// Which of the exit and the stop came first. Both branches run on the task's strand.
struct ExitRace {
  bool exited = false;
  bool stopped = false;
};

Task<> kill_on_stop(process::Child& child, oneshot::Receiver& stop, ExitRace& race) {
  const bool fired = co_await stop.wait();
  if (!fired || race.exited) co_return;
  race.stopped = true;
  if (!child.reaped()) (void)child.kill();  // the exit branch still reaps it
}

// The exit status when the program exited by itself; nothing after a signal or a failed wait.
Task<std::optional<int>> wait_for_exit(process::Child& child, oneshot::Receiver& stop,
                                       ExitRace& race) {
  auto status = co_await child.wait();
  race.exited = true;
  stop.close();  // a stop that comes now finds nobody listening
  co_return status ? status->code : std::nullopt;
}

// The exit status, or nothing after a stop, a signal death or a failed wait.
Task<std::optional<int>> exit_or_stop(process::Child& child, oneshot::Receiver& stop) {
  ExitRace race;
  auto code = co_await (kill_on_stop(child, stop, race) && wait_for_exit(child, stop, race));
  if (race.stopped) co_return std::nullopt;
  co_return code;
}

}  // namespace

Task<> pump_output(RunHandover run) {
  auto [errors, code] = co_await (forward_lines(run.out, *run.channel) && collect_errors(run.err) &&
                                  exit_or_stop(run.child, run.stop));

  // The entry may be gone already when agent_stop took it; its sender is dropped unsent here.
  (void)run.app->state<Runs>().stop_senders.remove(run.run_id);

  (void)send_agent_event(*run.channel, ExitEvent{code, std::move(errors)});
}

}  // namespace quorvane::agent
