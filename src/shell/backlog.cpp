/*
 * Counts outstanding bytes under one mutex and keeps callbacks until the count reaches zero.
 */
#include "shell/backlog.hpp"

#include <utility>

namespace quorvane::shell {

void Backlog::add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
}

void Backlog::take(std::size_t bytes) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    // The subtraction stops at zero: taking 10 when 4 remain leaves 0 rather than wrapping around.
    bytes_ -= bytes < bytes_ ? bytes : bytes_;
    // Waiters are moved out under the lock but run after it is released, so a callback may call
    // into this Backlog again without deadlocking.
    if (bytes_ == 0) wake.swap(waiting_);
  }
  for (auto& empty : wake)
    empty();
}

std::size_t Backlog::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void Backlog::when_empty(std::function<void()> empty) {
  {
    std::lock_guard lock(mutex_);
    if (bytes_ > 0) {
      waiting_.push_back(std::move(empty));
      return;
    }
  }
  empty();
}

}  // namespace quorvane::shell
