#pragma once
// A text computed once per cell. The first caller takes the single permit and computes the
// value; later callers wait in the order they came. A computing caller that is abandoned stores
// nothing and hands the permit to the next waiter, which computes afresh.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane {

class OnceText {
 public:
  using Compute = std::function<Task<std::string>()>;

  // The stored text; computed by `compute` when no caller has stored it yet. A caller that is
  // abandoned (cancelled) while it waits or computes gets operation_aborted and stores nothing.
  Task<Result<std::string, boost::system::error_code>> get(Compute compute);
  // The stored text, without waiting; null until it is set.
  const std::string* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
    Wakeup wakeup;
    bool granted = false;  // holds the permit
  };
  class Turn;

  void store(std::string text);
  // With the lock held: the permit goes to the next waiter, or back to the gate.
  void pass_permit();
  void leave(Waiter& waiter);

  std::atomic<const std::string*> value_{nullptr};
  std::unique_ptr<const std::string> storage_;
  std::mutex mutex_;
  bool permit_taken_ = false;
  std::list<Waiter*> queue_;  // waiting for the permit, in the order they came
};

}  // namespace quorvane
