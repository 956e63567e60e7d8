#include "oauth/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/system_error.hpp"

namespace quorvane::oauth {
namespace {

Error port_in_use(std::uint16_t port) {
  return fail("Another app uses port " + std::to_string(port) +
              ", which the sign-in needs. Close it and try again.");
}

std::string exception_text(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// serve_redirect with a result that a group of operations can hold before it is known.
Task<std::optional<Result<SignInResult>>> serve(tcp::acceptor& listener) {
  co_return co_await serve_redirect(listener);
}

// Waits for the first of the operations to finish and cancels the others; the group completes
// once all of them have.
template <class... Ops>
auto first_of(Ops&&... ops) {
  return asio::experimental::make_parallel_group(std::forward<Ops>(ops)...)
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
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

// GCC 12 takes the coroutine frame's own operator delete for a mismatch once the group of
// operations below is inlined; the frame is allocated by the matching operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  asio::steady_timer timer(executor, limit);

  // The first of the three to finish wins and the group cancels the other two: the connection
  // being served is closed, the timer and the stop wait are withdrawn. All three complete on this
  // task's strand, so a cancellation never races the work it cancels. When several are ready
  // together, the one whose completion the strand runs first wins.
  auto [order, serve_exception, served, stop_error, timer_error] =
      co_await first_of(asio::co_spawn(executor, serve(*listener), asio::deferred),
                        stop.async_wait(asio::deferred), timer.async_wait(asio::deferred));

  Result<SignInResult> outcome = fail("Nobody finished the sign-in in time. Try again.");
  if (order[0] == 0) {
    if (served)
      outcome = std::move(*served);
    else
      outcome = fail(exception_text(serve_exception));
  } else if (order[0] == 1) {
    outcome = fail("The sign-in was stopped.");
  }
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
#pragma GCC diagnostic pop

void oauth_stop(SignIn& sign_in) {
  sign_in.stop_signal.notify_all();
}

}  // namespace quorvane::oauth
