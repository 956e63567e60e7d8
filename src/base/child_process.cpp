#include "base/child_process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/direct_syscalls.hpp"
#include "base/first_of.hpp"
#include "base/guardian.hpp"
#include "base/system_error.hpp"

extern char** environ;

namespace quorvane::process {
namespace {

// Closes a descriptor when it goes out of scope, unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  OwnedFd read, write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// The host's environment with the command's values set over it.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env)
      overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [key, value] : command.env)
    entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

ExitStatus decode(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) status.signal = info.si_status;
  return status;
}

// The leaders whose groups are still the host's to signal: started and not yet reaped. Never
// destroyed, since the host's last act may be to kill them.
struct LiveGroups {
  std::mutex mutex;
  std::unordered_set<int> leaders;
  bool closed = false;  // the host is ending: nothing more starts
};
LiveGroups& live_groups() {
  static auto* groups = new LiveGroups;
  return *groups;
}

// Reaps an ended leader. Its id leaves the live groups (and the guardian's list) first, under
// their lock, so that kill_every_group never signals an id that could already belong to somebody
// else.
void reap_ended(int pid) {
  {
    std::lock_guard lock(live_groups().mutex);
    live_groups().leaders.erase(pid);
    release_group(pid);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

// The child's end, looked at without waiting and without reaping it: `si_pid` is 0 while the
// child still runs. Not reaping keeps the leader's id naming its group until reap().
Result<siginfo_t> look_at_end(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  return info;
}

bool has_ended(int pid) {
  auto end = look_at_end(pid);
  return !end || end->si_pid != 0;
}

// Reaps a child that was just killed: its pidfd turns readable once it has ended. Readiness is
// only a hint, so a child still finishing its exit is waited for again rather than blocked on.
void reap_when_ended(int pid, std::shared_ptr<asio::posix::stream_descriptor> watch) {
  watch->async_wait(asio::posix::stream_descriptor::wait_read,
                    [pid, watch](const boost::system::error_code& error) {
                      if (!error && !has_ended(pid))
                        reap_when_ended(pid, watch);
                      else
                        reap_ended(pid);
                    });
}

// A NUL would cut the text short on its way to the program, so such a start is refused.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool can_be_handed_over(const Command& command) {
  if (holds_nul(command.program.native())) return false;
  for (const auto& arg : command.args)
    if (holds_nul(arg)) return false;
  for (const auto& [key, value] : command.env)
    if (holds_nul(key) || holds_nul(value)) return false;
  return true;
}

// What the guardian made of a starting child's message.
enum class Told { not_yet, taken, refused };

// What a starting child does before its exec, all of it made before the start, since from then
// on the child runs in the host's memory, which other threads go on using: only async-signal-safe
// calls, nothing allocated, nothing of the host's written but `error` and `told`.
struct StartPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the host's working directory
  int streams[3];   // the child's end of each piped standard stream; -1: the null device
  int error = 0;    // why the child did not reach its program
  Told told = Told::not_yet;
};

// The child's side runs in the host's memory until its exec: it calls the kernel directly (see
// direct_syscalls.hpp), and no sanitizer watches it.
#define QUORVANE_STARTING_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] QUORVANE_STARTING_CHILD void failed(StartPlan& plan, long error) {
  plan.error = static_cast<int>(-error);
  direct::exit_now(127);
}

// The child's side of a start, on a stack of its own. It ends in the program or in its exit.
QUORVANE_STARTING_CHILD int become_program(void* argument) {
  StartPlan& plan = *static_cast<StartPlan*>(argument);
  // A handler of the host's must never run here, in the host's memory: handled signals go back
  // to their defaults, as the exec would do. Ignored ones stay ignored, but for SIGPIPE, which
  // is ignored, and not blocked so that it is dropped as it comes, only until the guardian has
  // the message.
  for (int signal = 1; signal < NSIG; ++signal) {
    direct::KernelAction action{};
    if (direct::signal_action(signal, nullptr, &action) != 0) continue;
    if (signal != SIGPIPE && (action.handler == SIG_DFL || action.handler == SIG_IGN)) continue;
    action.handler = signal == SIGPIPE ? SIG_IGN : SIG_DFL;
    action.flags = 0;
    direct::signal_action(signal, &action, nullptr);
  }
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  direct::signal_mask(SIG_UNBLOCK, &pipe_signal);
  // A session of its own makes the child lead a new process group, so one kill reaches
  // everything it starts, and keeps an interactive shell away from the host's terminal.
  const long group = direct::new_session();
  if (group < 0) failed(plan, group);
  for (int fd = 0; fd < 3; ++fd) {
    long from = plan.streams[fd];
    if (from < 0) {
      from = direct::open_file("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) failed(plan, from);
    }
    const long done =
        from == fd ? direct::keep_open_on_exec(fd) : direct::duplicate(static_cast<int>(from), fd);
    if (done < 0) failed(plan, done);
    if (plan.streams[fd] < 0 && from != fd) direct::close_file(static_cast<int>(from));
  }
  if (plan.cwd) {
    if (const long changed = direct::change_directory(plan.cwd); changed < 0) failed(plan, changed);
  }
  // The guardian knows the group before the program runs: however the host ends from here on,
  // the group ends with it. A guardian that is gone or does not take the message in time is
  // given up by the host, which works on without it, and the program still starts.
  plan.told = guard_own_group_before_exec(static_cast<int>(group)) ? Told::taken : Told::refused;
  // Whatever the host opened without close-on-exec stays out of the child too.
  if (const long closed = direct::close_from(3); closed < 0) failed(plan, closed);
  // The host ignores SIGPIPE; its children get the default back, and no blocked signals.
  const direct::KernelAction default_action{};
  direct::signal_action(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  direct::signal_mask(SIG_SETMASK, &none);
  failed(plan, direct::execute(plan.program, plan.argv, plan.envp));
}

#undef QUORVANE_STARTING_CHILD

// Starts `child` like vfork, on `stack`. The thread sanitizer takes a clone for a fork and, in
// the child, resets its records of the process's descriptors, which here are the host's own; the
// C library's clone, called past the sanitizer, leaves them as they are.
pid_t start_in_host_memory(int (*child)(void*), void* stack, void* argument) {
  constexpr int kFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#if defined(__SANITIZE_THREAD__)
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto library_clone = [] {
    void* library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<Clone>(::dlsym(library, "clone")) : nullptr;
  }();
  if (!library_clone) {
    errno = ENOSYS;
    return -1;
  }
  return library_clone(child, stack, kFlags, argument);
#else
  return ::clone(child, stack, kFlags, argument);
#endif
}

// The stack a starting child runs on, with a page below it that faults instead of letting an
// overflow reach the host's memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  ChildStack() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = kSize + page;
    void* area = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) {
      error_ = errno;
      return;
    }
    if (::mprotect(static_cast<char*>(area) + page, kSize, PROT_READ | PROT_WRITE) != 0) {
      error_ = errno;
      ::munmap(area, size_);
      return;
    }
    base_ = static_cast<char*>(area);
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, size_);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // The stack's top (it grows down); null when it could not be made, for `error`.
  void* top() const { return base_ ? base_ + size_ : nullptr; }
  int error() const { return error_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  if (!can_be_handed_over(command)) return fail(system_error_text(EINVAL));
  // The child's ends of its pipes; closed here once the child holds its copies.
  OwnedFd child_ends[3];
  OwnedFd host_ends[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::null) continue;
    auto ends = make_pipe();
    RETURN_IF_FAILED(ends);
    child_ends[fd] = fd == 0 ? std::move(ends->read) : std::move(ends->write);
    host_ends[fd] = fd == 0 ? std::move(ends->write) : std::move(ends->read);
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program.string());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  StartPlan plan{.program = command.program.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .cwd = command.cwd ? command.cwd->c_str() : nullptr,
                 .streams = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}};
  ChildStack stack;
  if (!stack.top()) return fail(system_error_text(stack.error()));

  // The group is registered before anybody can ask to kill every group, and none starts once
  // the host is ending.
  std::unique_lock live(live_groups().mutex);
  if (live_groups().closed) return fail(system_error_text(ECANCELED));
  // Like vfork: the child shares the host's memory until its exec and this thread waits until
  // then, so a start costs the same however large the host is. No signal reaches the child
  // before it has set its handlers back.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = start_in_host_memory(become_program, stack.top(), &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fail(system_error_text(clone_error));
  if (plan.told == Told::refused) give_up_guardian();
  if (plan.error != 0) {
    // It never reached its program. Taken off the guardian's list before it is reaped.
    if (plan.told == Told::taken) release_group(pid);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error_text(plan.error));
  }
  live_groups().leaders.insert(pid);
  live.unlock();
  for (auto& end : child_ends)
    end.reset();

  Child child;
  child.pid_ = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    reap_ended(pid);
    child.reaped_ = true;
    return fail(system_error_text(error));
  }
  child.exit_watch_ = std::make_unique<asio::posix::stream_descriptor>(runtime::io(), pidfd);
  if (host_ends[0].get() >= 0) child.stdin_.emplace(runtime::io(), host_ends[0].release());
  if (host_ends[1].get() >= 0) child.stdout_.emplace(runtime::io(), host_ends[1].release());
  if (host_ends[2].get() >= 0) child.stderr_.emplace(runtime::io(), host_ends[2].release());
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_watch_(std::move(other.exit_watch_)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    exit_watch_ = std::move(other.exit_watch_);
    status_ = std::exchange(other.status_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  abandon();
}

void Child::abandon() noexcept {
  if (pid_ <= 0 || reaped_ || !exit_watch_) return;
  // Not reaped yet, so the id still names the child's group and nobody else's.
  ::kill(-pid_, SIGKILL);
  if (status_) {
    reap();
  } else {
    reap_when_ended(pid_, std::move(exit_watch_));
    reaped_ = true;
  }
}

Task<Result<ExitStatus>> Child::wait() {
  if (status_) co_return *status_;
  if (!exit_watch_) co_return fail("the child process is gone");
  for (;;) {
    boost::system::error_code error;
    co_await exit_watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail(system_error_text(error));
    // Readiness is only a hint, so the look never blocks the worker: a child still running is
    // waited for again.
    auto end = look_at_end(pid_);
    CO_RETURN_IF_FAILED(end);
    if (end->si_pid == 0) continue;
    status_ = decode(*end);
    co_return *status_;
  }
}

Result<void> Child::kill() {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(-pid_, SIGKILL) != 0) return fail(system_error_text(errno));
  return {};
}

void Child::reap() {
  if (reaped_ || pid_ <= 0 || !status_) return;
  reap_ended(pid_);
  reaped_ = true;
  exit_watch_.reset();
}

Task<> Child::kill_and_reap() {
  if (!kill()) co_return;
  (void)co_await wait();
  reap();
}

void kill_every_group() {
  auto& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.closed = true;
  for (const int leader : groups.leaders)
    ::kill(-leader, SIGKILL);
}

Task<Result<std::string>> read_to_end(asio::readable_pipe& pipe, std::size_t kept_bytes) {
  std::string text;
  char buffer[16384];
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    text.append(buffer, std::min(n, kept_bytes - text.size()));
    if (error == asio::error::eof) co_return text;
    if (error) co_return fail(system_error_text(error));
  }
}

Task<Result<Captured, CaptureFailure>> run_and_capture(Command command,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::size_t kept_bytes) {
  command.out = Stdio::piped;
  command.err = Stdio::piped;
  auto child = Child::spawn(command);
  if (!child) co_return CaptureFailure::not_started;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  auto collect = [&]() -> Task<Result<Captured, CaptureFailure>> {
    using namespace asio::experimental::awaitable_operators;
    auto [out_text, err_text, status] =
        co_await (read_to_end(*out, kept_bytes) && read_to_end(*err, kept_bytes) && child->wait());
    if (!out_text || !err_text || !status) co_return CaptureFailure::unreadable;
    co_return Captured{std::move(*out_text), std::move(*err_text), *status};
  };
  enum class Ended { collected, timed_out };
  auto ended = co_await first_of<Ended>(collect(), deadline_at(deadline));
  if (ended.is(Ended::timed_out) || !ended.get<Ended::collected>()) {
    // Killed with its whole group (what the program left holding its output included), and
    // reaped, before the caller hears of it.
    co_await child->kill_and_reap();
    if (ended.is(Ended::timed_out)) co_return CaptureFailure::timed_out;
    co_return CaptureFailure::unreadable;
  }
  child->reap();
  co_return std::move(ended.get<Ended::collected>());
}

}  // namespace quorvane::process
