#pragma once
// A lock for tasks: waiting for it suspends the task, not a thread, and waiting tasks get it in
// the order in which they asked. It may be taken and released from any thread or strand.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_waker.hpp"

namespace quorvane {

namespace asio = boost::asio;

// The lock itself, over no value. A task that waits for it cannot be cancelled while it waits:
// the wait ends only when the lock is handed to it.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Takes the lock when it is free; never waits.
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes, with no arguments, once the lock is the caller's. The completion runs on the
  // handler's own executor, never inside lock() or unlock().
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            make_waker<void()>(std::move(handler))();
            return;
          }
          waiters_.push_back(make_waker<void()>(std::move(handler)));
        },
        token);
  }

  // Hands the lock to the longest waiter, or frees it when nobody waits.
  void unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    std::move(next)();
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<AsyncWaker<void()>> waiters_;
};

// A value that only the holder of its lock may touch.
template <class T>
class AsyncMutex {
 public:
  // Access to the value while the lock is held; releases the lock when it goes.
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock before the guard goes.
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock in turn and gives access to the value.
  template <class Executor = asio::any_io_executor>
  asio::awaitable<Guard, Executor> lock() {
    if (!lock_.try_lock()) co_await lock_.async_lock(asio::use_awaitable_t<Executor>{});
    co_return Guard(this);
  }

 private:
  AsyncLock lock_;
  T value_;
};

}  // namespace quorvane
