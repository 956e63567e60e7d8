// Real outside clients against the relay: curl, and a headless Chromium that follows an
// authorization page's redirect to the listener. Skipped when the program is missing.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/command_line.hpp"

#include "oauth/listener.hpp"
#include "oauth/loopback_client.hpp"
#include "oauth/redirect.hpp"
#include "oauth/sign_in.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"
#include "support/scratch.hpp"
#include "support/tasks.hpp"

namespace quorvane::oauth {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::err;
using quorvane::testing::invoke;
using quorvane::testing::ok;
using quorvane::testing::port_is_free;
using quorvane::testing::run_command_line;

// Looks only in these three directories, not along PATH, and gives the first file there that the
// caller may execute; an empty optional makes the test skip.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class RealClientTest : public ::testing::Test {
 protected:
  RealClientTest() { app->states().manage<SignIn>(); }

  std::shared_ptr<shell::HeadlessApp> app =
      std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
};

TEST_F(RealClientTest, CurlGetsNotFoundThenThePage) {
  const auto curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto window = app->add_window("main");
  const auto port = testing_support::listen_anywhere(app);
  // Each use appends a path and closes the single quote opened here; -i keeps the status line and
  // headers in curl's output, so it compares with the whole response text.
  const std::string base =
      curl->string() + " -sS -i --max-time 20 'http://127.0.0.1:" + std::to_string(port);
  // Started before either request and waited on only after both, so the 404 request arrives while
  // the code is already pending.
  auto code = invoke(app, "oauth_code", "{}");
  EXPECT_EQ(run_command_line(base + "/favicon.ico'"), response_text("404 Not Found", "Not found"));
  // %2F decodes to a slash and + to a space, as the expected code and state show; scope has no
  // field in the result.
  EXPECT_EQ(run_command_line(base + "/callback?code=4%2F0Ab-x&state=q+r&scope=email'"),
            response_text("200 OK", SIGNED_IN_PAGE));
  EXPECT_EQ(code.wait(), ok(R"({"code":"4/0Ab-x","error":null,"state":"q r"})"));
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"unminimize", "set_focus"}));
  // Serving the redirect ends the listener, so the port can be bound again.
  EXPECT_TRUE(port_is_free(port));
}

// A stand-in for the service's authorization page: every request is sent on to `location`.
class RedirectingServer {
 public:
  explicit RedirectingServer(std::string location) : location_(std::move(location)) {
    // Port 0 lets the system choose; release hands the descriptor to this object, which closes it
    // only after the thread has been joined.
    auto bound = bind_loopback(0);
    if (!bound) throw std::runtime_error(bound.error());
    port = bound->local_endpoint().port();
    fd_ = bound->release();
    thread_ = std::thread([this] { serve(); });
  }
  ~RedirectingServer() {
    // The serving loop rechecks this flag after each poll of at most 50 ms, so join waits about
    // that long plus any request being read.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port = 0;
  std::atomic<int> requests{0};

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buffer[2048];
      // Reads until the blank line that ends a head, or until the peer closes, errs or times out;
      // the head is never parsed, and every connection gets the same redirect.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // Counted whether or not a whole head arrived, so the test can check that the browser
      // reached this server.
      ++requests;
      const std::string response = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                   "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  std::string location_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(RealClientTest, ABrowserFollowingTheRedirectGetsThePageAndTheCodeGetsItsValues) {
  const auto chromium = find_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  auto window = app->add_window("main");
  const auto port = testing_support::listen_anywhere(app);
  // %3D in the state decodes to '=', and iss is not among the result's fields.
  RedirectingServer authorize("http://127.0.0.1:" + std::to_string(port) +
                              "/callback?code=abc123&state=st%3D1&iss=https%3A%2F%2Fx");
  auto code = invoke(app, "oauth_code", "{}");

  const testing_support::Scratch scratch;
  const auto& dir = scratch.path();
  const auto screenshot = dir / "signed-in.png";
  // timeout 90 ends a browser that hangs; its exit status and output go unchecked, and only the
  // sign-in and screenshot are judged.
  const std::string command_line =
      "timeout 90 " + chromium->string() +
      " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      (dir / "profile").string() + " --window-size=800,600 --screenshot=" + screenshot.string() +
      " 'http://127.0.0.1:" + std::to_string(authorize.port) +
      "/authorize?client_id=q' 2>/dev/null";
  run_command_line(command_line);

  EXPECT_EQ(code.wait(60s), ok(R"({"code":"abc123","error":null,"state":"st=1"})"));
  // At least once rather than exactly once, since the browser may make further requests to this
  // server.
  EXPECT_GE(authorize.requests.load(), 1);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"unminimize", "set_focus"}));
  EXPECT_TRUE(port_is_free(port));
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  // The existence check comes first because file_size throws for a missing file; the size must
  // then exceed 1000 bytes.
  EXPECT_GT(std::filesystem::file_size(screenshot), 1000u);
  if (const char* keep = std::getenv("QUORVANE_KEEP_SCREENSHOT"))
    std::filesystem::copy_file(screenshot, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace quorvane::oauth
