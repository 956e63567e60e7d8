// The real program in its window, built with its update endpoint on a loopback port: at start it
// asks the endpoint once, reports a failed check with its one line on standard error, and goes
// on running with its window up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "support/eventually.hpp"
#include "update_loop/release_server.hpp"

// Last: Xlib's macros (None, Success, Bool) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecordPath = "/desktop/update.json";

std::uint16_t origin_port() {
  const std::string origin = QUORVANE_LOOPBACK_ORIGIN;
  return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// The top-level windows of a process, as the window manager lists them.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {}
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool open() const { return display_ != nullptr; }

  std::vector<Window> windows_of(pid_t pid) {
    std::vector<Window> found;
    for (Window window : window_property(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
      auto owner = window_property(window, "_NET_WM_PID", XA_CARDINAL);
      if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) found.push_back(window);
    }
    return found;
  }

  // Asks the window manager to close the window, as the person would with its close button.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager, which the window manager obeys at once
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

 private:
  std::vector<unsigned long> window_property(Window window, const char* name,
                                             Atom type = XA_WINDOW) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 4096, False,
                           type, &actual_type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
  }

  Display* display_;
};

// The program started in its own process group, with its standard error on a pipe.
class Program {
 public:
  explicit Program(const char* path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], STDERR_FILENO);
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    stderr_ = fds[0];
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Program() {
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  std::optional<int> status() { return running() ? std::nullopt : status_; }

  // Everything the program has written to standard error so far, reading for up to `wait`.
  const std::string& errors(std::chrono::milliseconds wait = 0ms) {
    const auto until = Clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd ready{stderr_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char buffer[4096];
      ssize_t got = read(stderr_, buffer, sizeof buffer);
      if (got <= 0) break;
      errors_.append(buffer, static_cast<std::size_t>(got));
    }
    return errors_;
  }

  // Waits until standard error holds a whole line.
  bool wait_for_line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (errors_.find('\n') == std::string::npos && Clock::now() < until)
      errors(50ms);
    return errors_.find('\n') != std::string::npos;
  }

  bool wait_for_exit(std::chrono::milliseconds limit) {
    return testing_support::eventually([&] { return !running(); }, limit);
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
  std::string errors_;
};

struct Endpoint {
  const char* name;
  ReleaseServer::Reply reply;
  // All the program writes to standard error while it runs and when it is closed.
  std::string errors;
};

void PrintTo(const Endpoint& endpoint, std::ostream* out) {
  *out << endpoint.name;
}

class UpdateAtStart : public ::testing::TestWithParam<Endpoint> {};

TEST_P(UpdateAtStart, ChecksOnceAndGoesOnRunning) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
  Desktop desktop;
  ASSERT_TRUE(desktop.open());
  std::optional<ReleaseServer> server;
  try {
    server.emplace(origin_port());
  } catch (const boost::system::system_error& error) {
    GTEST_SKIP() << "the test build's update endpoint " << QUORVANE_LOOPBACK_ORIGIN
                 << " cannot be served: port " << origin_port() << " on 127.0.0.1 is in use ("
                 << error.code().message() << ")";
  }
  server->serve(kRecordPath, GetParam().reply);

  Program program(QUORVANE_LOOPBACK_UPDATE_PROGRAM);
  ASSERT_GT(program.pid(), 0);

  // Its standard error is read meanwhile, so that the program never waits on a full pipe.
  std::vector<Window> windows;
  testing_support::eventually(
      [&] {
        if (!program.running()) return true;
        program.errors(50ms);
        windows = desktop.windows_of(program.pid());
        return !windows.empty();
      },
      30s);
  ASSERT_TRUE(program.running()) << program.errors();
  ASSERT_EQ(windows.size(), 1u) << "the main window did not appear";

  ASSERT_TRUE(server->wait_for(kRecordPath, 1, 20s)) << "no update check";
  if (!GetParam().errors.empty()) {
    ASSERT_TRUE(program.wait_for_line(10s)) << program.errors();
  }

  // A while later: still running, its window up, nothing more written, no second request.
  program.errors(3s);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(desktop.windows_of(program.pid()), windows);
  EXPECT_EQ(program.errors(), GetParam().errors);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kRecordPath);
  EXPECT_EQ(requests[0].accept, "application/json");

  // Closed by its window, it ends normally and writes nothing on the way out.
  desktop.close(windows[0]);
  ASSERT_TRUE(program.wait_for_exit(10s)) << "the program did not end when its window closed";
  const int status = *program.status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(program.errors(100ms), GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, UpdateAtStart,
    ::testing::Values(
        Endpoint{"Failing",
                 {500, "the record store is down", {{"Content-Type", "text/plain"}}},
                 "Quorvane could not update itself: Update check failed with status: 500\n"},
        Endpoint{"NoUpdate", {204, "", {}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::testing
