#pragma once
// Child processes on the runtime: a program started by its full path with an exact argument
// list (no shell), each in a session and process group of its own, waited for without holding
// a thread, and killed with its whole group when its handle goes away before it was reaped.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane::process {

// What a child's standard stream is connected to.
enum class Stdio { null, piped };

struct Command {
  std::filesystem::path program;  // started as given: never looked up along PATH
  std::vector<std::string> args;  // after the program's own name
  // Values set in the child's environment over the host's own.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;  // absent: the host's working directory
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
};

struct ExitStatus {
  std::optional<int> code;    // set when the program exited by itself
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// A started program. Move-only. Use it from one task (strand) at a time.
//
// The program leads a process group of its own, and the group stays the host's to signal until
// reap(): an exited leader is left unreaped until then, so its id cannot be handed to anybody
// else while a stop may still need to reach what the program left running.
class Child {
 public:
  // Starts the program. Its descriptors are its three standard streams and nothing else of the
  // host's. The guardian knows its group before it runs (the child tells it before its exec). The
  // failure text is the system's description of why it could not start; a NUL in the program's
  // path, an argument or an environment entry is refused before anything starts.
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that has not been reaped gets SIGKILL on its whole group, whether or not its leader
  // has exited, and is reaped (at once, or on the runtime once it ends): it never stays a zombie.
  ~Child();

  // The host's ends of the piped streams, each given out once.
  std::optional<asio::writable_pipe> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<asio::readable_pipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<asio::readable_pipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the program to end; later calls give the same status at once. The program is not
  // reaped: its group stays reachable by kill() until reap().
  Task<Result<ExitStatus>> wait();

  // SIGKILL to the child's whole process group: a launcher, the program it runs and whatever
  // they left behind all end. Nothing to do once the child has been reaped.
  Result<void> kill();

  // Reaps a program that has ended and gives its group's id back; the group is never signalled
  // again, so what the program left running on purpose (a browser it opened, say) lives on.
  // Nothing happens while the program still runs.
  void reap();

  // SIGKILL to the whole group, then waits for the program's end and reaps it: once this returns
  // the program is gone (unless the kill or the wait failed, when the handle's own end sees to
  // it). What the program left holding its output ends too.
  Task<> kill_and_reap();

  bool exited() const { return status_.has_value(); }
  bool reaped() const { return reaped_; }
  int pid() const { return pid_; }

 private:
  Child() = default;
  // Kills the group and reaps the child on the runtime once it has ended, without waiting.
  void abandon() noexcept;

  int pid_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> exit_watch_;  // the child's pidfd
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
  std::optional<asio::writable_pipe> stdin_;
  std::optional<asio::readable_pipe> stdout_, stderr_;
};

// SIGKILL to the group of every child that has not been reaped, for when the host ends; no child
// starts after it. Safe from any thread.
void kill_every_group();

// Both output streams read to their ends, and the exit status.
struct Captured {
  std::string out, err;
  ExitStatus status;
};

// Why run_and_capture gave no output.
enum class CaptureFailure {
  not_started,  // the program could not be started
  timed_out,    // `limit` passed before the program ended and both streams closed
  unreadable,   // an output stream or the program's end could not be read
};

// What run_and_capture keeps of each output stream unless told otherwise: far more than any
// answer the host asks a program for, and little enough that a program writing without end costs
// the host no memory to speak of, nor the time of moving gigabytes about.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{1} << 20;

// Runs the command with its standard output and standard error captured (whatever the
// command says for them), reading both while waiting for the exit; `limit` counts from the
// start. Of each stream the first `kept_bytes` are kept; the rest is read and dropped, so the
// program never waits on a full pipe and its exit still counts. Whenever it fails after the
// start, the whole group is killed and reaped first, also when the program itself has exited
// and something it started holds the output open.
Task<Result<Captured, CaptureFailure>> run_and_capture(Command command,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::size_t kept_bytes = kMaxCapturedBytes);

// Reads a pipe to its end, keeping its first `kept_bytes` and dropping the rest.
Task<Result<std::string>> read_to_end(asio::readable_pipe& pipe, std::size_t kept_bytes);

}  // namespace quorvane::process
