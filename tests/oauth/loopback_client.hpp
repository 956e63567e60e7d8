#pragma once
// A plain blocking client on 127.0.0.1 for the relay's tests, with generous time limits so that
// a fault shows as a failure, not as a hung test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.hpp"

namespace quorvane::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_sending() { ::shutdown(fd_, SHUT_WR); }

  // Whether the server has read every byte sent so far: its end of the connection holds none
  // unread, as the system's table of TCP sockets tells. False until it has accepted it.
  bool taken_by_server() const {
    sockaddr_in mine{}, server{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
    length = sizeof server;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&server), &length) != 0) return false;
    const auto port_of = [](const std::string& address) {
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ...", each address as hex "IP:PORT".
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      // The server's end: its own port is the one connected to, its peer's is this end's.
      if (port_of(local) != ntohs(server.sin_port) || port_of(remote) != ntohs(mine.sin_port))
        continue;
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
    return false;
  }

  // Everything until the server closes (or resets) the connection, or the time limit.
  std::string receive_all() {
    std::string received;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One request on a connection of its own, sent as `writes`, each once the server has read the
// one before, so that it reads them one by one; the sending side is closed afterwards when
// `close_sending`. Gives the whole response.
inline std::string exchange(std::uint16_t port, const std::vector<std::string>& writes,
                            bool close_sending = false) {
  LoopbackClient client(port);
  if (!client.connected()) return "<not connected>";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i > 0)
      testing_support::eventually([&] { return client.taken_by_server(); },
                                  std::chrono::seconds(10));
    client.send(writes[i]);
  }
  if (close_sending) client.close_sending();
  return client.receive_all();
}

// True when nothing listens on the port any more and it can be bound again at once.
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

}  // namespace quorvane::testing
