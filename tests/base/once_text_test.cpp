// The compute-once cell: one computation for callers that arrive together, and a caller that is
// given up neither stores nor blocks anything.

#include "base/once_text.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/first_of.hpp"
#include "support/eventually.hpp"
#include "support/tasks.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::run_to_end;
using testing_support::start_task;
using Got = Result<std::string, boost::system::error_code>;

// A computation's wait: ends early, without an error, when its caller is given up.
Task<> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Calls get() and gives it up after `after`; what get() gave back, or nothing when it ended
// first.
Task<std::optional<Got>> given_up_after(OnceText& cell, OnceText::Compute compute,
                                        std::chrono::steady_clock::duration after) {
  std::optional<Got> got;
  auto call = [&]() -> Task<> { got.emplace(co_await cell.get(compute)); };
  enum class First { got, given_up };
  auto first =
      co_await first_of<First>(call(), deadline_at(std::chrono::steady_clock::now() + after));
  if (first.is(First::got)) co_return std::nullopt;
  co_return got;
}

TEST(OnceText, CallersArrivingTogetherShareOneComputation) {
  OnceText cell;
  std::atomic<int> computations = 0;
  auto compute = [&]() -> Task<std::string> {
    ++computations;
    co_await pause(100ms);
    co_return "/the/path";
  };
  std::vector<std::future<std::optional<Got>>> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(start_task(cell.get(compute)));
  for (auto& caller : callers)
    EXPECT_EQ(**caller.get(), "/the/path");
  EXPECT_EQ(computations, 1);
  ASSERT_NE(cell.peek(), nullptr);
  EXPECT_EQ(*cell.peek(), "/the/path");
  // Later callers get the stored text without computing.
  EXPECT_EQ(*run_to_end(cell.get(compute)), "/the/path");
  EXPECT_EQ(computations, 1);
}

TEST(OnceText, AnAbandonedComputationStoresNothingAndHandsThePermitOn) {
  OnceText cell;
  std::atomic<int> second_computations = 0;
  // The first caller's computation would take an hour; it is given up after a while, and what
  // it finds once given up is not kept.
  std::atomic<bool> started = false;
  auto first = start_task(given_up_after(
      cell,
      [&]() -> Task<std::string> {
        started = true;
        co_await pause(1h);
        co_return "/cut/short";
      },
      300ms));
  // The second caller arrives while the first one computes, and waits for the permit.
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  auto second = start_task(cell.get([&]() -> Task<std::string> {
    ++second_computations;
    co_return "/second";
  }));
  auto abandoned = *first.get();
  ASSERT_TRUE(abandoned);
  ASSERT_FALSE(*abandoned);
  EXPECT_EQ(abandoned->error(), asio::error::operation_aborted);
  EXPECT_EQ(**second.get(), "/second");
  EXPECT_EQ(second_computations, 1);
  EXPECT_EQ(*run_to_end(cell.get([]() -> Task<std::string> { co_return "/third"; })), "/second");
}

TEST(OnceText, AnAbandonedWaiterLeavesTheQueue) {
  OnceText cell;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started = false;
  auto computing = start_task(cell.get([&]() -> Task<std::string> {
    started = true;
    while (released.wait_for(0s) != std::future_status::ready)
      co_await pause(10ms);
    co_return "/value";
  }));
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  // A waiter that gives up must not hold the queue or receive the permit later.
  auto gave_up = run_to_end(given_up_after(
      cell, []() -> Task<std::string> { co_return "/never"; }, 50ms));
  ASSERT_TRUE(gave_up);
  ASSERT_FALSE(*gave_up);
  EXPECT_EQ(gave_up->error(), asio::error::operation_aborted);
  release.set_value();
  EXPECT_EQ(**computing.get(), "/value");
  EXPECT_EQ(*run_to_end(cell.get([]() -> Task<std::string> { co_return "/never"; })), "/value");
}

}  // namespace
}  // namespace quorvane
