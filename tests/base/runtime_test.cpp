/*
 * Exercises the runtime's entry points. block_on runs a task to its end from a plain thread and
 * gives back its value. run_blocking moves a callable onto a blocking pool and resumes the
 * awaiting task with the callable's result or exception. spawn_detached starts tasks that nothing
 * awaits, and exception_as_error turns an exception that ends a task into that task's error.
 */
#include "base/runtime.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include "base/result.hpp"
#include "support/eventually.hpp"

namespace quorvane {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndResumesTheTask) {
  const auto result = runtime::block_on([]() -> Task<std::pair<std::thread::id, int>> {
    const auto task_thread = std::this_thread::get_id();
    const int value = co_await runtime::run_blocking([] { return 42; });
    co_return std::pair{task_thread, value};
  }());
  EXPECT_EQ(result.second, 42);
  // The task ran on a runtime thread, not on the thread that called block_on.
  EXPECT_NE(result.first, std::this_thread::get_id());
}

TEST(Runtime, DetachedTasksRunToTheirEnd) {
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) {
    runtime::spawn_detached([&done]() -> Task<> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      ++done;
    });
  }
  // Each of the 16 tasks adds one after its 5 ms timer, so the count reaches 16 only once all of
  // them have finished.
  EXPECT_TRUE(testing_support::eventually([&] { return done == 16; }));
  EXPECT_EQ(done, 16);
}

TEST(Runtime, BlockingWorkCarriesResultsThatHaveNoDefaultValue) {
  auto text = std::make_shared<std::string>("kept");  // a capture with a destructor
  const Result<std::string> result = runtime::block_on([text]() -> Task<Result<std::string>> {
    auto read = [text]() -> Result<std::string> { return *text; };
    co_return co_await runtime::run_blocking(std::move(read));
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "kept");
  // Only the test's own pointer is left, so every copy captured by the task and by the blocking
  // callable was destroyed by the time block_on returned.
  EXPECT_EQ(text.use_count(), 1);
}

// Work that throws on the blocking pool: the awaiting task hears of it, and the pool's threads
// live on (an exception that left one would end the program).
TEST(Runtime, AnExceptionOfBlockingWorkReachesTheTask) {
  const auto pool_threads = 2 * std::thread::hardware_concurrency() + 4;
  // Throwing in more rounds than pool_threads, then running ordinary work at the end, shows that
  // work still runs after every throw.
  for (unsigned round = 0; round < pool_threads; ++round) {
    const auto texts = runtime::block_on([]() -> Task<std::pair<std::string, std::string>> {
      std::pair<std::string, std::string> caught;
      auto void_work = [] { throw std::runtime_error("no disk"); };
      try {
        co_await runtime::run_blocking(std::move(void_work));
      } catch (const std::runtime_error& error) {
        caught.first = error.what();
      }
      auto value_work = []() -> Result<std::string> { throw std::runtime_error("no network"); };
      try {
        (void)co_await runtime::run_blocking(std::move(value_work));
      } catch (const std::runtime_error& error) {
        caught.second = error.what();
      }
      co_return caught;
    }());
    EXPECT_EQ(texts.first, "no disk");
    EXPECT_EQ(texts.second, "no network");
  }
  EXPECT_EQ(runtime::block_on(runtime::run_blocking([] { return 7; })), 7);
}

Task<Result<int>> gives(int value) {
  co_return value;
}
Task<Result<int>> fails(std::string text) {
  co_return fail(std::move(text));
}
Task<Result<int>> throws(std::string text) {
  throw std::runtime_error(text);
  // The co_return makes this a coroutine, so the throw lands inside the task and reaches
  // exception_as_error instead of escaping from the call that builds the task.
  co_return 0;
}
Task<> throws_nothing() {
  co_return;
}
Task<> throws_void(std::string text) {
  throw std::invalid_argument(text);
  co_return;
}

TEST(Runtime, AnExceptionThatEndsATaskBecomesItsErrorAtTheBoundary) {
  const struct {
    Task<Result<int>> (*make)(std::string);
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {[](std::string) { return gives(5); }, "", 5},
      {fails, "refused", std::nullopt},
      {throws, "thrown", std::nullopt},
  };
  for (const auto& c : cases) {
    // For the thrown row the error is the exception's what() text; for the refused row it is the
    // text given to fail().
    const auto result = runtime::block_on(runtime::exception_as_error(c.make(c.text)));
    ASSERT_EQ(result.ok(), c.value.has_value()) << c.text;
    if (c.value)
      EXPECT_EQ(*result, *c.value);
    else
      EXPECT_EQ(result.error(), c.text);
  }
  EXPECT_TRUE(runtime::block_on(runtime::exception_as_error(throws_nothing())));
  // For a task with no value, success means only that it ended without throwing; here the error is
  // the std::invalid_argument's message.
  const auto thrown = runtime::block_on(runtime::exception_as_error(throws_void("bad input")));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "bad input");
}

}  // namespace
}  // namespace quorvane
