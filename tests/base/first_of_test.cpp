// Waiting for the first of several tasks: which one ended first, by name, and that the others
// have ended too before the wait does.

#include "base/first_of.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/tasks.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing_support::run_to_end;

// Gives `value` after `delay`, unless cancelled first; counts its ends in `ended`.
Task<Result<int>> value_after(int value, std::chrono::milliseconds delay, int& ended) {
  struct CountEnd {
    int& ended;
    ~CountEnd() { ++ended; }
  } count{ended};
  co_await deadline_at(std::chrono::steady_clock::now() + delay);
  co_return value;
}

enum class Task3 { a, b, c };

TEST(FirstOf, NamesTheTaskThatEndedFirstOnceEveryTaskHasEnded) {
  const struct {
    int a, b, c;  // delays in ms
    Task3 first;
    int value;
  } cases[] = {
      {10, 5000, 5000, Task3::a, 1},
      {5000, 10, 5000, Task3::b, 2},
      {5000, 5000, 10, Task3::c, 3},
  };
  for (const auto& c : cases) {
    int ended = 0;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_to_end([&]() -> Task<FirstOf<Task3, Result<int>, Result<int>, Result<int>>> {
      co_return co_await first_of<Task3>(value_after(1, std::chrono::milliseconds(c.a), ended),
                                         value_after(2, std::chrono::milliseconds(c.b), ended),
                                         value_after(3, std::chrono::milliseconds(c.c), ended));
    }());
    EXPECT_EQ(outcome.winner(), c.first);
    EXPECT_TRUE(outcome.is(c.first));
    const auto& result = c.first == Task3::a   ? outcome.get<Task3::a>()
                         : c.first == Task3::b ? outcome.get<Task3::b>()
                                               : outcome.get<Task3::c>();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.value);
    // The other two were cancelled, not waited out, and ended before the wait did.
    EXPECT_EQ(ended, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

enum class Two { thrower, other };

TEST(FirstOf, AnExceptionOfTheFirstTaskIsThrownOnAndAnotherTasksIsDropped) {
  auto throws_after = [](std::chrono::milliseconds delay) -> Task<int> {
    co_await deadline_at(std::chrono::steady_clock::now() + delay);
    throw std::runtime_error("broken");
  };
  auto quiet_after = [](std::chrono::milliseconds delay) -> Task<> {
    co_await deadline_at(std::chrono::steady_clock::now() + delay);
  };
  EXPECT_THROW(run_to_end([&]() -> Task<> {
                 (void)co_await first_of<Two>(throws_after(10ms), quiet_after(5000ms));
               }()),
               std::runtime_error);
  // The thrower is cancelled at its wait; whatever it throws then is nobody's business.
  auto outcome = run_to_end([&]() -> Task<bool> {
    auto first = co_await first_of<Two>(throws_after(5000ms), quiet_after(10ms));
    co_return first.is(Two::other);
  }());
  EXPECT_TRUE(outcome);
}

TEST(FirstOfDeathTest, TheResultOfATaskThatDidNotEndFirstIsNotThere) {
  int ended = 0;
  auto outcome = run_to_end([&]() -> Task<FirstOf<Two, Result<int>, Result<int>>> {
    co_return co_await first_of<Two>(value_after(1, 10ms, ended), value_after(2, 5000ms, ended));
  }());
  ASSERT_TRUE(outcome.is(Two::thrower));
  EXPECT_DEATH((void)outcome.get<Two::other>(), "get\\(\\) of a task that did not end first");
}

}  // namespace
}  // namespace quorvane
