// The task lock, the wake-all notification and the one-shot signal, on the runtime's strands across
// threads.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async_mutex.hpp"
#include "base/first_of.hpp"
#include "base/notify.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "support/eventually.hpp"
#include "support/tasks.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

Task<> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncMutex<std::vector<int>> mutex;
  auto held = testing_support::run_to_end(mutex.lock());
  // One strand: each task runs up to its wait before the next one starts.
  auto strand = runtime::new_strand();
  std::vector<std::future<void>> done;
  std::atomic<int> asked = 0;
  for (int i = 0; i < 6; ++i) {
    done.push_back(asio::co_spawn(
        strand,
        [&mutex, &asked, i]() -> Task<> {
          ++asked;
          auto guard = co_await mutex.lock();
          guard->push_back(i);
          co_await sleep_for(1ms);  // holds the lock across a suspension
        },
        asio::use_future));
  }
  EXPECT_TRUE(testing_support::eventually([&] { return asked == 6; }));
  EXPECT_TRUE(held->empty());  // nobody got in while it was held
  held.unlock();
  for (auto& f : done)
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto guard = testing_support::run_to_end(mutex.lock());
  EXPECT_EQ(*guard, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutexTest, AdmitsOneHolderAtATimeAcrossThreads) {
  AsyncMutex<int> mutex(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> done;
  for (int task = 0; task < 8; ++task) {
    done.push_back(asio::co_spawn(
        runtime::new_strand(),
        [&]() -> Task<> {
          for (int i = 0; i < 300; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const int seen = *guard;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            *guard = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done)
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(*testing_support::run_to_end(mutex.lock()), 8 * 300);
}

// The wait, or "timeout" when `limit` passes first.
Task<std::string> wait_or_timeout(Notify::Waiter& waiter, std::chrono::milliseconds limit) {
  auto result =
      co_await (waiter.async_wait(asio::as_tuple(asio::use_awaitable)) || sleep_for(limit));
  if (result.index() == 1) co_return "timeout";
  auto [error] = std::get<0>(result);
  co_return error ? error.message() : "notified";
}

TEST(NotifyTest, AWaitSetUpBeforeTheSignalEndsEvenIfItsTaskHasNotBegunToWait) {
  Notify notify;
  auto waiter = notify.prepare_wait(runtime::new_strand());
  notify.notify_all();
  EXPECT_TRUE(waiter.notified());
  EXPECT_EQ(testing_support::run_to_end(wait_or_timeout(waiter, 10s)), "notified");
}

TEST(NotifyTest, ASignalIsNotKeptForWaitsSetUpLater) {
  Notify notify;
  notify.notify_all();  // nobody waits: nothing is stored
  auto waiter = notify.prepare_wait(runtime::new_strand());
  EXPECT_FALSE(waiter.notified());
  // Given time, nothing wakes it.
  EXPECT_EQ(testing_support::run_to_end(wait_or_timeout(waiter, 100ms)), "timeout");
}

TEST(NotifyTest, WakesEveryWaiterOnItsOwnStrand) {
  Notify notify;
  std::vector<std::future<std::string>> results;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 8; ++i) {
    results.push_back(asio::co_spawn(
        runtime::new_strand(),
        [&]() -> Task<std::string> {
          auto waiter = notify.prepare_wait(co_await asio::this_coro::executor);
          ++waiting;
          co_return co_await wait_or_timeout(waiter, 30s);
        },
        asio::use_future));
  }
  while (waiting < 8)
    std::this_thread::yield();
  notify.notify_all();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get(), "notified");
  }
}

// An operation of a group hands the wait a handler with no executor of its own; its completion
// must still run on the waiting task's strand, not on the thread that notified.
TEST(NotifyTest, AHandlerWithoutAnExecutorCompletesOnTheWaitersStrand) {
  Notify notify;
  auto strand = runtime::new_strand();
  auto waiter = notify.prepare_wait(strand);
  std::promise<bool> on_strand;
  waiter.async_wait(
      [&](boost::system::error_code) { on_strand.set_value(strand.running_in_this_thread()); });
  std::thread([&] { notify.notify_all(); }).join();
  auto result = on_strand.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(NotifyTest, ACancelledWaitIsWithdrawnAndLaterSignalsAreHarmless) {
  Notify notify;
  {
    auto waiter = notify.prepare_wait(runtime::new_strand());
    EXPECT_EQ(testing_support::run_to_end(wait_or_timeout(waiter, 20ms)), "timeout");
    notify.notify_all();  // the cancelled wait still counts the signal
    EXPECT_TRUE(waiter.notified());
  }
  notify.notify_all();  // the waiter is gone
  auto next = notify.prepare_wait(runtime::new_strand());
  EXPECT_EQ(testing_support::run_to_end(wait_or_timeout(next, 50ms)), "timeout");
}

// What a wait for the signal gave, or "gone" when it gave nothing within a guard that only
// keeps a lost signal from hanging the test.
Task<std::string> signal_or_gone(oneshot::Receiver& receiver) {
  auto waited = [&]() -> Task<std::string> {
    co_return (co_await receiver.wait()) ? "fired" : "cancelled";
  };
  enum class First { waited, guard };
  auto first = co_await first_of<First>(waited(), sleep_for(10s));
  co_return first.is(First::waited) ? first.get<First::waited>() : "gone";
}

TEST(OneshotTest, ASignalTakenByAWaitThatLostARaceIsKeptForTheNextWait) {
  auto [sender, receiver] = oneshot::make_signal();
  auto [rival_sender, rival] = oneshot::make_signal();
  auto race = [&]() -> Task<std::string> {
    // Both fire in one turn of the strand, the rival first: both waits take their signal, the
    // rival's branch wins and the other, already done, is cancelled too late.
    asio::post(co_await asio::this_coro::executor, [&] {
      rival_sender.send();
      sender.send();
    });
    enum class First { rival, signal };
    auto first = co_await first_of<First>(rival.wait(), receiver.wait());
    EXPECT_TRUE(first.is(First::rival));
    EXPECT_TRUE(receiver.ready());
    co_return co_await signal_or_gone(receiver);
  };
  EXPECT_EQ(testing_support::run_to_end(race()), "fired");
}

TEST(OneshotTest, FiresOnceBySendingOrByTheSenderGoingAway) {
  const struct {
    const char* name;
    bool send;  // else the sending end is dropped unsent
    bool close_first;
    std::string first, again;
  } cases[] = {
      {"sent", true, false, "fired", "fired"},
      {"dropped", false, false, "fired", "fired"},
      {"sent to a closed end", true, true, "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = oneshot::make_signal();
    EXPECT_FALSE(receiver.ready());
    if (c.close_first) receiver.close();
    if (c.send)
      EXPECT_EQ(sender.send(), !c.close_first);
    else
      sender = oneshot::Sender();
    EXPECT_EQ(testing_support::run_to_end(signal_or_gone(receiver)), c.first);
    EXPECT_EQ(testing_support::run_to_end(signal_or_gone(receiver)), c.again);
  }
}

}  // namespace
}  // namespace quorvane
