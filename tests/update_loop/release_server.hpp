#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that serves release records and archives for the
// updater's tests, and remembers what it was asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::testing {

class ReleaseServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body goes out one byte at a time, this long apart.
    std::chrono::milliseconds trickle{0};
    // Sent chunked rather than with a Content-Length.
    bool chunked = false;
    // When set, the connection closes after the body but before the answer's end: the
    // Content-Length counts one byte more than the body, or the chunks lack the last, empty one.
    bool cut_short = false;
  };
  struct Request {
    std::string path;
    std::string accept;
    std::chrono::steady_clock::time_point at;
  };

  // Listens on `port`, or on a free one when it is 0; a port in use throws
  // boost::system::system_error.
  explicit ReleaseServer(std::uint16_t port = 0);
  ~ReleaseServer();

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // What the server answers at `path`; any other path gets 404.
  void serve(const std::string& path, Reply reply);
  // What `path` answers now.
  Reply reply(const std::string& path) const;
  // What `path` answers now, from here on sent a byte at a time, `every` apart.
  void serve_trickling(const std::string& path, std::chrono::milliseconds every);

  std::vector<Request> requests(const std::string& path) const;
  // Every request, in the order they came.
  std::vector<Request> requests() const;
  // Waits until `path` has been asked for `count` times; false when the time ran out.
  bool wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_next();
  void answer(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  static void trickle(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::string body,
                      std::size_t at, std::chrono::milliseconds every);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

// A free port on 127.0.0.1 that nothing listens on.
std::uint16_t unused_port();

}  // namespace quorvane::testing
