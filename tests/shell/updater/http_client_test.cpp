// The updater's HTTP client against a TLS server on this computer whose certificate nobody
// vouches for.

#include "shell/updater/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "support/eventually.hpp"

namespace quorvane::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, RefusesACertificateNobodyVouchesFor) {
  if (std::system("command -v openssl > /dev/null") != 0) GTEST_SKIP() << "openssl is missing";
  std::string pattern = (fs::temp_directory_path() / "quorvane-tls-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string key = (dir / "key.pem").string(), certificate = (dir / "cert.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                         key + "' -out '" + certificate + "' 2> /dev/null")
                            .c_str()),
            0);
  const std::uint16_t port = free_port();
  process::Command server;
  server.program = "/usr/bin/openssl";
  server.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                 "-www",     "-cert",   certificate,
                 "-key",     key,       "-quiet"};
  auto running = process::Child::spawn(server);
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(testing_support::eventually([&] { return accepts(port); }));

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto response = http_get(url, "application/json", HttpLimits{1 << 20});
  ASSERT_FALSE(response) << "status " << response->status;
  EXPECT_TRUE(response.error().starts_with("no answer from " + url + ": ")) << response.error();

  (void)running->kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::shell::updater
