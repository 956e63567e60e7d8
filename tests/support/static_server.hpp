#pragma once
// A tiny HTTP server on 127.0.0.1 for end-to-end tests: a page of another origin.

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace quorvane::testing {

class StaticServer {
 public:
  struct File {
    std::string content_type;
    std::string body;
  };
  // Serves `files` by path ("/page.html") on a free port until destroyed; others get 404.
  explicit StaticServer(std::map<std::string, File> files);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests reached the server.
  int requests() const { return requests_; }

 private:
  void serve();

  std::map<std::string, File> files_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace quorvane::testing
