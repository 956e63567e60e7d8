#pragma once
// The process's one asynchronous runtime: a Boost.Asio io_context run by a small pool of
// threads, created the first time something needs it, with C++20 coroutines for tasks.

#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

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

// Runs `work` on the blocking pool and resumes the awaiting task with its result.
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> Task<R> { co_return work(); },
      asio::use_awaitable);
}

// Runs a task to its end from a thread outside the runtime (tests, benchmarks) and gives its
// result.
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(new_strand(), std::move(task), asio::use_future).get();
}

}  // namespace runtime
}  // namespace quorvane
