#pragma once
// A run's output task: forwards the program's standard output line by line, keeps its standard
// error, waits for its exit or the run's stop, and ends the channel with one exit event.

#include <cstdint>
#include <memory>

#include <boost/asio/readable_pipe.hpp>

#include "base/child_process.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "shell/app.hpp"

namespace quorvane::agent {

// How far, in bytes of messages, the page may fall behind a run's output before the output task
// stops reading and the program waits on its own writes.
inline constexpr std::size_t kPageBacklogLimit = std::size_t{1} << 20;

// The longest line of standard output, in bytes without its line end ("\n" or "\r\n"), that
// reaches the page. A longer line ends the line events as a line that is not UTF-8 does, and is
// never held whole: at six bytes of JSON for each of its bytes at worst, the longest line's
// message stays far below what the web engine takes in one script.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Everything a run's output task owns, handed over whole when the run has been registered.
struct RunHandover {
  shell::AppHandle app;  // to find Runs again when the run ends
  std::uint64_t run_id = 0;
  process::Child child;  // standard input closed, its streams taken out, killed when dropped
  asio::readable_pipe out;
  asio::readable_pipe err;
  std::shared_ptr<shell::Channel> channel;
  oneshot::Receiver stop;
};

// Runs until the program has ended (or been stopped) and both output streams are closed; then
// removes the run from Runs and sends the exit event, always the channel's last message.
Task<> pump_output(RunHandover run);

}  // namespace quorvane::agent
