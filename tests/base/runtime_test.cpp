#include "base/runtime.hpp"

#include <atomic>
#include <memory>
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
  EXPECT_EQ(text.use_count(), 1);
}

}  // namespace
}  // namespace quorvane
