#pragma once
// Starts a task on its own strand and gives a future of its result, for results that have no
// empty value of their own.

#include <future>
#include <optional>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace quorvane::testing {

template <class T>
Task<std::optional<T>> optional_result(Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
std::future<std::optional<T>> start_task(Task<T> task) {
  return asio::co_spawn(runtime::new_strand(), optional_result(std::move(task)), asio::use_future);
}

}  // namespace quorvane::testing
