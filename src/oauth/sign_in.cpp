#include "oauth/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/first_of.hpp"
#include "base/system_error.hpp"

namespace quorvane::oauth {
namespace {

Error port_in_use(std::uint16_t port) {
  return fail("Another app uses port " + std::to_string(port) +
              ", which the sign-in needs. Close it and try again.");
}

}  // namespace

Result<tcp::acceptor> bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  auto give_up = [fd] {
    const int error_number = errno;
    ::close(fd);
    return fail(system_error_text(error_number));
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return give_up();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return give_up();
  if (::listen(fd, 128) != 0) return give_up();
  tcp::acceptor listener(runtime::io());
  boost::system::error_code error;
  listener.assign(tcp::v4(), fd, error);  // registers it with the runtime's I/O driver
  if (error) {
    ::close(fd);
    return fail(system_error_text(error));
  }
  return listener;
}

Task<Result<void>> oauth_listen(SignIn& sign_in, std::uint16_t port,
                                std::chrono::steady_clock::duration rebind_pause) {
  // A sign-in still waiting gives its listener up before this one binds.
  sign_in.stop_signal.notify_all();
  auto slot = co_await sign_in.listener.lock();
  slot->reset();
  auto bound = bind_loopback(port);
  if (!bound) {
    // The old owner of the port may be closing it right now; the error is not examined.
    asio::steady_timer pause(co_await asio::this_coro::executor, rebind_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    bound = bind_loopback(port);
    if (!bound) co_return port_in_use(port);
  }
  *slot = std::move(*bound);
  co_return Result<void>{};
}

Task<Result<SignInResult>> oauth_code(shell::App& app, SignIn& sign_in,
                                      std::chrono::steady_clock::duration limit) {
  std::optional<tcp::acceptor> listener;
  {
    auto slot = co_await sign_in.listener.lock();
    listener.swap(*slot);
  }
  if (!listener) co_return fail("The sign-in was not started.");

  const auto executor = co_await asio::this_coro::executor;
  auto stop = sign_in.stop_signal.prepare_wait(executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  // The first of the three to finish wins and the other two are cancelled: the connection
  // being served is closed, the timer and the stop wait are withdrawn. All three run on this
  // task's strand, so a cancellation never races the work it cancels. When several are ready
  // together, the one whose completion the strand runs first wins.
  auto stopped = [&stop]() -> Task<> {
    co_await stop.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  enum class First { served, stopped, timed_out };
  auto first =
      co_await first_of<First>(serve_redirect(*listener), stopped(), deadline_at(deadline));

  Result<SignInResult> outcome = fail("Nobody finished the sign-in in time. Try again.");
  if (first.is(First::served))
    outcome = std::move(first.get<First::served>());
  else if (first.is(First::stopped))
    outcome = fail("The sign-in was stopped.");
  if (outcome) {
    if (auto window = app.window("main")) {
      (void)window->unminimize();
      (void)window->set_focus();
    }
  }
  boost::system::error_code ignored;
  listener->close(ignored);
  co_return outcome;
}

void oauth_stop(SignIn& sign_in) {
  sign_in.stop_signal.notify_all();
}

}  // namespace quorvane::oauth
