#pragma once
// Waiting for the first of several tasks. The tasks run on the waiting task's executor (its
// strand), so they never run at the same time as each other or as the task itself. Once one of
// them has ended the others are cancelled, and the wait ends only when all of them have ended:
// nothing of a task outlives the wait. The outcome names the task that ended first by an
// enumerator of the caller's own.
//
//   enum class Ended { exited, timed_out };
//   auto ended = co_await first_of<Ended>(child.wait(), deadline_at(when));
//   if (ended.is(Ended::timed_out)) ...
//   const auto& status = ended.get<Ended::exited>();

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane {

namespace first_of_detail {
// What a task gives: a task without a result gives std::monostate.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The task's result in a form that can wait empty until it is known.
template <class T>
Task<std::optional<Value<T>>> carry(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(task));
  }
}
}  // namespace first_of_detail

// Which task of a first_of ended first, and what it gave. `Names` is an enumeration whose
// enumerators 0, 1, ... name the tasks in the order they were given.
template <class Names, class... T>
class FirstOf {
 public:
  Names winner() const { return winner_; }
  bool is(Names name) const { return winner_ == name; }

  // What the task that ended first gave; asking for another task's result is a fault of the
  // caller's and ends the program.
  template <Names name>
  auto& get() & {
    auto& value = std::get<static_cast<std::size_t>(name)>(values_);
    if (!is(name) || !value)
      detail::misused_result("get() of a task that did not end first", nullptr);
    return *value;
  }
  template <Names name>
  const auto& get() const& {
    const auto& value = std::get<static_cast<std::size_t>(name)>(values_);
    if (!is(name) || !value)
      detail::misused_result("get() of a task that did not end first", nullptr);
    return *value;
  }

  // From a parallel group's completion: the order of the ends, then each task's exception and
  // result. The exception of the task that ended first is thrown on.
  template <class Completion, std::size_t... I>
  static FirstOf from(Completion&& completion, std::index_sequence<I...>) {
    FirstOf outcome;
    const std::size_t first = std::get<0>(completion)[0];
    outcome.winner_ = static_cast<Names>(first);
    (
        [&] {
          if (I != first) return;
          if (auto& exception = std::get<1 + 2 * I>(completion)) std::rethrow_exception(exception);
          std::get<I>(outcome.values_) = std::move(std::get<2 + 2 * I>(completion));
        }(),
        ...);
    return outcome;
  }

 private:
  FirstOf() = default;

  Names winner_{};
  std::tuple<std::optional<first_of_detail::Value<T>>...> values_;
};

// Runs the tasks together and ends once they all have, with the first to end as the outcome;
// the others are cancelled as soon as it has ended. When several end together, the one whose
// end the strand runs first counts as first. An exception of the first task is thrown on; the
// others' are dropped.
template <class Names, class... T>
Task<FirstOf<Names, T...>> first_of(Task<T>... tasks) {
  static_assert(sizeof...(T) >= 2, "first_of waits for two tasks or more");
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, first_of_detail::carry(std::move(tasks)), asio::deferred)...);
  auto completion =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return FirstOf<Names, T...>::from(std::move(completion), std::index_sequence_for<T...>{});
}

// A task for first_of that ends at `deadline`, or at once when it is cancelled.
inline Task<> deadline_at(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvane
