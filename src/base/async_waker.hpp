#pragma once
// A pending asynchronous operation's completion, kept until another thread completes it: calling
// the waker posts the handler to the handler's own executor, so it never runs inside the caller.

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace quorvane {

namespace asio = boost::asio;

template <class Signature>
using AsyncWaker = asio::any_completion_handler<Signature>;

// Wraps a handler into a waker. The handler's cancellation slot is cleared, on the handler's
// executor, just before it runs. A handler without an executor of its own runs on `fallback`.
template <class Signature, class Handler, class Executor = asio::system_executor>
AsyncWaker<Signature> make_waker(Handler handler, const Executor& fallback = Executor()) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return [executor, handler = std::move(handler)](auto... args) mutable {
    asio::post(executor, [handler = std::move(handler), args...]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(args...);
    });
  };
}

}  // namespace quorvane
