#pragma once
// System calls made straight to the kernel, for a starting child: until its exec it runs in the
// host's memory (like vfork), where a library's or a sanitizer's bookkeeping of descriptors and
// signal handlers is the host's own, shared with its other threads. Going around the library
// leaves that bookkeeping as the host has it. Each call gives its result, or -errno.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

namespace quorvane::process::direct {

#define QUORVANE_DIRECT __attribute__((no_sanitize("address", "thread", "undefined")))

// Every argument goes to the kernel as one machine word.
template <class T>
QUORVANE_DIRECT inline long as_word(T value) noexcept {
  if constexpr (std::is_null_pointer_v<T>)
    return 0;
  else if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<long>(value);
  else
    return static_cast<long>(value);
}

template <class... Args>
QUORVANE_DIRECT inline long call(long number, Args... args) noexcept {
  const long result = ::syscall(number, as_word(args)...);
  return result < 0 ? -errno : result;
}

// The kernel's own form of a signal's action (not the C library's struct sigaction, whose mask is
// larger): the same on x86-64 and AArch64.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "KernelAction is laid out for x86-64 and AArch64"
#endif
constexpr std::size_t kKernelMaskBytes = sizeof(unsigned long);

QUORVANE_DIRECT inline long signal_action(int signal, const KernelAction* action,
                                          KernelAction* before) noexcept {
  return call(SYS_rt_sigaction, signal, action, before, kKernelMaskBytes);
}
// The C library's sigset_t begins with the kernel's mask.
QUORVANE_DIRECT inline long signal_mask(int how, const sigset_t* mask) noexcept {
  return call(SYS_rt_sigprocmask, how, mask, nullptr, kKernelMaskBytes);
}
QUORVANE_DIRECT inline long new_session() noexcept {
  return call(SYS_setsid);
}
QUORVANE_DIRECT inline long open_file(const char* path, int flags) noexcept {
  return call(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0);
}
QUORVANE_DIRECT inline long duplicate(int from, int to) noexcept {
  return call(SYS_dup3, from, to, 0);
}
QUORVANE_DIRECT inline long keep_open_on_exec(int fd) noexcept {
  return call(SYS_fcntl, fd, F_SETFD, 0);
}
QUORVANE_DIRECT inline long close_file(int fd) noexcept {
  return call(SYS_close, fd);
}
QUORVANE_DIRECT inline long close_from(unsigned first) noexcept {
  return call(SYS_close_range, first, ~0U, 0);
}
QUORVANE_DIRECT inline long change_directory(const char* path) noexcept {
  return call(SYS_chdir, path);
}
QUORVANE_DIRECT inline long write_bytes(int fd, const void* bytes, std::size_t size) noexcept {
  return call(SYS_write, fd, bytes, size);
}
QUORVANE_DIRECT inline long wait_writable(int fd, long milliseconds) noexcept {
  pollfd ready{fd, POLLOUT, 0};
  timespec limit{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  return call(SYS_ppoll, &ready, 1, &limit, nullptr, 0);
}
// Milliseconds of the monotonic clock.
QUORVANE_DIRECT inline long long now_ms() noexcept {
  timespec now{};
  call(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
QUORVANE_DIRECT inline long execute(const char* program, char* const* argv,
                                    char* const* envp) noexcept {
  return call(SYS_execve, program, argv, envp);
}
[[noreturn]] QUORVANE_DIRECT inline void exit_now(int status) noexcept {
  for (;;)
    ::syscall(SYS_exit_group, status);
}

#undef QUORVANE_DIRECT

}  // namespace quorvane::process::direct
