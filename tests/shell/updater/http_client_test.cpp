// The updater's HTTP client: how it reads an answer's framing, and a TLS server on this computer
// whose certificate nobody vouches for.

#include "shell/updater/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/scratch.hpp"

namespace quorvane::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Probes a loopback port with a plain TCP connect that is closed at once; used to wait until the
// TLS server is listening.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Answers one request on 127.0.0.1 with the given bytes as they stand, then closes.
class OneAnswer {
 public:
  // Binding with port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. A backlog of 1 suits the single request each server answers.
  explicit OneAnswer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after listener_ and port_ are set, since serve() reads listener_.
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~OneAnswer() {
    // Wakes an accept that nobody came to.
    ::shutdown(listener_, SHUT_RDWR);
    // Join comes before close, so the thread never uses a descriptor number that has already been
    // released.
    thread_.join();
    ::close(listener_);
  }
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Reads the request only up to its header end "\r\n\r\n", or until the peer stops. It then sends
  // the answer in a loop, because send may take fewer bytes than asked. MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE. The final shutdown marks the body's end for
  // cases read up to the connection's end.
  void serve(const std::string& answer) const {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Fails after the destructor's shutdown when no client came; the thread then just ends.
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t put = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Each answer is the whole of what the server sends before it closes the connection.
TEST(HttpClient, ReadsTheBodyAsItsFramingGivesItAndNothingCutShort) {
  // The status line alone; each case adds its headers and the blank line, and `chunked` already
  // ends its header block.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::string body;   // when it is read whole
    std::string error;  // else, after "the answer from <address> "
    // Defaults to 1 << 20 = 1048576 bytes. The three bound cases lower it to 4, so the five bytes
    // of "hello" exceed it.
    std::size_t max_body = 1 << 20;
  };
  // In "length, then more" a Content-Length of 2 wins over the five bytes sent, so the body is
  // "he". In "short of its length" only 5 of 10 bytes arrive before the close, which is an error
  // and not a shorter body.
  const std::vector<Case> cases = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello", "hello", ""},
      {"length, then more", ok + "Content-Length: 2\r\n\r\nhello", "he", ""},
      {"chunks with extensions and trailers",
       chunked + "3;name=value\r\nhel\r\n2\r\nlo\r\n0\r\nExpires: never\r\n\r\n", "hello", ""},
      {"up to the connection's end", ok + "\r\nhello", "hello", ""},
      {"after an informational answer",
       "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", "ok", ""},
      {"lines ending in LF alone", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n",
       "ok", ""},
      {"short of its length", ok + "Content-Length: 10\r\n\r\nhello", "",
       "was cut short: 5 of its 10 bytes came"},
      {"short of its length, the connection to close",
       ok + "Connection: close\r\nContent-Length: 6\r\n\r\nhello", "",
       "was cut short: 5 of its 6 bytes came"},
      {"chunks ending at a chunk's end", chunked + "5\r\nhello\r\n", "",
       "was cut short: its chunks stop before their end"},
      {"chunks ending inside a chunk", chunked + "5\r\nhel", "",
       "was cut short: its chunks stop before their end"},
      {"chunks ending before a chunk's line end", chunked + "5\r\nhello", "",
       "was cut short: its chunks stop before their end"},
      {"chunks ending inside a size line", chunked + "5\r\nhello\r\n1", "",
       "was cut short: its chunks stop before their end"},
      {"chunks ending before the trailers' end", chunked + "5\r\nhello\r\n0\r\n", "",
       "was cut short: its chunks stop before their end"},
      {"a size that is not hexadecimal", chunked + "5x\r\nhello\r\n0\r\n\r\n", "",
       "cannot be read: a chunk's size is not hexadecimal"},
      {"a chunk longer than its size", chunked + "3\r\nhello\r\n0\r\n\r\n", "",
       "cannot be read: a chunk is longer than its size says"},
      {"a length above the bound", ok + "Content-Length: 5\r\n\r\nhello", "",
       "is larger than 4 bytes", 4},
      {"chunks above the bound", chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "",
       "is larger than 4 bytes", 4},
      {"a body up to the end above the bound", ok + "\r\nhello", "", "is larger than 4 bytes", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for every case, destroyed at the end of each pass, so every request meets
    // exactly the answer of its case.
    OneAnswer server(c.answer);
    auto response = http_get(server.url(), "application/json", HttpLimits{c.max_body});
    // One text for either outcome, so that every case shows what it got.
    const std::string got =
        response ? std::to_string(response->status) + " " + response->body : response.error();
    EXPECT_EQ(
        got, c.error.empty() ? "200 " + c.body : "the answer from " + server.url() + " " + c.error);
  }
}

TEST(HttpClient, RefusesACertificateNobodyVouchesFor) {
  // Both the certificate and the server come from the openssl command-line tool, so the test
  // cannot run without it.
  if (std::system("command -v openssl > /dev/null") != 0) GTEST_SKIP() << "openssl is missing";
  const testing_support::Scratch scratch;
  const fs::path& dir = scratch.path();
  const std::string key = (dir / "key.pem").string(), certificate = (dir / "cert.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                         key + "' -out '" + certificate + "' 2> /dev/null")
                            .c_str()),
            0);
  const std::uint16_t port = testing_support::free_port();
  // A zero port means no free port was found.
  ASSERT_NE(port, 0);
  process::Command server;
  server.program = "/usr/bin/openssl";
  // -www makes s_server answer HTTP requests, so a completed handshake would give a response and
  // fail the ASSERT_FALSE below.
  server.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                 "-www",     "-cert",   certificate,
                 "-key",     key,       "-quiet"};
  auto running = process::Child::spawn(server);
  ASSERT_TRUE(running) << running.error();
  // Waits until s_server accepts TCP connections, so a refusal below comes from TLS and not from a
  // server still starting.
  ASSERT_TRUE(testing_support::eventually([&] { return accepts(port); }));

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto response = http_get(url, "application/json", HttpLimits{1 << 20});
  ASSERT_FALSE(response) << "status " << response->status;
  // Only the prefix is fixed; the rest is the reason given by the TLS layer.
  EXPECT_TRUE(response.error().starts_with("no answer from " + url + ": ")) << response.error();

  (void)running->kill();
}

}  // namespace
}  // namespace quorvane::shell::updater
