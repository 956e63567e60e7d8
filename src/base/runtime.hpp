#pragma once
// The process's one asynchronous runtime: a Boost.Asio io_context run by a small pool of
// threads, created the first time something needs it, with C++20 coroutines for tasks.

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"

// g++ 12 destroys a temporary twice when it is made inside a co_await expression (a lambda, a
// std::string made from a literal, a struct built in place) and has a destructor. In tasks, name
// such a value first and move it in:  auto work = [..] {..};  co_await
// run_blocking(std::move(work));

namespace quorvane {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

namespace runtime {

// The shared runtime. Its threads live until the process ends.
asio::io_context& io();

// Threads for work that blocks (the disk, blocking system calls), apart from the runtime's own.
asio::thread_pool& blocking_pool();

// A new strand on the runtime: a task spawned on it never runs on two threads at once, so the
// branches of one task (its timers, reads and waits) share its state without locks.
inline asio::strand<asio::io_context::executor_type> new_strand() {
  return asio::make_strand(io());
}

// Starts a task that nobody waits for; letting go of it does not cancel it.
template <class Awaitable>
void spawn_detached(Awaitable&& task) {
  asio::co_spawn(new_strand(), std::forward<Awaitable>(task), asio::detached);
}

namespace detail {
// Posts `work` to the blocking pool; the awaiting task resumes on its own executor with the
// work's exception, or with its result (in an optional, so that a result without a default
// value can travel beside an exception).
template <class Signature, class F>
auto start_blocking(F work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [](auto handler, F work) {
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(blocking_pool(),
                   [handler = std::move(handler), work = std::move(work), resume_on]() mutable {
                     using R = std::invoke_result_t<F>;
                     // The work, with what it captured, is gone before the task resumes. An
                     // exception would end the pool's thread; it is carried to the task instead.
                     std::optional<F> pending(std::move(work));
                     std::exception_ptr failure;
                     if constexpr (std::is_void_v<R>) {
                       try {
                         (*pending)();
                       } catch (...) {
                         failure = std::current_exception();
                       }
                       pending.reset();
                       asio::post(resume_on, [handler = std::move(handler), failure]() mutable {
                         std::move(handler)(failure);
                       });
                     } else {
                       std::optional<R> result;
                       try {
                         result.emplace((*pending)());
                       } catch (...) {
                         failure = std::current_exception();
                       }
                       pending.reset();
                       asio::post(resume_on, [handler = std::move(handler), failure,
                                              result = std::move(result)]() mutable {
                         std::move(handler)(failure, std::move(result));
                       });
                     }
                   });
      },
      asio::use_awaitable, std::move(work));
}

template <class R>
Task<R> value_of(Task<std::optional<R>> carried) {
  co_return std::move(*co_await std::move(carried));
}
}  // namespace detail

// Runs `work` on the blocking pool and resumes the awaiting task, on its own executor, with
// the result; an exception of the work is thrown on in the task. Not a coroutine itself: the
// work is moved straight into the pool's job, and a wait that is cancelled still lasts until the
// work is done, since blocking work cannot be interrupted.
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>)
    return detail::start_blocking<void(std::exception_ptr)>(std::move(work));
  else
    return detail::value_of(
        detail::start_blocking<void(std::exception_ptr, std::optional<R>)>(std::move(work)));
}

// The boundary of a task: runs `task`, and an exception that ends it becomes its error, with
// the exception's text. The one place where a failure thrown inside the host turns into the
// text that crosses the command boundary.
inline Task<Result<void>> exception_as_error(Task<> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
  co_return Result<void>{};
}
template <class T>
Task<Result<T>> exception_as_error(Task<Result<T>> task) {
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& error) {
    co_return fail(error.what());
  }
}

// Runs a task to its end from a thread outside the runtime (tests, benchmarks) and gives its
// result. The value travels in an optional, so results without a default value work too.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(new_strand(), std::move(task), asio::use_future).get();
  } else {
    auto carry = [](Task<T> inner) -> Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return *asio::co_spawn(new_strand(), carry(std::move(task)), asio::use_future).get();
  }
}

}  // namespace runtime
}  // namespace quorvane
