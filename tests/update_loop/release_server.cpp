#include "release_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace quorvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

ReleaseServer::ReleaseServer(std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  // Binding throws boost::system::system_error when the port is taken. The bound port is read
  // back, so with port 0 the system's choice is what url() reports.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, so io_.run() has work and does not return at once.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

ReleaseServer::~ReleaseServer() {
  // Stopping drops pending handlers, and the join keeps the thread off members that are about to
  // be destroyed.
  io_.stop();
  thread_.join();
}

std::string ReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier reply for the path and applies from the next request that arrives.
  replies_[path] = std::move(reply);
}

ReleaseServer::Reply ReleaseServer::reply(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range when the path was never served.
  return replies_.at(path);
}

void ReleaseServer::serve_trickling(const std::string& path, std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  // The path must already be served; only the pace of its reply changes.
  replies_.at(path).trickle = every;
}

std::vector<ReleaseServer::Request> ReleaseServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  // Matching requests keep their arrival order.
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<ReleaseServer::Request> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ReleaseServer::wait_for(const std::string& path, std::size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // answer notifies after recording each request; this returns false if the count is not reached
  // within limit.
  return arrived_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const Request& r) { return r.path == path; })) >= count;
  });
}

namespace {

// The reply's body as it goes on the wire.
std::string framed(const ReleaseServer::Reply& reply) {
  if (!reply.chunked) return reply.body;
  constexpr std::size_t kChunk = 4096;
  std::string out;
  for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
    const std::string chunk = reply.body.substr(at, kChunk);
    char size[32];
    // Each chunk is a hex size line, the data, then CRLF. For example, a 10000-byte body becomes
    // chunks of 4096, 4096 and 1808 bytes, announced as 1000, 1000 and 710.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size + chunk + "\r\n";
  }
  // Leaving out the final zero-size chunk is how a cut-short chunked reply ends early.
  if (!reply.cut_short) out += "0\r\n\r\n";
  return out;
}

}  // namespace

void ReleaseServer::accept_next() {
  // Shared ownership keeps the socket alive across the asynchronous handlers that use it.
  auto socket = std::make_shared<tcp::socket>(io_);
  acceptor_.async_accept(*socket, [this, socket](boost::system::error_code error) {
    // An error, such as one after io_.stop(), ends the accept chain.
    if (error) return;
    answer(socket);
    // The next accept is queued right away, so answering one connection does not hold up others.
    accept_next();
  });
}

void ReleaseServer::answer(std::shared_ptr<tcp::socket> socket) {
  auto buffer = std::make_shared<asio::streambuf>();
  // Only the request line and the headers are read; any request body is ignored.
  asio::async_read_until(
      *socket, *buffer, "\r\n\r\n",
      [this, socket, buffer](boost::system::error_code error, std::size_t) {
        if (error) return;
        std::istream in(buffer.get());
        std::string method, path, line;
        in >> method >> path;
        // Discards the rest of the request line, such as the protocol version.
        std::getline(in, line);
        Request request{path, "", std::chrono::steady_clock::now()};
        while (std::getline(in, line) && line != "\r") {
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          // Header names are lowercased so Accept matches in any case; values lose their leading
          // spaces and the CR that getline leaves behind.
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          if (!value.empty() && value.back() == '\r') value.pop_back();
          if (name == "accept") request.accept = value;
        }
        // Paths with no reply get 404.
        Reply reply{404, "not found", {}};
        {
          std::lock_guard lock(mutex_);
          // The request is recorded even when no reply matches, and before the notify, so waiters
          // always see it.
          requests_.push_back(request);
          if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        arrived_.notify_all();
        auto out = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(reply.status) +
                                                 " Reply\r\nConnection: close\r\n");
        for (const auto& [name, value] : reply.headers)
          *out += name + ": " + value + "\r\n";
        // A 204 reply gets neither a body nor a Content-Length.
        std::string body = reply.status == 204 ? "" : framed(reply);
        if (reply.status != 204 && !reply.chunked) {
          // A cut-short reply advertises one byte more than it sends. For example, a 100-byte body
          // is announced as 101, and the connection closes with 1 byte missing.
          const std::size_t length = reply.body.size() + (reply.cut_short ? 1 : 0);
          *out += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (reply.chunked) *out += "Transfer-Encoding: chunked\r\n";
        *out += "\r\n";
        if (reply.trickle.count() > 0) {
          // The headers go out at once, and the body follows byte by byte from trickle; the
          // handler's copy of out keeps the header buffer alive.
          asio::async_write(*socket, asio::buffer(*out),
                            [socket, out, body, every = reply.trickle](
                                boost::system::error_code error, std::size_t) {
                              if (!error) trickle(socket, body, 0, every);
                            });
          return;
        }
        *out += body;
        asio::async_write(*socket, asio::buffer(*out),
                          [socket, out](boost::system::error_code, std::size_t) {
                            boost::system::error_code ignored;
                            // Shutting down after the single write ends the exchange, whether or
                            // not the write succeeded.
                            socket->shutdown(tcp::socket::shutdown_both, ignored);
                          });
      });
}

// Sends body[at], then the rest the same way, `every` apart, until the client goes.
void ReleaseServer::trickle(std::shared_ptr<tcp::socket> socket, std::string body, std::size_t at,
                            std::chrono::milliseconds every) {
  // An empty body, or having sent the last byte, ends the chain.
  if (at == body.size()) return;
  // The timer is captured by its own handler, which keeps it alive until it fires.
  auto timer = std::make_shared<asio::steady_timer>(socket->get_executor(), every);
  timer->async_wait([socket, body = std::move(body), at, every, timer](boost::system::error_code) {
    // The byte lives on the heap until its write completes.
    auto byte = std::make_shared<char>(body[at]);
    asio::async_write(
        *socket, asio::buffer(byte.get(), 1),
        [socket, body, at, every, byte](boost::system::error_code error, std::size_t) {
          // A failed write, as when the client has closed, stops the trickle; each step runs in a
          // new handler rather than a deeper stack frame.
          if (!error) trickle(socket, body, at + 1, every);
        });
  });
}

std::uint16_t unused_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the acceptor closes when the function returns,
  // leaving that port unbound.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quorvane::testing
