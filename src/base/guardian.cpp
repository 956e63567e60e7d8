#include "base/guardian.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/direct_syscalls.hpp"

namespace quorvane::process {
namespace {

// One message to the guardian. Written whole by one write, which a pipe keeps in one piece.
struct Record {
  std::uint32_t kind;
  std::int32_t leader;
};
static_assert(sizeof(Record) <= PIPE_BUF);

enum Kind : std::uint32_t { kGuard = 1, kRelease = 2 };

// How long the host waits on a guardian that does not take its messages before it gives it up.
constexpr std::chrono::milliseconds kLongestWait{250};

// The host's end of the pipe; -1 without a guardian. Never closed once given up: another thread
// may still be writing to it, and its number must not pass to a file opened meanwhile.
std::atomic<int> g_pipe{-1};
pid_t g_guardian = -1;

[[noreturn]] void guard(int in) {
  std::vector<std::int32_t> leaders;
  Record records[64];
  std::size_t held = 0;  // bytes of `records` filled
  for (;;) {
    const ssize_t n = ::read(in, reinterpret_cast<char*>(records) + held, sizeof records - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the host is gone
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held / sizeof(Record);
    for (std::size_t i = 0; i < whole; ++i) {
      const Record& record = records[i];
      // Only a group leader's id is taken: a kill of group 0 or 1 would reach the guardian's own
      // group or every process.
      if (record.kind == kGuard && record.leader > 1) {
        leaders.push_back(record.leader);
      } else if (record.kind == kRelease) {
        for (auto& leader : leaders) {
          if (leader != record.leader) continue;
          leader = leaders.back();
          leaders.pop_back();
          break;
        }
      }
    }
    held -= whole * sizeof(Record);
    std::memmove(records, reinterpret_cast<char*>(records) + whole * sizeof(Record), held);
  }
  for (const std::int32_t leader : leaders)
    ::kill(-leader, SIGKILL);
  ::_exit(0);
}

// Signals a terminal or a session sends to the whole process group.
constexpr int kGroupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

// The guardian's own set-up: a session of its own, so that a signal to the host's process group
// (a shell's `kill -9 %1`, `timeout -s KILL`) or from its terminal never reaches it; its
// descriptors are the pipe and the null device, its working directory the root. The group's
// signals are blocked since before the fork, so none reaches it before it has left the group and
// ignores them.
[[noreturn]] void become_guardian(int in) {
  ::setsid();
  for (const int signal : kGroupSignals)
    ::signal(signal, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  constexpr int kIn = 3;
  if (in != kIn && ::dup2(in, kIn) < 0) ::_exit(1);
  ::close_range(kIn + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0)
      ::dup2(null, fd);
    else
      ::close(fd);
  }
  if (null > kIn) ::close(null);
  (void)::chdir("/");
  ::prctl(PR_SET_NAME, "quorvane-guard");
  guard(kIn);
}

void give_up(int fd) {
  if (!g_pipe.compare_exchange_strong(fd, -1)) return;
  // A guardian that takes no messages cannot be trusted with the list it holds.
  if (g_guardian > 0) ::kill(g_guardian, SIGKILL);
}

// Writes one message, waiting for room for at most kLongestWait. False when the guardian is gone
// (the write failed) or not listening. A starting child calls it in the host's memory, so it
// calls the kernel directly and no sanitizer watches it.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool deliver(
    int fd, Record record) noexcept {
  const long long deadline = direct::now_ms() + kLongestWait.count();
  for (;;) {
    const long n = direct::write_bytes(fd, &record, sizeof record);
    if (n == static_cast<long>(sizeof record)) return true;
    if (n == -EINTR) continue;
    if (n != -EAGAIN) return false;
    const long long left = deadline - direct::now_ms();
    if (left <= 0) return false;
    const long ready = direct::wait_writable(fd, static_cast<long>(left));
    if (ready < 0 && ready != -EINTR) return false;
  }
}

void tell(Kind kind, int leader) {
  const int fd = g_pipe.load();
  // Gone or not listening: the host works on without it.
  if (fd >= 0 && !deliver(fd, Record{kind, leader})) give_up(fd);
}

}  // namespace

void start_guardian() {
  if (g_pipe.load() >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  sigset_t group_signals, before;
  sigemptyset(&group_signals);
  for (const int signal : kGroupSignals)
    sigaddset(&group_signals, signal);
  ::sigprocmask(SIG_BLOCK, &group_signals, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);
    become_guardian(ends[0]);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return;
  }
  // Messages never wait on a full pipe for longer than the host allows.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  g_guardian = pid;
  g_pipe.store(ends[1]);
}

void guard_group(int leader) {
  tell(kGuard, leader);
}

void release_group(int leader) {
  tell(kRelease, leader);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) bool guard_own_group_before_exec(
    int leader) noexcept {
  const int fd = g_pipe.load();
  return fd < 0 || deliver(fd, Record{kGuard, leader});
}

void give_up_guardian() {
  if (const int fd = g_pipe.load(); fd >= 0) give_up(fd);
}

}  // namespace quorvane::process
