#pragma once
// The tests' one way to run a task on the runtime: started as a future, or run to its end
// within a time limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"

namespace quorvane::testing_support {

namespace detail {
// A future needs an empty state, which a Result has not: the value travels in an optional.
template <class T>
Task<std::optional<T>> carry(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

// Starts a task on a strand of its own; the future holds its result once it has ended.
template <class T>
auto start_task(Task<T> task) {
  if constexpr (std::is_void_v<T>)
    return asio::co_spawn(runtime::new_strand(), std::move(task), asio::use_future);
  else
    return asio::co_spawn(runtime::new_strand(), detail::carry(std::move(task)), asio::use_future);
}

// Runs a task to its end and gives its result. A task still running at the limit ends the test
// program: it may still use what the test is about to let go of.
template <class T>
T run_to_end(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = start_task(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a task did not end within %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  if constexpr (std::is_void_v<T>)
    done.get();
  else
    return *done.get();
}

}  // namespace quorvane::testing_support
