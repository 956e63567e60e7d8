/*
 * Serves a fixed map of paths to files over HTTP on loopback from one background thread that the
 * constructor starts. The thread accepts one connection at a time, reads until the blank line that
 * ends the request head, answers by exact path match and closes the connection. The destructor
 * sets the stop flag and joins the thread before it closes the listening socket.
 */
#include "support/static_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane::testing {

StaticServer::StaticServer(std::map<std::string, File> files) : files_(std::move(files)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_REUSEADDR lets the bind succeed even while an earlier socket on the same port lingers in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero, so bind picks a free port, and getsockname then reads back which port it
  // was.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("the test server could not listen");
  // port_ is set before the thread starts, so port() and origin() are usable as soon as the
  // constructor returns.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StaticServer::~StaticServer() {
  // serve checks stop_ at least every 50 ms through its poll timeout, so join waits no longer than
  // that plus any exchange in progress. The listener is closed only after join, so the thread
  // never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  close(listener_);
}

void StaticServer::serve() {
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char buffer[4096];
    // Reading ends at the head's terminator, after 2 s without data, or at end of stream; nothing
    // waits for a request body.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 2000) <= 0) break;
      ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // The count rises for every accepted connection, even one whose head is incomplete or empty.
    ++requests_;
    std::string path;
    // The path is the text between the first two spaces: "GET /page.html HTTP/1.1" gives
    // "/page.html". A query string stays part of it, so "/page.html?x" gets 404.
    if (auto space = head.find(' '); space != std::string::npos) {
      auto end = head.find(' ', space + 1);
      path = head.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    }
    auto it = files_.find(path);
    std::string status = it == files_.end() ? "404 Not Found" : "200 OK";
    std::string body = it == files_.end() ? "not found" : it->second.body;
    std::string type = it == files_.end() ? "text/plain" : it->second.content_type;
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send may write less than asked, so the loop resumes at the offset. MSG_NOSIGNAL turns a
      // peer that has gone into an error instead of SIGPIPE.
      ssize_t wrote = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    close(client);
  }
}

}  // namespace quorvane::testing
