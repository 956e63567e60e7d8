// The program's entry: a sound process for the host, then its start-up.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/guardian.hpp"
#include "host/run_app.hpp"

int main() {
  // A standard descriptor that is not open is opened on the null device, so that nothing the
  // host opens later takes its number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened == -1) std::abort();
    if (opened != fd) {
      if (dup2(opened, fd) == -1) std::abort();
      close(opened);
    }
  }
  // The host waits for its children, so their ends must not be reaped by the system for it,
  // as they would be under a starter that left SIGCHLD ignored. Every other signal stays as
  // the starter set it.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_default, nullptr);
  // Before any thread exists: the agent programs' groups are killed however the host ends.
  quorvane::process::start_guardian();
  // A write to a pipe whose reader has gone fails with an error instead of ending the host.
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::host::run_app();
}
