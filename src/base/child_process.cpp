#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Reaps a child that was just killed: its pidfd turns readable once it has ended.
void reap_when_ended(int pid, std::unique_ptr<asio::posix::stream_descriptor> watch) {
  auto shared = std::shared_ptr<asio::posix::stream_descriptor>(std::move(watch));
  shared->async_wait(asio::posix::stream_descriptor::wait_read,
                     [pid, shared](const boost::system::error_code&) {
                       int raw = 0;
                       while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
                       }
                     });
}

// Owns the attributes and file actions of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  SpawnSetup setup;
  // The child's ends of its pipes; closed here once the child holds its copies.
  OwnedFd child_ends[3];
  OwnedFd host_ends[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int fd = 0; fd < 3; ++fd) {
    int error = 0;
    if (modes[fd] == Stdio::null) {
      error = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      auto ends = make_pipe();
      if (!ends) return std::move(ends).take_error();
      child_ends[fd] = fd == 0 ? std::move(ends->read) : std::move(ends->write);
      host_ends[fd] = fd == 0 ? std::move(ends->write) : std::move(ends->read);
      error = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
    }
    if (error != 0) return fail(system_error_text(error));
  }
  // Whatever the host opened without close-on-exec stays out of the child too.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
    return fail(system_error_text(error));
  if (command.cwd) {
    if (int error = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str()))
      return fail(system_error_text(error));
  }

  // A session of its own makes the child lead a new process group, so one kill reaches
  // everything it starts, and keeps an interactive shell away from the host's terminal. The
  // host ignores SIGPIPE; its children get the default back, and no blocked signals.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &mask);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program.string());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                argv.data(), envp.data()))
    return fail(system_error_text(error));
  for (auto& end : child_ends)
    end.reset();

  Child child;
  child.pid_ = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    child.status_ = decode(raw);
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
      status_(std::move(other.status_)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap_later();
    pid_ = std::exchange(other.pid_, -1);
    exit_watch_ = std::move(other.exit_watch_);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  kill_and_reap_later();
}

void Child::kill_and_reap_later() noexcept {
  if (pid_ <= 0 || status_ || !exit_watch_) return;
  // The leader is not reaped yet, so its id still names its group and nobody else's.
  ::kill(-pid_, SIGKILL);
  reap_when_ended(pid_, std::move(exit_watch_));
  pid_ = -1;
}

Task<Result<ExitStatus>> Child::wait() {
  if (status_) co_return *status_;
  if (!exit_watch_) co_return fail("the child process is gone");
  boost::system::error_code error;
  co_await exit_watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(system_error_text(error));
  int raw = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) co_return fail(system_error_text(errno));
  status_ = decode(raw);
  exit_watch_.reset();
  co_return *status_;
}

Result<void> Child::kill() {
  if (status_ || pid_ <= 0) return {};
  if (::kill(-pid_, SIGKILL) != 0) return fail(system_error_text(errno));
  return {};
}

Task<Result<std::string>> read_to_end(asio::readable_pipe& pipe) {
  std::string text;
  char buffer[16384];
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    text.append(buffer, n);
    if (error == asio::error::eof) co_return text;
    if (error) co_return fail(system_error_text(error));
  }
}

Task<std::optional<Result<ExitStatus>>> wait_until(Child& child,
                                                   std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::optional<Result<ExitStatus>> status;
  auto wait_exit = [&]() -> Task<> { status = co_await child.wait(); };
  auto expire = [&]() -> Task<> {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  if ((co_await (wait_exit() || expire())).index() != 0) co_return std::nullopt;
  co_return status;
}

Task<std::optional<Captured>> run_and_capture(Command command,
                                              std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  command.out = Stdio::piped;
  command.err = Stdio::piped;
  auto child = Child::spawn(command);
  if (!child) co_return std::nullopt;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  std::optional<Result<std::string>> out_text, err_text;
  std::optional<Result<ExitStatus>> status;
  auto read_out = [&]() -> Task<> { out_text = co_await read_to_end(*out); };
  auto read_err = [&]() -> Task<> { err_text = co_await read_to_end(*err); };
  auto wait_exit = [&]() -> Task<> { status = co_await child->wait(); };
  auto collect = [&]() -> Task<> { co_await (read_out() && read_err() && wait_exit()); };
  auto expire = [&]() -> Task<> {
    boost::system::error_code ignored;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  const auto first = co_await (collect() || expire());
  if (first.index() != 0 || !out_text || !err_text || !status) {
    // Killed with its whole group, and reaped, before the caller hears of it.
    (void)child->kill();
    (void)co_await child->wait();
    co_return std::nullopt;
  }
  if (!*out_text || !*err_text || !*status) co_return std::nullopt;
  co_return Captured{std::move(**out_text), std::move(**err_text), **status};
}

}  // namespace quorvane::process
